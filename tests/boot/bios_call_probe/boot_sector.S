/* The bios_call probe's boot sector: the BIOS runs it at 0000:7c00 with DL = the boot drive. It reads the
 * rest of the probe to 0x7e00 with INT 13h AH=42h and calls probe_main (probe.cpp) with CS = DS = ES = SS
 * = 0, as the setup runs with one segment. Also here: the probe's own interrupt handler, which changes
 * every segment register, sets the direction flag and records what it was entered with. */
#include "tests/boot/bios_call_probe/probe_state.h"

        .section .boot_sector, "ax"
        .code16
        .globl probe_start
probe_start:
        ljmp $0, $1f
1:      xorw %ax, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        movw $probe_start, %sp
        cld
        sti
        movw $read_packet, %si
        movb $0x42, %ah
        int $0x13
        jc 2f
        calll probe_main
2:      movb $0x11, %al         /* isa-debug-exit: status 35 */
        outb %al, $0xf4
3:      hlt
        jmp 3b

        .balign 4
/* INT 13h AH=42h disk address packet (Phoenix EDD 3.0): size, 0, sectors, buffer offset:segment, LBA. */
read_packet:
        .byte 16, 0
        .word probe_sectors_after_boot_sector
        .word 0x7e00, 0
        .quad 1

/* probe_handler: installed in the interrupt vector table by probe.cpp. Records DS, ES, FS, GS, EAX and the
 * direction flag as it was entered with (probe_entry_state, probe.cpp), then returns with DS, ES, FS and GS
 * set to the probe_returned_* values, EBX = the entry EAX with its halves swapped, and the direction flag
 * set (the flags image that IRET restores is the caller's, so the flag is set in it too). It changes
 * EBX, EDX and BP besides; EAX stays. */
        .section .text.probe_handler, "ax"
        .globl probe_handler
probe_handler:
        movw %ds, %cs:probe_entry_state + 0
        movw %es, %cs:probe_entry_state + 2
        movw %fs, %cs:probe_entry_state + 4
        movw %gs, %cs:probe_entry_state + 6
        movl %eax, %cs:probe_entry_state + 8
        pushfw
        popw %cs:probe_entry_state + 12
        movl %eax, %ebx
        roll $16, %ebx
        movw $PROBE_RETURNED_DS, %dx
        movw %dx, %ds
        movw $PROBE_RETURNED_ES, %dx
        movw %dx, %es
        movw $PROBE_RETURNED_FS, %dx
        movw %dx, %fs
        movw $PROBE_RETURNED_GS, %dx
        movw %dx, %gs
        movw %sp, %bp
        orw $0x400, %ss:4(%bp)  /* DF in the flags IRET pops */
        std
        iret

/* probe_debug_trap: the debug exception (INT 1) of the data breakpoint that probe.cpp sets on the vector
 * byte of bios_call's INT instruction: counts the writes there and clears DR6. */
        .section .text.probe_debug_trap, "ax"
        .globl probe_debug_trap
probe_debug_trap:
        incw %cs:probe_vector_writes
        pushl %eax
        xorl %eax, %eax
        movl %eax, %dr6
        popl %eax
        iret

        .section .note.GNU-stack, "", @progbits
