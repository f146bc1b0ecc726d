// The BIOS call layer: one register image and one interrupt routine through which every firmware service
// of the setup goes.
#pragma once

#include "image/types.h"
#include "platform/real_mode.h"

// Every register that a BIOS service reads or returns, in the order of PUSHAD (EDI first, EAX last), then
// the segment registers in the order GS, FS, ES, DS and the flags: bios_call moves a block to the stack
// and loads it with POPAD, four segment pops and POPFD, and stores the result with the matching pushes.
// Each 32-bit register is also reachable as its low word and, for EAX to EDX, its two low bytes.
struct [[gnu::packed]] bios_register_block {
    union {
        u32 edi;
        u16 di;
    };
    union {
        u32 esi;
        u16 si;
    };
    union {
        u32 ebp;
        u16 bp;
    };
    u32 stack_pointer_slot;  // skipped by POPAD; holds nothing of meaning after the call
    union {
        u32 ebx;
        u16 bx;
        struct {
            u8 bl, bh;
        };
    };
    union {
        u32 edx;
        u16 dx;
        struct {
            u8 dl, dh;
        };
    };
    union {
        u32 ecx;
        u16 cx;
        struct {
            u8 cl, ch;
        };
    };
    union {
        u32 eax;
        u16 ax;
        struct {
            u8 al, ah;
        };
    };
    u16 gs;
    u16 fs;
    u16 es;
    u16 ds;
    u32 eflags;
};
KORVU_FIELD_AT(bios_register_block, edi, 0);
KORVU_FIELD_AT(bios_register_block, di, 0);
KORVU_FIELD_AT(bios_register_block, esi, 4);
KORVU_FIELD_AT(bios_register_block, si, 4);
KORVU_FIELD_AT(bios_register_block, ebp, 8);
KORVU_FIELD_AT(bios_register_block, bp, 8);
KORVU_FIELD_AT(bios_register_block, stack_pointer_slot, 12);
KORVU_FIELD_AT(bios_register_block, ebx, 16);
KORVU_FIELD_AT(bios_register_block, bx, 16);
KORVU_FIELD_AT(bios_register_block, bl, 16);
KORVU_FIELD_AT(bios_register_block, bh, 17);
KORVU_FIELD_AT(bios_register_block, edx, 20);
KORVU_FIELD_AT(bios_register_block, dx, 20);
KORVU_FIELD_AT(bios_register_block, dl, 20);
KORVU_FIELD_AT(bios_register_block, dh, 21);
KORVU_FIELD_AT(bios_register_block, ecx, 24);
KORVU_FIELD_AT(bios_register_block, cx, 24);
KORVU_FIELD_AT(bios_register_block, cl, 24);
KORVU_FIELD_AT(bios_register_block, ch, 25);
KORVU_FIELD_AT(bios_register_block, eax, 28);
KORVU_FIELD_AT(bios_register_block, ax, 28);
KORVU_FIELD_AT(bios_register_block, al, 28);
KORVU_FIELD_AT(bios_register_block, ah, 29);
KORVU_FIELD_AT(bios_register_block, gs, 32);
KORVU_FIELD_AT(bios_register_block, fs, 34);
KORVU_FIELD_AT(bios_register_block, es, 36);
KORVU_FIELD_AT(bios_register_block, ds, 38);
KORVU_FIELD_AT(bios_register_block, eflags, 40);
static_assert(sizeof(bios_register_block) == 44);

// The general registers that PUSHAD stores, and the whole image in 4-byte units (the thunk's copy loops).
constexpr u32 bios_register_block_general_bytes = 32;
constexpr u32 bios_register_block_dwords = sizeof(bios_register_block) / 4;
static_assert(offsetof(bios_register_block, gs) == bios_register_block_general_bytes);

// The carry flag in eflags: most BIOS services report failure with it.
constexpr u32 eflags_carry = 0x1;

// BIOS interrupt vectors the setup uses.
constexpr u8 bios_video = 0x10;
constexpr u8 bios_system = 0x15;
constexpr u8 bios_keyboard = 0x16;
constexpr u8 bios_clock = 0x1a;

extern "C" {

// Issues INT vector with every register loaded from *in (the stack-pointer slot excepted; the flags exactly
// as *in holds them) and stores the registers as the firmware left them into *out, unless out is null.
// in and out may be the same block. The caller's general registers, FS, GS and EFLAGS come back unchanged;
// DS and ES are the setup segment again. Calling convention (setup/bios_call_16.S implements it): cdecl with
// 4-byte slots (calll), vector at 4(%esp), in at 8(%esp), out at 12(%esp) on entry. Not reentrant: the
// routine rewrites its own INT instruction when the vector changes.
KORVU_STACK_ARGUMENTS void bios_call(u8 vector, const bios_register_block* in, bios_register_block* out);

}  // extern "C"

// All 44 bytes zero, then EFLAGS = carry only (interrupts off during the service, and a service that leaves
// the carry alone counts as failed), DS = ES = the current DS, FS and GS the current ones.
void clear_bios_registers(bios_register_block& block);
