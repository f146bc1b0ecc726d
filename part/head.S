/* The extractor's entries of the protected-mode part, each in the slot that part.ld places at its fixed
 * offset: entry_32bit (0x000), entry_64bit (0x200) and move_image_up (0x2a0). Loaders, the setup and the
 * EFI stub depend on every offset here. The EFI entries fill the other slots (efi/). */
#include "korvu/constants.h"
#include "shared_logic/long_mode_enable_32.h"

#define PAGE_LINK(offset) ((offset) + KORVU_PAGE_TABLE_LINK_FLAGS)
/* The 32-bit firmware service record's image handle (its low half): set only by efi_loader_entry_32, so
 * non-zero exactly on the 32-bit EFI handover road, in the running part and in every copy of it. */
#define HANDOVER_32_HANDLE (efi_service_records + KORVU_EFI_RECORD_32BIT + KORVU_EFI_RECORD_IMAGE_HANDLE)

/* 32-bit entry: flat 32-bit protected mode, paging off, ESI = block. */
        .section .head.entry_32bit, "ax"
        .code32
        .globl entry_32bit
entry_32bit:
        cld
        testb $KORVU_STARTUP_FLAG_KEEP_SEGMENTS, KORVU_HEADER_STARTUP_FLAGS(%esi)
        jnz 1f
        cli
        movl $KORVU_SELECTOR_DATA, %eax
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
1:
        /* Run address: the block's entry_stack_slot is a one-word stack for this call. */
        leal KORVU_BLOCK_ENTRY_STACK_TOP(%esi), %esp
        call 2f
2:      popl %ebp
        subl $(2b - entry_32bit), %ebp

        leal stub_stack_end(%ebp), %esp
        call check_cpu_long_mode
        testl %eax, %eax
        jnz halt_32bit

        /* Output address: the run address aligned up, at least kernel_link_base; EBX = copy base. */
        movl KORVU_HEADER_LOAD_ALIGNMENT(%esi), %eax
        leal -1(%ebp, %eax), %ebx
        negl %eax
        andl %eax, %ebx
        cmpl $KORVU_KERNEL_LINK_BASE, %ebx
        jae 3f
        movl $KORVU_KERNEL_LINK_BASE, %ebx
3:      addl image_move_distance(%ebp), %ebx

        leal startup_gdt(%ebp), %eax
        movl %eax, (startup_gdt + 2)(%ebp)
        lgdt startup_gdt(%ebp)

        movl %cr4, %eax
        orl $KORVU_CR4_PAE, %eax
        movl %eax, %cr4

        /* Where the page tables go (EDX): above the copy, inside the kernel's memory (memory_needed bytes
         * from the output address). On the 32-bit EFI handover road that memory is not the kernel's yet:
         * efi_main still moves the part, and the loader reserved memory_needed bytes from the run address
         * only. There they go into the running part's own stub_heap, which nothing uses before the move,
         * at its first 4 KiB boundary; move_image_up builds them again above the copy. */
        leal identity_page_tables(%ebx), %edx
        cmpl $0, HANDOVER_32_HANDLE(%ebp)
        je 4f
        leal (stub_heap + KORVU_PAGE_SIZE - 1)(%ebp), %edx
        andl $-KORVU_PAGE_SIZE, %edx
4:
        /* Page tables for the first 4 GiB: level 4, level 3, four level-2 pages. */
        movl %edx, %edi
        xorl %eax, %eax
        movl $(KORVU_IDENTITY_PAGE_TABLES_SIZE / 4), %ecx
        rep stosl
        movl %edx, %edi
        leal PAGE_LINK(KORVU_PAGE_SIZE)(%edi), %eax
        movl %eax, (%edi)
        addl $KORVU_PAGE_SIZE, %edi
        addl $KORVU_PAGE_SIZE, %eax
        movl $(KORVU_IDENTITY_LEVEL2_ENTRIES / 512), %ecx
5:      movl %eax, (%edi)
        addl $8, %edi
        addl $KORVU_PAGE_SIZE, %eax
        decl %ecx
        jnz 5b
        leal (2 * KORVU_PAGE_SIZE)(%edx), %edi
        movl $KORVU_LARGE_PAGE_ENTRY_FLAGS, %eax
        movl $KORVU_IDENTITY_LEVEL2_ENTRIES, %ecx
6:      movl %eax, (%edi)
        addl $8, %edi
        addl $KORVU_LARGE_PAGE_SIZE, %eax
        decl %ecx
        jnz 6b

        movl %edx, %cr3
        long_mode_enable_32
        movl $KORVU_SELECTOR_TSS, %eax
        ltr %ax

        /* The 32-bit EFI handover road continues at efi_loader_resume, every other road at entry_64bit:
         * the 32-bit firmware service record's image handle is non-zero only on that road. */
        leal KORVU_ENTRY_64BIT(%ebp), %eax
        cmpl $0, HANDOVER_32_HANDLE(%ebp)
        je 7f
        leal KORVU_EFI_LOADER_RESUME(%ebp), %eax
7:      pushl $KORVU_SELECTOR_CODE
        pushl %eax
        movl $(KORVU_CR0_PAGING | KORVU_CR0_PROTECTION_ENABLE), %eax
        movl %eax, %cr0
        lret

