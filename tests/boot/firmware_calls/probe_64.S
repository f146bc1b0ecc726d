/* The 64-bit driver of the firmware-call test program, linked with the image's own calling routines
 * (efi/firmware_calls_64.S) into one position-independent blob at offset 0, whose head names the
 * routines, saved_firmware_gdt and the driver's entries. probe_call makes one call through a calling
 * routine as the stub would, with chosen register, stack and CR0 states, and records what the routine
 * gave back; probe_session_64 runs a list of probes in the long mode that the ia32 program set up and
 * far-returns to its 32-bit code. */
#include "probe.h"

        .section .probe_head, "a"
        .quad efi_call_native64
        .quad efi_call_mixed32
        .quad saved_firmware_gdt
        .quad probe_call
        .quad probe_session_64

#define CR0_TS 8

/* probe_call(probe) (System V; RDI = the probe): RBX, RBP and R12-R15 kept, interrupts off meanwhile. */
        .text
        .code64
        .globl probe_call
probe_call:
        pushq %rbp
        pushq %rbx
        pushq %r12
        pushq %r13
        pushq %r14
        pushq %r15
        pushfq
        cli
        /* What the caller gets back whatever the routine does: segments, CR0, stack. */
        movq %rdi, current_probe(%rip)
        movw %ds, caller_ds(%rip)
        movw %es, caller_es(%rip)
        movw %ss, caller_ss(%rip)
        movq %cr0, %rax
        movq %rax, caller_cr0(%rip)
        movq %rsp, caller_rsp(%rip)

        /* xmm0-xmm5 while CR0.TS is still the caller's (clear). */
        movdqu (PROBE_XMM_BEFORE + 0 * 16)(%rdi), %xmm0
        movdqu (PROBE_XMM_BEFORE + 1 * 16)(%rdi), %xmm1
        movdqu (PROBE_XMM_BEFORE + 2 * 16)(%rdi), %xmm2
        movdqu (PROBE_XMM_BEFORE + 3 * 16)(%rdi), %xmm3
        movdqu (PROBE_XMM_BEFORE + 4 * 16)(%rdi), %xmm4
        movdqu (PROBE_XMM_BEFORE + 5 * 16)(%rdi), %xmm5
        sgdt PROBE_GDTR_BEFORE(%rdi)

        movq PROBE_SEGMENTS(%rdi), %rax
        testq %rax, %rax
        jz 1f
        movl %eax, %ds
        shrq $16, %rax
        movl %eax, %es
        shrq $16, %rax
        movl %eax, %ss
1:
        movq %cr0, %rax
        cmpq $0, PROBE_SET_TS(%rdi)
        je 2f
        orq $CR0_TS, %rax
        movq %rax, %cr0
