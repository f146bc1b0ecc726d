/* The EFI stub's entries, each in the slot that part.ld places at its fixed offset of the part:
 * efi_loader_entry_32 (0x190), efi_image_entry (0x210), efi_loader_resume (0x260) and
 * efi_loader_entry_64 (0x390); EFI-aware loaders depend on 0x190 and 0x390 (the header names 0x190),
 * the PE/COFF header's entry point on 0x210, entry_32bit on 0x260. Each entry records the firmware's
 * handle and system table in the service record of its width and ends in the common tail: efi_main,
 * then move_image_up of the part that efi_main names. */
#include "korvu/constants.h"

#define RECORD_32 (efi_service_records + KORVU_EFI_RECORD_32BIT)
#define RECORD_64 (efi_service_records + KORVU_EFI_RECORD_64BIT)

/* 32-bit handover entry: 32-bit flat protected mode, paging as the firmware runs it (on or off); on the
 * stack the return address, the image handle, the system table and the block. Continues in entry_32bit,
 * which finds the 32-bit record's handle set and enters long mode at efi_loader_resume. */
        .section .head.efi_loader_entry_32, "ax"
        .code32
        .globl efi_loader_entry_32
efi_loader_entry_32:
        /* Interrupts off before the block's one-word stack below can take an interrupt frame. 32-bit
         * firmware with paging on maps all its memory one-to-one (UEFI 2.10, 2.3.2), so paging goes off
         * here with every address kept, as entry_32bit needs it before it loads its own tables. Of CR4,
         * 5-level paging would misread those 4-level tables and control-flow enforcement forbids the CR0
         * without write protection that entry_32bit loads: both go off too; no other bit the firmware may
         * have set (PAE, PGE, OSFXSR, OSXMMEXCPT, SMEP, ...) matters to the code that follows, whose pages
         * are all supervisor pages. EFER keeps its bits (NXE: no table entry sets execute-disable). */
        cli
        movl %cr0, %eax
        andl $~KORVU_CR0_PAGING, %eax
        movl %eax, %cr0
        movl %cr4, %eax
        andl $~(KORVU_CR4_LA57 | KORVU_CR4_CET), %eax
        movl %eax, %cr4
        popl %eax                       /* the loader's return address: never used */
        popl %ecx                       /* image handle */
        popl %edx                       /* system table */
        popl %esi                       /* block */
        /* Run address: the block's entry_stack_slot is a one-word stack for this call. */
        leal KORVU_BLOCK_ENTRY_STACK_TOP(%esi), %esp
        call 1f
1:      popl %ebp
        subl $(1b - efi_loader_entry_32 + KORVU_EFI_LOADER_ENTRY_32), %ebp
        /* The high halves stay 0 as the image holds them. */
        movl %ecx, (RECORD_32 + KORVU_EFI_RECORD_IMAGE_HANDLE)(%ebp)
        movl %edx, (RECORD_32 + KORVU_EFI_RECORD_SYSTEM_TABLE)(%ebp)
        sgdt saved_firmware_gdt(%ebp)
        leal RECORD_32(%ebp), %eax
        movl %eax, active_service_record(%ebp)
        jmp entry_32bit

/* The PE entry point, which the image's PE/COFF header names: long mode, RCX image handle, RDX system
 * table (UEFI calling convention), on the firmware's stack. Builds the block, records the part's run
 * address in it and goes on in the common tail; the calling routine is made absolute here, once. */
        .code64
        .section .head.efi_image_entry, "ax"
        .globl efi_image_entry
efi_image_entry:
        movq %rcx, (RECORD_64 + KORVU_EFI_RECORD_IMAGE_HANDLE)(%rip)
        movq %rdx, (RECORD_64 + KORVU_EFI_RECORD_SYSTEM_TABLE)(%rip)
        leaq RECORD_64(%rip), %rdi
        movq %rdi, active_service_record(%rip)
        leaq entry_32bit(%rip), %rbx    /* the run address; callee-saved across the call */
        addq %rbx, KORVU_EFI_RECORD_CALL_ROUTINE(%rdi)
        cld
        andq $-16, %rsp
        call efi_build_boot_page
        testq %rax, %rax
        jz efi_stub_halt
        movq %rax, %rsi
        movl %ebx, KORVU_HEADER_PROTECTED_ENTRY_ADDRESS(%rsi)
        jmp efi_stub_tail

/* Handover continuation, in long mode with RSI = block: from entry_32bit on the 32-bit road and from
 * efi_loader_entry_64. Makes the active record's calling routine absolute, once per boot. */
        .section .head.efi_loader_resume, "ax"
        .globl efi_loader_resume
efi_loader_resume:
        leaq entry_32bit(%rip), %rax
        movq active_service_record(%rip), %rdx
        addq %rax, KORVU_EFI_RECORD_CALL_ROUTINE(%rdx)
        jmp efi_stub_tail

/* 64-bit handover entry: RDI image handle, RSI system table, RDX block (System V registers). */
        .section .head.efi_loader_entry_64, "ax"
        .globl efi_loader_entry_64
efi_loader_entry_64:
        movq %rdi, (RECORD_64 + KORVU_EFI_RECORD_IMAGE_HANDLE)(%rip)
        movq %rsi, (RECORD_64 + KORVU_EFI_RECORD_SYSTEM_TABLE)(%rip)
        leaq RECORD_64(%rip), %rax
        movq %rax, active_service_record(%rip)
        movq %rdx, %rsi
        jmp efi_loader_resume

/* The common tail, RSI = block: efi_main(active record, block); a null result halts for good, otherwise
 * the part continues at move_image_up of the run address the block names (the moved copy after a move).
 * The block is read through its full address, so a loader's block above 4 GiB is read where it lies. */
        .text
        .globl efi_stub_tail
efi_stub_tail:
        cld
        movq active_service_record(%rip), %rdi
        andq $-16, %rsp
        call efi_main
        testq %rax, %rax
        jz efi_stub_halt
        movq %rax, %rsi
        movl KORVU_HEADER_PROTECTED_ENTRY_ADDRESS(%rsi), %eax
        addq $KORVU_MOVE_IMAGE_UP, %rax
        jmp *%rax
efi_stub_halt:
        cli
1:      hlt
        jmp 1b

        .data
        .balign 8
        .globl active_service_record
active_service_record:                  /* the record the entry prepared; written by the entries */
        .quad 0

        .section .note.GNU-stack, "", @progbits
