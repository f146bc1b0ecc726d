/* The firmware calling routines, one per firmware width, with one interface: (function, a1, ..., a5) in
 * RDI, RSI, RDX, RCX, R8, R9 (System V), a 64-bit UEFI status in RAX. The service records name them in
 * their call_routine fields; every firmware call of the stub goes through them. */
#include "korvu/constants.h"
#include "shared_logic/long_mode_enable_32.h"

/* 64-bit firmware, Microsoft x64 convention (UEFI 2.10, 2.3.4): a1-a4 in RCX, RDX, R8, R9, a5 and a6 on
 * the stack above 32 bytes of register shadow space, the stack 16-byte aligned at the call. xmm0-xmm5
 * and CR0 (with its TS bit) are kept; the firmware may use the x87 and SSE units meanwhile. a6 is the
 * word in the caller's first stack-argument slot. This is the part's only SSE code. */
#define NATIVE_XMM          0                   /* six 16-byte registers */
#define NATIVE_CR0          (6 * 16)
#define NATIVE_CALLER_RSP   (NATIVE_CR0 + 8)
#define NATIVE_SAVE_SIZE    (NATIVE_CALLER_RSP + 8)
#define NATIVE_CALL_FRAME   48                  /* shadow space, a5, a6 */

        .section .text.efi_call_native64, "ax"
        .code64
        .globl efi_call_native64
efi_call_native64:
        movq %rsp, %rax
        subq $NATIVE_SAVE_SIZE, %rsp
        andq $-16, %rsp
        movq %rax, NATIVE_CALLER_RSP(%rsp)
        movq %cr0, %rax
        movq %rax, NATIVE_CR0(%rsp)
        clts
        movaps %xmm0, (NATIVE_XMM + 0 * 16)(%rsp)
        movaps %xmm1, (NATIVE_XMM + 1 * 16)(%rsp)
        movaps %xmm2, (NATIVE_XMM + 2 * 16)(%rsp)
        movaps %xmm3, (NATIVE_XMM + 3 * 16)(%rsp)
        movaps %xmm4, (NATIVE_XMM + 4 * 16)(%rsp)
        movaps %xmm5, (NATIVE_XMM + 5 * 16)(%rsp)

        subq $NATIVE_CALL_FRAME, %rsp
        movq %r9, 32(%rsp)                      /* a5 */
        movq (NATIVE_CALL_FRAME + NATIVE_CALLER_RSP)(%rsp), %rax
        movq 8(%rax), %rax                      /* a6: the caller's first stack argument */
        movq %rax, 40(%rsp)
        movq %rdi, %rax                         /* function */
        movq %r8, %r9                           /* a4 */
        movq %rcx, %r8                          /* a3 */
        movq %rsi, %rcx                         /* a1; a2 stays in RDX */
        call *%rax
        addq $NATIVE_CALL_FRAME, %rsp

        movaps (NATIVE_XMM + 0 * 16)(%rsp), %xmm0
        movaps (NATIVE_XMM + 1 * 16)(%rsp), %xmm1
        movaps (NATIVE_XMM + 2 * 16)(%rsp), %xmm2
        movaps (NATIVE_XMM + 3 * 16)(%rsp), %xmm3
        movaps (NATIVE_XMM + 4 * 16)(%rsp), %xmm4
        movaps (NATIVE_XMM + 5 * 16)(%rsp), %xmm5
        movq NATIVE_CR0(%rsp), %rcx
        movq %rcx, %cr0
        movq NATIVE_CALLER_RSP(%rsp), %rsp
        ret

/* 32-bit firmware, called from long mode (the 32-bit handover road): the processor leaves long mode for
 * 32-bit protected mode with paging off, calls the function with a1-a5 as five 32-bit stack words (UEFI
 * 2.10, 2.3.2), and comes back through mixed_mode_gdt's 64-bit code segment. The routine, its stack, the
 * arguments and the descriptor tables lie below 4 GiB and are mapped one-to-one by CR3's tables, which
 * stay loaded; saved_firmware_gdt holds the firmware's table (32-bit code at 0x10, data at 0x18). Kept:
 * RBX, RBP, R12-R15 (which the passage through 32-bit mode leaves undefined), DS, ES, SS and the
 * descriptor table register; on return the local descriptor table register is null and interrupts are
 * off. The 32-bit half cannot address data relative to its own position: it takes the addresses of
 * mixed_mode_gdt and of the landing point from the stack. */
#define MIXED_ARGUMENTS     32                  /* five 32-bit argument words, a1 lowest */
#define MIXED_SEGMENTS      24                  /* SS, ES, DS: one 8-byte word each */
#define MIXED_GDT_WORD      (MIXED_ARGUMENTS + MIXED_SEGMENTS)      /* from ESP in the 32-bit half */
#define MIXED_LANDING_WORD  (MIXED_GDT_WORD + 4)

        .section .text.efi_call_mixed32, "ax"
        .code64
        .globl efi_call_mixed32
