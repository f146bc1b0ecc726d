/* The records that the firmware-call test program shares with its 64-bit driver (probe_64.S): one call
 * through a calling routine (a probe), the head of the driver's blob, and on ia32 the session in long mode
 * that runs the probes. Offsets as the assembly uses them; the C++ view checks each field against them. */
#pragma once

/* A probe: what the driver sets up, calls and records. */
#define PROBE_ROUTINE           0       /* efi_call_native64 or efi_call_mixed32 */
#define PROBE_FUNCTION          8       /* the firmware function (or a stand-in) */
#define PROBE_ARGS              16      /* a1-a5 in RSI, RDX, RCX, R8, R9; a6 in the first stack slot */
#define PROBE_SAVED_BEFORE      64      /* RBX, RBP, R12, R13, R14, R15 loaded before the call */
#define PROBE_SAVED_AFTER       112     /* ... as the routine left them */
#define PROBE_XMM_BEFORE        160     /* xmm0-xmm5, 16 bytes each */
#define PROBE_XMM_AFTER         256
#define PROBE_MISALIGN          352     /* RSP modulo 16 at the call of the routine: 0 or 8 */
#define PROBE_SET_TS            360     /* non-zero: CR0.TS set for the call */
#define PROBE_SEGMENTS          368     /* non-zero: DS | ES << 16 | SS << 32 loaded for the call */
#define PROBE_STATUS            376     /* RAX after the call */
#define PROBE_CR0_BEFORE        384     /* CR0 at the call */
#define PROBE_CR0_AFTER         392
#define PROBE_RSP_BEFORE        400     /* RSP at the call */
#define PROBE_RSP_AFTER         408
#define PROBE_SEGMENTS_AFTER    416     /* DS | ES << 16 | SS << 32 | CS << 48 after the call */
#define PROBE_LDTR_AFTER        424
#define PROBE_GDTR_BEFORE       432     /* SGDT images, 10 bytes in 16 */
#define PROBE_GDTR_AFTER        448
#define PROBE_FRAME_AFTER       464     /* the caller's three words above the a6 slot, after the call */
#define PROBE_SIZE              488
#define PROBE_FRAME_WORDS       3
#define PROBE_FRAME_CANARY      0x6b6f7276756672ff  /* what the driver puts in those words */

/* The blob's head, at its first byte: offsets from the blob's start. */
#define HEAD_NATIVE64           0
#define HEAD_MIXED32            8
#define HEAD_SAVED_FIRMWARE_GDT 16
#define HEAD_PROBE_CALL         24
#define HEAD_SESSION_64         32
#define HEAD_SIZE               40

/* The ia32 program's session: its long-mode half (probe_session_64) runs the probes, then far-returns
 * to return32 through selector SESSION_CODE32 of the program's own descriptor table; the other fields are
 * the 32-bit half's own. */
#define SESSION_PROBES          0
#define SESSION_COUNT           8
#define SESSION_RETURN32        16
#define SESSION_CR0             24
#define SESSION_CR3             32
#define SESSION_CR4             40
#define SESSION_ESP             48
#define SESSION_CS              56
#define SESSION_DS              64
#define SESSION_ES              72
#define SESSION_SS              80
#define SESSION_FS              88
#define SESSION_GS              96
#define SESSION_FIRMWARE_GDTR   104     /* 6 bytes in 16 */
#define SESSION_OWN_GDTR        120
#define SESSION_PML4            136
#define SESSION_ENTRY64         144
#define SESSION_LDTR            152     /* the firmware's */
#define SESSION_SIZE            160

/* The program's descriptor table in long mode on ia32. */
#define SESSION_CODE64          0x10
#define SESSION_DATA            0x18
#define SESSION_CODE32          0x20
#define SESSION_DATA_OTHER      0x28    /* a second flat data selector, to see DS and SS given back */
#define SESSION_LDT             0x30    /* a local descriptor table, loaded for the calls (16 bytes) */
#define SESSION_GDT_SIZE        0x40

#ifndef __ASSEMBLER__
#include <stddef.h>
#include <stdint.h>

