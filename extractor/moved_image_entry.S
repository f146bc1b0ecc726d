/* The extractor's entry in the moved copy: zero the data area, rebase the address table, extract, enter
 * the kernel. move_image_up jumps here with RSI = block; nothing returns. It lies behind the payload,
 * where the growing output never reaches. */
#include "korvu/constants.h"

        .section .text.moved_image_entry, "ax"
        .code64
        .globl moved_image_entry
moved_image_entry:
        movq %rsi, %r12
        leaq stub_data_area(%rip), %rdi
        leaq stub_data_end(%rip), %rcx
        subq %rdi, %rcx
        shrq $3, %rcx
        xorl %eax, %eax
zero_data_area:                         /* boot tests find the zeroing by this label */
        rep stosq

        /* global_address_table holds link-time offsets: add the copy's base to each. */
        leaq entry_32bit(%rip), %rax
        leaq global_address_table(%rip), %rdi
        movl $KORVU_GLOBAL_ADDRESS_TABLE_ENTRIES, %ecx
rebase_table_entry:                     /* boot tests find the rebasing add by this label */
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

        .section .note.GNU-stack, "", @progbits
