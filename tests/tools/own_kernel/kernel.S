/* A small kernel of a user's own, linked by the stock linker with one of the scripts beside it: it
   takes its own stack, clears its .bss, checks a word of its read-only data, reports on COM1 where it
   runs and ends QEMU through isa-debug-exit (status 65 when the check passes, 67 when it fails). */
#define COM1 0x3f8
#define COM1_LINE_STATUS 0x3fd
#define TRANSMIT_READY 0x20
#define DEBUG_EXIT 0xf4
#define DATA_WORD 0x6b6e756f6b6f7772

        .section .text.entry, "ax"
        .code64
        .globl kernel_entry
kernel_entry:                           /* the first byte of the segment linked at 16 MiB */
        cli
        leaq stack_top(%rip), %rsp
        leaq bss_start(%rip), %rdi
        leaq bss_end(%rip), %rcx
        subq %rdi, %rcx
        xorl %eax, %eax
        rep stosb

        leaq entered(%rip), %rsi
        call put_string
        leaq kernel_entry(%rip), %rax
        call put_hex
        leaq end_of_line(%rip), %rsi
        call put_string

        movabsq $DATA_WORD, %rax
        cmpq data_word(%rip), %rax
        jne 1f
        leaq passed(%rip), %rsi
        call put_string
        movb $0x20, %al
        outb %al, $DEBUG_EXIT
1:      leaq failed(%rip), %rsi
        call put_string
        movb $0x21, %al
        outb %al, $DEBUG_EXIT
2:      hlt
        jmp 2b

/* Writes the NUL-terminated text at RSI. */
put_string:
        movb (%rsi), %al
        testb %al, %al
        jz 1f
        call put_char
        incq %rsi
        jmp put_string
1:      ret

/* Writes RAX as 0x followed by 16 hexadecimal digits. */
put_hex:
        movq %rax, %rdx
        movb $'0', %al
        call put_char
        movb $'x', %al
        call put_char
        movl $16, %ecx
1:      rolq $4, %rdx
        movl %edx, %eax
        andl $0xf, %eax
        leaq digits(%rip), %r8
        movb (%r8,%rax), %al
        call put_char
        decl %ecx
        jnz 1b
        ret

/* Writes AL once the transmitter is ready; keeps every register but RFLAGS. */
put_char:
        pushq %rdx
        pushq %rax
        movw $COM1_LINE_STATUS, %dx
1:      inb %dx, %al
        testb $TRANSMIT_READY, %al
        jz 1b
        popq %rax
        movw $COM1, %dx
        outb %al, %dx
        popq %rdx
        ret

        .section .rodata, "a"
        .balign 8
data_word:
        .quad DATA_WORD
digits: .ascii "0123456789abcdef"
entered:
        .asciz "KS: own kernel entered at "
end_of_line:
        .asciz "\r\n"
passed: .asciz "KS: data checked\r\n"
failed: .asciz "KS: data word wrong\r\n"

        .section .bss, "aw", @nobits
        .balign 16
bss_start:
        .skip 0x4000
stack_top:
        .skip 0x1000
bss_end:

        .section .note.GNU-stack, "", @progbits