halt_32bit:
        hlt
        jmp halt_32bit

/* 64-bit entry: long mode, identity mapping, RSI = block. */
        .section .head.entry_64bit, "ax"
        .code64
        .globl entry_64bit
entry_64bit:
        jmp move_image_up

/* Move the part image_move_distance above the output address and continue in the copy. RSI = block. */
        .section .head.move_image_up, "ax"
        .globl move_image_up
move_image_up:
        xorl %eax, %eax
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
        movl %eax, %fs
        movl %eax, %gs

        leaq entry_32bit(%rip), %rbp
        movl KORVU_HEADER_LOAD_ALIGNMENT(%rsi), %eax
        leaq -1(%rbp, %rax), %rbx
        negq %rax
        andq %rax, %rbx
        movl $KORVU_KERNEL_LINK_BASE, %eax
        cmpq %rax, %rbx
        jae 1f
        movq %rax, %rbx
1:      addq image_move_distance(%rip), %rbx          /* RBX = copy base */

        leaq stub_stack_end(%rbx), %rsp
        pushq $0
        popfq
        pushq %rsi

        /* From the 32-bit EFI handover road the part runs on the tables that entry_32bit built in the
         * stub_heap of the loader's part: build them above the copy, where every other 32-bit road keeps
         * them, inside the kernel's memory (the reservation made for the moved part), and switch to them
         * before the copy. Both map the first 4 GiB one-to-one. The 64-bit roads keep the caller's. */
        cmpl $0, HANDOVER_32_HANDLE(%rip)
        je 2f
        leaq identity_page_tables(%rbx), %rdx
        movq %rdx, %rdi
        xorl %eax, %eax
        movl $(KORVU_IDENTITY_PAGE_TABLES_SIZE / 8), %ecx
        rep stosq
        leaq PAGE_LINK(KORVU_PAGE_SIZE)(%rdx), %rax     /* level 4, entry 0: page 1 */
        movq %rax, (%rdx)
        leaq KORVU_PAGE_SIZE(%rdx), %rdi
        movl $(KORVU_IDENTITY_LEVEL2_ENTRIES / 512), %ecx
3:      addq $KORVU_PAGE_SIZE, %rax                     /* level 3, entries 0-3: pages 2-5 */
        stosq
        decl %ecx
        jnz 3b
        leaq (2 * KORVU_PAGE_SIZE)(%rdx), %rdi
        movl $KORVU_LARGE_PAGE_ENTRY_FLAGS, %eax        /* level 2: 2 MiB pages from 0 */
        movl $KORVU_IDENTITY_LEVEL2_ENTRIES, %ecx
4:      stosq
        addq $KORVU_LARGE_PAGE_SIZE, %rax
        decl %ecx
        jnz 4b
        movq %rdx, %cr3
2:

        /* Copy [part, stub_data_area) to the copy base, downwards in 8-byte units. */
        movl $stub_data_area, %ecx
        shrl $3, %ecx
        leaq -8(%rbp, %rcx, 8), %rsi
        leaq -8(%rbx, %rcx, 8), %rdi
        std
        rep movsq
        cld

        popq %rsi
        leaq moved_image_entry(%rbx), %rax
        jmp *%rax

/* Build constants and the start-up descriptor table, in the part's initialised data. */
        .data
        .balign 8
        .globl image_move_distance
image_move_distance:                    /* written by the image builder for its payload */
        .quad 0

        .balign 16
        .globl startup_gdt
startup_gdt:
        .word startup_gdt_end - startup_gdt     /* limit 0x30: the whole table */
        .long 0                                 /* base, set before lgdt */
        .word 0
        .quad 0
startup_gdt_code:
        .quad KORVU_DESCRIPTOR_CODE64         /* 0x10: 64-bit code */
startup_gdt_data:
        .quad KORVU_DESCRIPTOR_DATA           /* 0x18: flat 32-bit data */
startup_gdt_tss:
        .quad KORVU_DESCRIPTOR_TSS            /* 0x20: task state segment */
        .quad 0
startup_gdt_end:
        .if startup_gdt_code - startup_gdt != KORVU_SELECTOR_CODE || startup_gdt_data - startup_gdt != KORVU_SELECTOR_DATA
        .error "startup_gdt: code and data descriptors must sit at their selectors"
        .endif
        .if startup_gdt_tss - startup_gdt != KORVU_SELECTOR_TSS || startup_gdt_end - startup_gdt_tss != 16
        .error "startup_gdt: the 16-byte task-state descriptor must sit at its selector and end the table"
        .endif

        .if KORVU_IDENTITY_PAGE_TABLES_SIZE + KORVU_PAGE_SIZE - 1 > KORVU_STUB_HEAP_SIZE
        .error "the page tables must fit into stub_heap at its first 4 KiB boundary, whatever the run address"
        .endif

/* The extractor's heap and stack, the first parts of its zeroed data area. */
        .section .bss.stub_heap, "aw", @nobits
        .balign 16
        .globl stub_heap
stub_heap:
        .skip KORVU_STUB_HEAP_SIZE
        .section .bss.stub_stack, "aw", @nobits
        .globl stub_stack, stub_stack_end
stub_stack:
        .skip KORVU_STUB_STACK_SIZE
stub_stack_end:

        .section .note.GNU-stack, "", @progbits
