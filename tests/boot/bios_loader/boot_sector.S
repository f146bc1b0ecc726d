/* The BIOS test loader's boot sector: the BIOS runs it at 0000:7c00 with DL = the boot drive. It reads
 * the rest of the loader and the parameter sector behind it (loader.ld counts them) to 0x7e00 with INT 13h
 * AH=42h and calls loader_main (loader.cpp) with the drive in its first argument slot. The loader's other
 * entries into the BIOS and into the setup are here too: the hand-over changes every segment and the
 * stack, which C++ code cannot do. */
        .section .boot_sector, "ax"
        .code16
        .globl loader_start
loader_start:
        ljmp $0, $1f
1:      xorw %ax, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw $loader_start, %sp
        cld
        sti
        movb %dl, boot_drive

        movw $read_packet, %si
        movb $0x42, %ah
        int $0x13
        jc 2f
        movzbl boot_drive, %eax
        pushl %eax
        calll loader_main
2:      movw $read_failed, %si
3:      lodsb
        testb %al, %al
        jz 4f
        movw $0x3f8, %dx        /* COM1 */
        outb %al, %dx
        jmp 3b
4:      hlt
        jmp 4b

read_failed:
        .asciz "KB: error cannot read the loader\r\n"
boot_drive:
        .byte 0
        .balign 4
/* INT 13h AH=42h disk address packet (Phoenix EDD 3.0): size, 0, sectors, buffer offset:segment, LBA. */
read_packet:
        .byte 16, 0
        .word loader_sectors_after_boot_sector
        .word 0x7e00, 0
        .quad 1

/* bios_interrupt(vector, registers): INT vector with EAX, EBX, ECX, EDX, ESI, EDI and ES from the record
 * (loader.cpp's bios_registers) and the results back into it, the carry flag in its last word. cdecl. */
        .section .text.bios_interrupt, "ax"
        .globl bios_interrupt
bios_interrupt:
        pushal
        movb 36(%esp), %al
        movb %al, 1f + 1
        jmp 0f
0:      movl 40(%esp), %ebp
        movw 24(%bp), %es
        movl 0(%bp), %eax
        movl 4(%bp), %ebx
        movl 8(%bp), %ecx
        movl 12(%bp), %edx
        movl 16(%bp), %esi
        movl 20(%bp), %edi
1:      int $0
        pushfl
        pushl %ebp
        movl 48(%esp), %ebp     /* the record again, above the two pushes */
        movl %eax, 0(%bp)
        movl %ebx, 4(%bp)
        movl %ecx, 8(%bp)
        movl %edx, 12(%bp)
        movl %esi, 16(%bp)
        movl %edi, 20(%bp)
        movw %es, 24(%bp)
        popl %eax
        popl %eax
        andl $1, %eax
        movw %ax, 26(%bp)
        xorw %ax, %ax
        movw %ax, %es
        popal
        retl

/* enter_setup(setup_segment, stack_segment, stack_pointer): the boot protocol's real-mode hand-over,
 * DS = ES = the setup segment, the given stack, a far jump to setup segment + 0x20 : 0. cdecl. */
        .section .text.enter_setup, "ax"
        .globl enter_setup
enter_setup:
        movl 4(%esp), %eax
        movl 8(%esp), %ebx
        movl 12(%esp), %ecx
        addw $0x20, %ax
        movw %ax, entry_segment
        subw $0x20, %ax
        cli
        movw %bx, %ss
        movw %cx, %sp
        movw %ax, %ds
        movw %ax, %es
        sti
        .byte 0xea              /* ljmp entry_segment:0 */
        .word 0
entry_segment:
        .word 0

/* dirty_exit_hook: a loader's real-mode exit hook (the header's real_mode_exit_hook, far-called by the
 * setup with DS = the setup segment). Says so on COM1, disables interrupts and NMI as the setup does
 * without a hook, then returns with what dirty_exit_hook_leaves asks for: bit 0, ESP bits 31-16 set (SP
 * unchanged); bit 1, the direction flag set. A hook may leave that state, and the setup must not rely on
 * it. */
#define DIRTY_STACK_POINTER 1
#define DIRTY_DIRECTION 2
        .section .text.dirty_exit_hook, "awx"
        .globl dirty_exit_hook
dirty_exit_hook:
        pushw %si
        pushw %dx
        pushw %ax
        movw $hook_message, %si
        movw $0x3f8, %dx        /* COM1 */
1:      movb %cs:(%si), %al
        testb %al, %al
        jz 2f
        outb %al, %dx
        incw %si
        jmp 1b
2:      cli
        movb $0x80, %al         /* CMOS index with NMI disabled */
        outb %al, $0x70
        popw %ax
        popw %dx
        testb $DIRTY_STACK_POINTER, %cs:dirty_exit_hook_leaves
        popw %si
        jz 3f
        orl $0x5a5a0000, %esp
3:      testb $DIRTY_DIRECTION, %cs:dirty_exit_hook_leaves
        jz 4f
        std
4:      lretw

hook_message:
        .asciz "KB: exit hook\r\n"
        .globl dirty_exit_hook_leaves
dirty_exit_hook_leaves:
        .byte 0

        .section .note.GNU-stack, "", @progbits
