/* setup_entry: where a boot loader's jump to offset 0x200 of the loaded setup arrives, through the
 * header's short jump, at KORVU_SETUP_ENTRY (setup.ld places it there). Loaders depend on that offset.
 * Entered at CS = setup segment + 0x20 with DS = setup segment; ES, SS, SP and the interrupt flag may be
 * anything. Sets up ES, the stack and CS = DS, checks that every setup sector was loaded, clears the
 * zeroed data and calls run_setup (setup/main_sequence.h), which never returns. */
#include "korvu/constants.h"

        .section .setup_entry, "ax"
        .code16
        .globl setup_entry
setup_entry:
        movw %ds, %ax
        movw %ax, %es
        cld

        /* Stack top: the loader's SP when its stack is the setup segment; otherwise KORVU_SETUP_STACK_ROOM
         * above the heap end the loader gave (startup_flags bit 7) or above the setup's data, 0 when that
         * passes 64 KiB. Then a multiple of 4, and 0 becomes the segment's last word. The header fields
         * are read as the loader left them in the setup segment. */
        movw %ss, %dx
        cmpw %ax, %dx
        movw %sp, %dx
        je 2f
        movw $setup_data_end, %dx
        testb $KORVU_STARTUP_FLAG_HEAP_END_VALID, KORVU_HEADER_STARTUP_FLAGS
        jz 1f
        movw KORVU_HEADER_SETUP_HEAP_END, %dx
1:      addw $KORVU_SETUP_STACK_ROOM, %dx
        jnc 2f
        xorw %dx, %dx
2:      andw $~3, %dx
        jnz 3f
        movw $(KORVU_SETUP_SEGMENT_SIZE - 4), %dx
3:      movw %ax, %ss
        movzwl %dx, %esp
        sti

        /* CS = DS from here on: the code runs at the offsets it was linked for. */
        pushw %ds
        pushw $4f
        lretw

4:      cmpl $KORVU_SETUP_END_SIGNATURE, setup_end_signature
        je 5f
        /* Not every setup sector was loaded: say so on the teletype and halt. */
        calll report_missing_setup_signature

        /* The zeroed data, cleared in 4-byte stores (setup.ld aligns both ends). */
5:      movw $setup_zeroed_data, %di
        movw $setup_data_end, %cx
        subw %di, %cx
        shrw $2, %cx
        xorl %eax, %eax
        rep stosl
        calll run_setup

        .section .note.GNU-stack, "", @progbits
