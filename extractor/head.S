/* Entries of the protected-mode part at their fixed offsets, the move above the output buffer and the
 * hand-over to the kernel. Loaders, the setup and the EFI stub depend on every offset here. */
#include "image/image_layout.h"

#define EFER_MSR 0xc0000080
#define EFER_LONG_MODE_ENABLE 8
#define CR4_PAE 0x20
#define CR0_PROTECTED_PAGED 0x80000001
#define PAGE_ATTRIBUTES 7             /* present, writable, user */
#define LARGE_PAGE_ATTRIBUTES 0x183   /* present, writable, 2 MiB page, global */

        .section .head, "ax"

/* 32-bit entry: flat 32-bit protected mode, paging off, ESI = block. */
        .code32
        .globl entry_32bit
entry_32bit:
        cld
        testb $KORVU_STARTUP_FLAG_KEEP_SEGMENTS, KORVU_BLOCK_STARTUP_FLAGS(%esi)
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
        movl KORVU_BLOCK_LOAD_ALIGNMENT(%esi), %eax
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
        orl $CR4_PAE, %eax
        movl %eax, %cr4

        /* Page tables for the first 4 GiB above the copy: level 4, level 3, four level-2 pages. */
        leal identity_page_tables(%ebx), %edi
        xorl %eax, %eax
        movl $(KORVU_IDENTITY_PAGE_TABLES_SIZE / 4), %ecx
        rep stosl
        leal identity_page_tables(%ebx), %edi
        leal (0x1000 + PAGE_ATTRIBUTES)(%edi), %eax
        movl %eax, (%edi)
        addl $0x1000, %edi
        addl $0x1000, %eax
        movl $4, %ecx
4:      movl %eax, (%edi)
        addl $8, %edi
        addl $0x1000, %eax
        decl %ecx
        jnz 4b
        leal (identity_page_tables + 0x2000)(%ebx), %edi
        movl $LARGE_PAGE_ATTRIBUTES, %eax
        movl $2048, %ecx
5:      movl %eax, (%edi)
        addl $8, %edi
        addl $0x200000, %eax
        decl %ecx
        jnz 5b

        leal identity_page_tables(%ebx), %eax
        movl %eax, %cr3
        movl $EFER_MSR, %ecx
        rdmsr
        btsl $EFER_LONG_MODE_ENABLE, %eax
        wrmsr
        xorl %eax, %eax
        lldt %ax
        movl $KORVU_SELECTOR_TSS, %eax
        ltr %ax

        /* The 32-bit EFI handover road continues at efi_loader_resume, every other road at entry_64bit. */
        leal KORVU_ENTRY_64BIT(%ebp), %eax
        cmpl $0, efi_service_records(%ebp)
        je 6f
        leal KORVU_EFI_LOADER_RESUME(%ebp), %eax
6:      pushl $KORVU_SELECTOR_CODE
        pushl %eax
        movl $CR0_PROTECTED_PAGED, %eax
        movl %eax, %cr0
        lret

halt_32bit:
        hlt
        jmp halt_32bit

/* 32-bit EFI handover entry. */
        .org KORVU_EFI_LOADER_ENTRY_32
        .globl efi_loader_entry_32
efi_loader_entry_32:
        cli
7:      hlt
        jmp 7b

/* 64-bit entry: long mode, identity mapping, RSI = block. */
        .code64
        .org KORVU_ENTRY_64BIT
        .globl entry_64bit
entry_64bit:
        jmp move_image_up

/* PE entry point. */
        .org KORVU_EFI_IMAGE_ENTRY
        .globl efi_image_entry
efi_image_entry:
        cli
8:      hlt
        jmp 8b

/* Handover continuation. */
        .org KORVU_EFI_LOADER_RESUME
        .globl efi_loader_resume
efi_loader_resume:
        cli
9:      hlt
        jmp 9b

/* Move the part image_move_distance above the output address and continue in the copy. RSI = block. */
        .org KORVU_MOVE_IMAGE_UP
        .globl move_image_up
move_image_up:
        xorl %eax, %eax
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
        movl %eax, %fs
        movl %eax, %gs

        leaq entry_32bit(%rip), %rbp
        movl KORVU_BLOCK_LOAD_ALIGNMENT(%rsi), %eax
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

/* 64-bit EFI handover entry. */
        .org KORVU_EFI_LOADER_ENTRY_64
        .globl efi_loader_entry_64
efi_loader_entry_64:
        cli
2:      hlt
        jmp 2b

/* Runs in the moved copy: zero the data area, rebase the address table, extract, enter the kernel.
 * It lies behind the payload, where the growing output never reaches. */
        .text
        .globl moved_image_entry
moved_image_entry:
        movq %rsi, %r12
        leaq stub_data_area(%rip), %rdi
        leaq stub_data_end(%rip), %rcx
        subq %rdi, %rcx
        shrq $3, %rcx
        xorl %eax, %eax
        rep stosq

        leaq entry_32bit(%rip), %rax
        leaq global_address_table(%rip), %rdi
        movl $4, %ecx
1:      addq %rax, (%rdi)
        addq $8, %rdi
        decl %ecx
        jnz 1b

        movq %r12, %rdi                 /* block */
        leaq stub_heap(%rip), %rsi      /* heap */
        leaq payload_start(%rip), %rdx  /* input */
        leaq payload_end(%rip), %rcx
        subq %rdx, %rcx                 /* input length */
        leaq entry_32bit(%rip), %r8
        subq image_move_distance(%rip), %r8   /* output address */
        call decompress_kernel
        movq %r12, %rsi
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
        .quad 0x00af9a000000ffff                /* 0x10: 64-bit code */
        .quad 0x00cf92000000ffff                /* 0x18: flat 32-bit data */
        .quad 0x0080890000000000                /* 0x20: task state segment */
        .quad 0
startup_gdt_end:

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
