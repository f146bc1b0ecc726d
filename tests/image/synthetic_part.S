/* A stand-in for the protected-mode part, laid out like the linked one: entry code, the payload, code
 * and data holding the move-distance slot, then the zeroed data area (not in the file). */
#include "korvu/constants.h"

        .section .head, "ax"
        .globl entry_32bit
entry_32bit:
        .fill 0x3b4, 1, 0xf4

        .section .payload, "a"
        .incbin SYNTHETIC_PAYLOAD_FILE

        .text
        .globl moved_image_entry
moved_image_entry:
        .fill 0x1234, 1, 0xcc

        .data
        .balign 8
        .globl image_move_distance
image_move_distance:
        .quad 0
        .ascii "synthetic part data"

        .section .bss.stub_heap, "aw", @nobits
        .globl stub_heap
stub_heap:
        .skip KORVU_STUB_HEAP_SIZE
        .section .bss.stub_stack, "aw", @nobits
stub_stack:
        .skip KORVU_STUB_STACK_SIZE
        .bss
        .skip 0x248

        .section .note.GNU-stack, "", @progbits