2:      movq %rax, PROBE_CR0_BEFORE(%rdi)

        /* The caller's frame: RSP = misalign modulo 16 at the call, a6 in the first stack slot, canaries in
         * the three words above it. */
        andq $-16, %rsp
        subq $64, %rsp
        subq PROBE_MISALIGN(%rdi), %rsp
        movq (PROBE_ARGS + 5 * 8)(%rdi), %rax
        movq %rax, (%rsp)
        movabsq $PROBE_FRAME_CANARY, %rax
        movq %rax, 8(%rsp)
        movq %rax, 16(%rsp)
        movq %rax, 24(%rsp)
        movq %rsp, PROBE_RSP_BEFORE(%rdi)

        movq (PROBE_SAVED_BEFORE + 0 * 8)(%rdi), %rbx
        movq (PROBE_SAVED_BEFORE + 1 * 8)(%rdi), %rbp
        movq (PROBE_SAVED_BEFORE + 2 * 8)(%rdi), %r12
        movq (PROBE_SAVED_BEFORE + 3 * 8)(%rdi), %r13
        movq (PROBE_SAVED_BEFORE + 4 * 8)(%rdi), %r14
        movq (PROBE_SAVED_BEFORE + 5 * 8)(%rdi), %r15
        movq PROBE_ROUTINE(%rdi), %r11
        movq (PROBE_ARGS + 0 * 8)(%rdi), %rsi
        movq (PROBE_ARGS + 1 * 8)(%rdi), %rdx
        movq (PROBE_ARGS + 2 * 8)(%rdi), %rcx
        movq (PROBE_ARGS + 3 * 8)(%rdi), %r8
        movq (PROBE_ARGS + 4 * 8)(%rdi), %r9
        movq PROBE_FUNCTION(%rdi), %rdi
        call *%r11

        movq current_probe(%rip), %r10
        movq %rax, PROBE_STATUS(%r10)
        movq %rsp, PROBE_RSP_AFTER(%r10)
        movq %rbx, (PROBE_SAVED_AFTER + 0 * 8)(%r10)
        movq %rbp, (PROBE_SAVED_AFTER + 1 * 8)(%r10)
        movq %r12, (PROBE_SAVED_AFTER + 2 * 8)(%r10)
        movq %r13, (PROBE_SAVED_AFTER + 3 * 8)(%r10)
        movq %r14, (PROBE_SAVED_AFTER + 4 * 8)(%r10)
        movq %r15, (PROBE_SAVED_AFTER + 5 * 8)(%r10)
        movq 8(%rsp), %rax
        movq %rax, (PROBE_FRAME_AFTER + 0 * 8)(%r10)
        movq 16(%rsp), %rax
        movq %rax, (PROBE_FRAME_AFTER + 1 * 8)(%r10)
        movq 24(%rsp), %rax
        movq %rax, (PROBE_FRAME_AFTER + 2 * 8)(%r10)
        xorl %eax, %eax
        movw %cs, %ax
        shlq $16, %rax
        movw %ss, %ax
        shlq $16, %rax
        movw %es, %ax
        shlq $16, %rax
        movw %ds, %ax
        movq %rax, PROBE_SEGMENTS_AFTER(%r10)
        xorl %eax, %eax
        sldt %ax
        movq %rax, PROBE_LDTR_AFTER(%r10)
        sgdt PROBE_GDTR_AFTER(%r10)
        movq %cr0, %rax
        movq %rax, PROBE_CR0_AFTER(%r10)
        clts
        movdqu %xmm0, (PROBE_XMM_AFTER + 0 * 16)(%r10)
        movdqu %xmm1, (PROBE_XMM_AFTER + 1 * 16)(%r10)
        movdqu %xmm2, (PROBE_XMM_AFTER + 2 * 16)(%r10)
        movdqu %xmm3, (PROBE_XMM_AFTER + 3 * 16)(%r10)
        movdqu %xmm4, (PROBE_XMM_AFTER + 4 * 16)(%r10)
        movdqu %xmm5, (PROBE_XMM_AFTER + 5 * 16)(%r10)

        /* The caller's state back, the descriptor table first, so that a routine that lost it is reported
         * rather than faulting here. */
        lgdt PROBE_GDTR_BEFORE(%r10)
        movq caller_cr0(%rip), %rax
        movq %rax, %cr0
        movq caller_rsp(%rip), %rsp
        movw caller_ss(%rip), %ss
        movw caller_es(%rip), %es
        movw caller_ds(%rip), %ds
        popfq
        popq %r15
        popq %r14
        popq %r13
        popq %r12
        popq %rbx
        popq %rbp
        ret

/* Entered from the ia32 program's 32-bit code by a far return to selector SESSION_CODE64, ESI = the
 * session; runs its probes on the program's stack with the program's local descriptor table loaded (which
 * efi_call_mixed32 leaves null) and far-returns to its return32 in 32-bit code. */
        .globl probe_session_64
probe_session_64:
        movl %esi, %esi                         /* upper halves undefined after 32-bit code */
        movl %esp, %esp
        movl $SESSION_DATA, %eax
        movl %eax, %ds
        movl %eax, %es
        movl %eax, %ss
        movl $SESSION_LDT, %eax
        lldt %ax
        movq %rsi, %r12
        movq SESSION_PROBES(%r12), %rbx
        movq SESSION_COUNT(%r12), %r13
3:      testq %r13, %r13
        jz 4f
        movq %rbx, %rdi
        call probe_call
        addq $PROBE_SIZE, %rbx
        decq %r13
        jmp 3b
4:      movq %r12, %rsi
        pushq $SESSION_CODE32
        pushq SESSION_RETURN32(%r12)
        lretq

        .data
        .balign 8
current_probe:  .quad 0
caller_rsp:     .quad 0
caller_cr0:     .quad 0
caller_ds:      .word 0
caller_es:      .word 0
caller_ss:      .word 0

        .section .note.GNU-stack, "", @progbits
