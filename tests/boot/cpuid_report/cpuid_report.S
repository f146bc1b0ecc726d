/* The CPUID reporter: a boot sector that prints, on COM1, what the two long-mode checks (the setup's and
 * the 32-bit entry's) read from the processor, then ends QEMU through isa-debug-exit with 0x10 (status 33):
 *   KC: flags AC=<0|1> ID=<0|1>            whether EFLAGS bits 18 and 21 can be changed
 *   KC: leaf LLLLLLLL EAX EBX ECX EDX      CPUID leaves 0, 1, 0x80000000 and 0x80000001 (ECX = 0 on entry)
 * Each value as 8 hex digits. tests/boot/record_cpuid.py boots it under QEMU's processor models. */
        .section .boot_sector, "ax"
        .code16
        .globl report_start
report_start:
        ljmp $0, $1f
1:      xorw %ax, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw $report_start, %sp
        cld

        movw $flags_text, %si
        call put_string
        movl $0x40000, %ebx     /* AC */
        call flag_writable
        movw $id_text, %si
        call put_string
        movl $0x200000, %ebx    /* ID */
        call flag_writable
        movw $line_end, %si
        call put_string
        testb %al, %al
        jz 9f                   /* no CPUID */

        movw $leaves, %di
2:      movl (%di), %eax
        movw $leaf_text, %si
        call put_string
        pushl %eax
        call put_hex
        popl %eax
        xorl %ecx, %ecx
        cpuid
        call put_space_hex
        movl %ebx, %eax
        call put_space_hex
        movl %ecx, %eax
        call put_space_hex
        movl %edx, %eax
        call put_space_hex
        movw $line_end, %si
        call put_string
        addw $4, %di
        cmpw $leaves_end, %di
        jb 2b

9:      movb $0x10, %al
        outb %al, $0xf4
3:      hlt
        jmp 3b

/* flag_writable: prints 1 (AL = 1) when an EFLAGS bit of EBX can be changed, else 0 (AL = 0). */
flag_writable:
        pushfl
        popl %eax
        movl %eax, %ecx
        xorl %ebx, %eax
        pushl %eax
        popfl
        pushfl
        popl %eax
        pushl %ecx
        popfl
        xorl %ecx, %eax
        andl %ebx, %eax
        setnz %al
        pushw %ax
        addb $'0', %al
        call put_char
        popw %ax
        ret

put_space_hex:
        pushl %eax
        movb $' ', %al
        call put_char
        popl %eax
/* put_hex: EAX as 8 hex digits. */
put_hex:
        pushl %ecx
        movw $8, %cx
4:      roll $4, %eax
        pushl %eax
        andb $0xf, %al
        addb $'0', %al
        cmpb $'9', %al
        jbe 5f
        addb $'a' - '9' - 1, %al
5:      call put_char
        popl %eax
        loop 4b
        popl %ecx
        ret

put_string:
        pushw %ax
6:      lodsb
        testb %al, %al
        jz 7f
        call put_char
        jmp 6b
7:      popw %ax
        ret

put_char:
        pushw %dx
        movw $0x3f8, %dx        /* COM1 */
        outb %al, %dx
        popw %dx
        ret

flags_text:     .asciz "KC: flags AC="
id_text:        .asciz " ID="
leaf_text:      .asciz "KC: leaf "
line_end:       .asciz "\r\n"
        .balign 4
leaves: .long 0, 1, 0x80000000, 0x80000001
leaves_end:

        .section .note.GNU-stack, "", @progbits
