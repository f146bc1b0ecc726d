/* jump_to_32bit (setup/leave_real_mode.h): the switch to 32-bit protected mode and the jump into the
 * protected-mode part's 32-bit entry. leave_real_mode depends on it: cdecl with 4-byte slots (calll),
 * entry address at 4(%esp), block's linear address at 8(%esp); the handover descriptor table is loaded and
 * interrupts are off (or as the loader's exit hook left them). The 32-bit entry receives EAX = entry
 * address, ESI = block, ESP = the setup's stack as a linear address, ECX, EDX, EBX, EBP, EDI = 0 and flat
 * segments of selector KORVU_SELECTOR_DATA; paging stays off. */
#include "korvu/constants.h"

        .section .text.jump_to_32bit, "ax"
        .code16
        .globl jump_to_32bit
jump_to_32bit:
        movl 4(%esp), %eax
        movl 8(%esp), %esi

        /* The far jump's offset becomes linear: the setup segment's base added into the instruction, then
         * a short jump so that the patched bytes are fetched. EBX keeps the base for the stack. */
        xorl %ebx, %ebx
        movw %cs, %bx
        shll $4, %ebx
        addl %ebx, %cs:protected_tail_address
        jmp 1f
1:
        movw $KORVU_SELECTOR_DATA, %cx
        movw $KORVU_SELECTOR_TSS, %di
        movl %cr0, %edx
        orb $KORVU_CR0_PROTECTION_ENABLE, %dl
        movl %edx, %cr0
        .byte 0x66, 0xea        /* ljmpl $KORVU_SELECTOR_CODE, $protected_tail (made linear above) */
protected_tail_address:
        .long protected_tail
        .word KORVU_SELECTOR_CODE

        .code32
protected_tail:
        movl %ecx, %ds
        movl %ecx, %es
        movl %ecx, %fs
        movl %ecx, %gs
        movl %ecx, %ss
        addl %ebx, %esp
        ltr %di
        xorl %ecx, %ecx
        xorl %edx, %edx
        xorl %ebx, %ebx
        xorl %ebp, %ebp
        xorl %edi, %edi
        lldt %cx
        jmpl *%eax

        .section .note.GNU-stack, "", @progbits