struct probe {
    uint64_t routine;
    uint64_t function;
    uint64_t args[6];
    uint64_t saved_before[6];
    uint64_t saved_after[6];
    uint64_t xmm_before[12];
    uint64_t xmm_after[12];
    uint64_t misalign;
    uint64_t set_ts;
    uint64_t segments;
    uint64_t status;
    uint64_t cr0_before;
    uint64_t cr0_after;
    uint64_t rsp_before;
    uint64_t rsp_after;
    uint64_t segments_after;
    uint64_t ldtr_after;
    uint64_t gdtr_before[2];
    uint64_t gdtr_after[2];
    uint64_t frame_after[PROBE_FRAME_WORDS];
};
static_assert(offsetof(probe, function) == PROBE_FUNCTION && offsetof(probe, args) == PROBE_ARGS);
static_assert(offsetof(probe, saved_before) == PROBE_SAVED_BEFORE && offsetof(probe, saved_after) == PROBE_SAVED_AFTER);
static_assert(offsetof(probe, xmm_before) == PROBE_XMM_BEFORE && offsetof(probe, xmm_after) == PROBE_XMM_AFTER);
static_assert(offsetof(probe, misalign) == PROBE_MISALIGN && offsetof(probe, set_ts) == PROBE_SET_TS);
static_assert(offsetof(probe, segments) == PROBE_SEGMENTS && offsetof(probe, status) == PROBE_STATUS);
static_assert(offsetof(probe, cr0_before) == PROBE_CR0_BEFORE && offsetof(probe, cr0_after) == PROBE_CR0_AFTER);
static_assert(offsetof(probe, rsp_before) == PROBE_RSP_BEFORE && offsetof(probe, rsp_after) == PROBE_RSP_AFTER);
static_assert(offsetof(probe, segments_after) == PROBE_SEGMENTS_AFTER);
static_assert(offsetof(probe, ldtr_after) == PROBE_LDTR_AFTER);
static_assert(offsetof(probe, gdtr_before) == PROBE_GDTR_BEFORE && offsetof(probe, gdtr_after) == PROBE_GDTR_AFTER);
static_assert(offsetof(probe, frame_after) == PROBE_FRAME_AFTER && sizeof(probe) == PROBE_SIZE);

struct blob_head {
    uint64_t native64;
    uint64_t mixed32;
    uint64_t saved_firmware_gdt;
    uint64_t probe_call;
    uint64_t session_64;
};
static_assert(offsetof(blob_head, mixed32) == HEAD_MIXED32);
static_assert(offsetof(blob_head, saved_firmware_gdt) == HEAD_SAVED_FIRMWARE_GDT);
static_assert(offsetof(blob_head, probe_call) == HEAD_PROBE_CALL && offsetof(blob_head, session_64) == HEAD_SESSION_64);
static_assert(sizeof(blob_head) == HEAD_SIZE);

struct session {
    uint64_t probes;
    uint64_t count;
    uint64_t return32;
    uint64_t cr0, cr3, cr4, esp, cs, ds, es, ss, fs, gs;
    uint64_t firmware_gdtr[2];
    uint64_t own_gdtr[2];
    uint64_t pml4;
    uint64_t entry64;
    uint64_t ldtr;
};
static_assert(offsetof(session, count) == SESSION_COUNT && offsetof(session, return32) == SESSION_RETURN32);
static_assert(offsetof(session, cr0) == SESSION_CR0 && offsetof(session, esp) == SESSION_ESP);
static_assert(offsetof(session, cs) == SESSION_CS && offsetof(session, gs) == SESSION_GS);
static_assert(offsetof(session, firmware_gdtr) == SESSION_FIRMWARE_GDTR);
static_assert(offsetof(session, own_gdtr) == SESSION_OWN_GDTR);
static_assert(offsetof(session, pml4) == SESSION_PML4 && offsetof(session, entry64) == SESSION_ENTRY64);
static_assert(offsetof(session, ldtr) == SESSION_LDTR);
static_assert(sizeof(session) == SESSION_SIZE);
#endif
