/* bios_call (setup/bios_call.h): the setup's only software interrupt. Loads every register from the
 * caller's bios_register_block, issues INT vector and stores every register as the firmware left it into
 * the out block. The callers' C++ code depends on its calling convention: cdecl with 4-byte slots (calll),
 * vector at 4(%esp), in at 8(%esp), out at 12(%esp); all general registers, FS, GS and EFLAGS kept, DS and
 * ES the setup segment again on return. Not reentrant: it rewrites its own INT instruction. */
#include "korvu/constants.h"

/* The register image is a PUSHAD image (EDI at the lowest address, EAX at the highest), then GS, FS, ES
 * and DS as four word pushes leave them, then the flags: the layout that the loads and stores below
 * depend on (Intel SDM vol. 2B, PUSHA/PUSHAD). */
#define EXPECT_AFTER(field, previous, bytes) \
        .if KORVU_BIOS_REGISTERS_##field != KORVU_BIOS_REGISTERS_##previous + bytes; \
        .error "bios_register_block: a field is out of the PUSHAD order"; \
        .endif
.if KORVU_BIOS_REGISTERS_EDI != 0
        .error "bios_register_block: EDI does not start the block"
.endif
        EXPECT_AFTER(ESI, EDI, 4)
        EXPECT_AFTER(EBP, ESI, 4)
        EXPECT_AFTER(STACK_POINTER_SLOT, EBP, 4)
        EXPECT_AFTER(EBX, STACK_POINTER_SLOT, 4)
        EXPECT_AFTER(EDX, EBX, 4)
        EXPECT_AFTER(ECX, EDX, 4)
        EXPECT_AFTER(EAX, ECX, 4)
        EXPECT_AFTER(GS, EAX, 4)
        EXPECT_AFTER(FS, GS, 2)
        EXPECT_AFTER(ES, FS, 2)
        EXPECT_AFTER(DS, ES, 2)
        EXPECT_AFTER(EFLAGS, DS, 2)
        EXPECT_AFTER(SIZE, EFLAGS, 4)
.if KORVU_BIOS_REGISTERS_GENERAL_BYTES != KORVU_BIOS_REGISTERS_GS || KORVU_BIOS_REGISTERS_DWORDS * 4 != KORVU_BIOS_REGISTERS_SIZE
        .error "bios_register_block: the sizes do not match the layout"
.endif

/* The caller's state below the arguments: PUSHAD, GS, FS (2 each) and EFLAGS. */
#define CALLER_STATE (KORVU_BIOS_REGISTERS_GENERAL_BYTES + 2 + 2 + 4)
#define ARGUMENTS (CALLER_STATE + 4)            /* above the return address */
#define VECTOR ARGUMENTS
#define IN_BLOCK (ARGUMENTS + 4)
#define OUT_BLOCK (ARGUMENTS + 8)

        .section .text.bios_call, "ax"
        .code16
        .globl bios_call
bios_call:
        pushfl
        pushw %fs
        pushw %gs
        pushal

        /* The vector is the INT instruction's immediate byte: rewrite it only when it changes, then jump,
         * so that no copy of the instruction fetched before the write runs. */
        movb VECTOR(%esp), %al
        cmpb %al, %cs:bios_call_vector
        je 1f
        movb %al, %cs:bios_call_vector
        jmp 1f
1:
        /* A copy of the in block on the stack, loaded in block order. */
        pushw %ds
        popw %es
        cld
        subw $KORVU_BIOS_REGISTERS_SIZE, %sp
        movw IN_BLOCK + KORVU_BIOS_REGISTERS_SIZE(%esp), %si
        movw %sp, %di
        movw $KORVU_BIOS_REGISTERS_DWORDS, %cx
        rep movsl
        popal
        popw %gs
        popw %fs
        popw %es
        popw %ds
        popfl

        .byte 0xcd              /* INT imm8 */
bios_call_vector:
        .byte 0

        /* The returned registers, in block layout. */
        pushfl
        pushw %ds
        pushw %es
        pushw %fs
        pushw %gs
        pushal
        cld
        movzwl %sp, %esp
        movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es

        movw OUT_BLOCK + KORVU_BIOS_REGISTERS_SIZE(%esp), %di
        testw %di, %di
        jz 2f
        movw %sp, %si
        movw $KORVU_BIOS_REGISTERS_DWORDS, %cx
        rep movsl
2:      addw $KORVU_BIOS_REGISTERS_SIZE, %sp
        popal
        popw %gs
        popw %fs
        popfl
        retl

        .section .note.GNU-stack, "", @progbits