efi_call_mixed32:
        /* 1. Keep the callee-saved registers; below them the two words for the 32-bit half. */
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        leaq mixed_mode_gdt(%rip), %rax
        leaq mixed32_landing(%rip), %rbx
        subq $8, %rsp
        movl %eax, (%rsp)
        movl %ebx, 4(%rsp)
        /* 2. The table's own address into its pseudo-descriptor. */
        movl %eax, 2(%rax)
        /* 3. DS, ES, SS. */
        movl %ds, %eax
        pushq %rax
        movl %es, %eax
        pushq %rax
        movl %ss, %eax
        pushq %rax
        /* 4. The argument words. */
        subq $MIXED_ARGUMENTS, %rsp
        movl %esi, 0(%rsp)
        movl %edx, 4(%rsp)
        movl %ecx, 8(%rsp)
        movl %r8d, 12(%rsp)
        movl %r9d, 16(%rsp)
        /* 5. The caller's descriptor table, and where the 64-bit half resumes. */
        sgdt saved_long_mode_gdt(%rip)
        leaq mixed32_return(%rip), %rax
        movq %rax, long_mode_return_point(%rip)
        /* 6. The firmware's descriptor table. */
        lgdt saved_firmware_gdt(%rip)
        /* 7. Into its 32-bit code segment: compatibility mode. */
        leaq mixed32_compat(%rip), %rax
        pushq $KORVU_SELECTOR_CODE
        pushq %rax
        lretq

        .code32
mixed32_compat:
        /* 8. Flat data, then out of long mode: paging off, long mode disabled. */
        movl $KORVU_SELECTOR_DATA, %eax
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
        movl %cr3, %eax
        movl %eax, %cr3
        movl %cr0, %eax
        andl $~KORVU_CR0_PAGING, %eax
        movl %eax, %cr0
        movl $KORVU_MSR_EFER, %ecx
        rdmsr
        btrl $KORVU_EFER_LONG_MODE_ENABLE_BIT, %eax
        wrmsr
        /* 9. The call; the callee leaves its argument words to the caller. */
        call *%edi
        /* 10. Keep the status; back to mixed_mode_gdt with interrupts off. */
        movl %eax, %ebx
        cli
        movl MIXED_GDT_WORD(%esp), %eax
        movl %eax, 2(%eax)
        lgdtl (%eax)
        /* 11. Long mode again, entered through the 64-bit code segment at the landing point. */
        movl %cr4, %eax
        orl $KORVU_CR4_PAE, %eax
        movl %eax, %cr4
        movl %cr3, %eax
        movl %eax, %cr3
        long_mode_enable_32
        pushl $KORVU_SELECTOR_CODE
        pushl (MIXED_LANDING_WORD + 4)(%esp)
        movl %cr0, %eax
        orl $KORVU_CR0_PAGING, %eax
        movl %eax, %cr0
        movl %ebx, %eax
        lret

        .code64
mixed32_landing:
        /* 12. The upper halves of RSP and RAX are undefined after 32-bit mode; both values are below 4 GiB. */
        movl %esp, %esp
        jmp *long_mode_return_point(%rip)

mixed32_return:
        /* 13. Drop the argument words; the caller's descriptor table and segments. */
        addq $MIXED_ARGUMENTS, %rsp
        lgdt saved_long_mode_gdt(%rip)
        popq %rcx
        movl %ecx, %ss
        popq %rcx
        movl %ecx, %es
        popq %rcx
        movl %ecx, %ds
        addq $8, %rsp
        /* 14. Widen the 32-bit status: its top four bits become the top four of the 64-bit status. */
        movl %eax, %eax
        movl %eax, %ecx
        andl $0xf0000000, %ecx
        shlq $32, %rcx
        andl $0x0fffffff, %eax
        orq %rcx, %rax
        /* 15. */
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret

/* Data of efi_call_mixed32, in the part's initialised data. */
        .data
        .balign 8
        .globl saved_firmware_gdt
saved_firmware_gdt:             /* the 32-bit firmware's table; the base's high half stays 0 */
        .word 0
        .quad 0
saved_firmware_gdt_end:
        .balign 8
saved_long_mode_gdt:            /* the caller's table, around each call */
        .word 0
        .quad 0
saved_long_mode_gdt_end:
        .balign 8
long_mode_return_point:
        .quad 0

        .balign 16
mixed_mode_gdt:
        .word mixed_mode_gdt_end - mixed_mode_gdt       /* limit 0x30: the whole table */
        .long 0                                         /* base, written on every call */
        .word 0
        .quad 0
mixed_mode_gdt_code:
        .quad KORVU_DESCRIPTOR_CODE64                 /* 0x10: 64-bit code */
mixed_mode_gdt_data:
        .quad KORVU_DESCRIPTOR_DATA                   /* 0x18: flat 32-bit data */
mixed_mode_gdt_tss:
        .quad KORVU_DESCRIPTOR_TSS                    /* 0x20: available 64-bit task-state segment */
        .quad 0
mixed_mode_gdt_end:

        .if saved_firmware_gdt_end - saved_firmware_gdt != KORVU_DESCRIPTOR_REGISTER_SIZE_64
        .error "saved_firmware_gdt must hold a 64-bit mode descriptor-table register image"
        .endif
        .if saved_long_mode_gdt_end - saved_long_mode_gdt != KORVU_DESCRIPTOR_REGISTER_SIZE_64
        .error "saved_long_mode_gdt must hold a 64-bit mode descriptor-table register image"
        .endif
        .if mixed_mode_gdt_code - mixed_mode_gdt != KORVU_SELECTOR_CODE || mixed_mode_gdt_data - mixed_mode_gdt != KORVU_SELECTOR_DATA
        .error "mixed_mode_gdt: code and data descriptors must sit at their selectors"
        .endif
        .if mixed_mode_gdt_tss - mixed_mode_gdt != KORVU_SELECTOR_TSS || mixed_mode_gdt_end - mixed_mode_gdt_tss != 16
        .error "mixed_mode_gdt: the 16-byte task-state descriptor must sit at its selector and end the table"
        .endif

        .section .note.GNU-stack, "", @progbits
