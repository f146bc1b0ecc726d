/* check_cpu_long_mode: runs the processor check with EFLAGS 0 and gives the caller its EFLAGS back
 * exactly. Called by entry_32bit in 32-bit mode; returns 0 (fit) or 1 in EAX; keeps ESI and EBP. */
        .section .text.cpu32, "ax"
        .code32
        .globl check_cpu_long_mode
check_cpu_long_mode:
        pushfl
        pushl $0
        popfl
        call long_mode_check_code
        popfl
        ret
/* The check itself, built as position-independent 32-bit code with no data (cpu_check.cpp). */
long_mode_check_code:
        .incbin KORVU_CPU_CHECK_BLOB
        .code64

        .section .note.GNU-stack, "", @progbits
