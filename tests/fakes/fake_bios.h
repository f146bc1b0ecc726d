// A fake PC BIOS behind bios_call in the setup's host tests, scripted per interrupt vector and function:
// INT 10h teletype, cursor and video state; INT 15h E820, E801, 88h, C0h, EC00h, E980h and 2401h; INT 16h
// shift flags, typematic rate and key wait; INT 1Ah tick count. A test changes the data the services
// report, or replaces a service with its own handler; a function nobody serves returns the registers as
// they came (the carry preset by clear_bios_registers stays: the service failed).
#pragma once

#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "image/boot_parameter_block.h"
#include "setup/bios_call.h"

struct bios_call_record {
    u8 vector;
    bios_register_block in;
};

struct fake_bios {
    using service = std::function<void(bios_register_block& registers)>;

    // Services by (vector, AX) first, then by (vector, AH).
    std::map<std::pair<u8, u16>, service> by_ax;
    std::map<std::pair<u8, u8>, service> by_ah;
    std::vector<bios_call_record> calls;

    // INT 10h
    std::string teletype;  // AL of every AH=0Eh call
    u8 cursor_column = 0, cursor_row = 0, cursor_start_line = 6, cursor_end_line = 7;
    u8 video_mode = 3, video_columns = 80, video_page = 0;

    // INT 15h E820: the ranges, handed out one per call with EBX as the index of the next.
    std::vector<memory_range_entry> ranges;
    bool e820_supported = true;
    bool e820_carry_after_last = false;  // the last range returns EBX != 0; the call after it sets the carry
    int e820_wrong_signature_call = -1;  // this call (from 0) returns EAX other than "SMAP"
    // INT 15h E801: the registers it returns, or the carry.
    bool e801_supported = true;
    u16 e801_ax = 0x3c00, e801_bx = 0x0100, e801_cx = 0x3c00, e801_dx = 0x0100;
    // INT 15h AH=88h
    u16 extended_kib = 0xfc00;
    bool extended_carry = false;
    // INT 15h AH=C0h: the table's linear address (ES:BX as es_bx below), or the carry.
    bool config_table_present = true;
    u16 config_table_segment = 0xf000, config_table_offset = 0xe6f5;
    // INT 15h AX=E980h
    u32 performance_state[4] = {0x47534943, 0x11, 0x22, 0x33};
    bool performance_state_carry = false;
    // INT 16h
    u8 shift_flags = 0x20;
    std::vector<u16> keys;  // AH=00h hands them out in order
    // INT 1Ah AH=00h
    u32 ticks = 0;

    void serve(u8 vector, u16 ax, service s) { by_ax[{vector, ax}] = std::move(s); }
    void serve_ah(u8 vector, u8 ah, service s) { by_ah[{vector, ah}] = std::move(s); }
    // The calls made with one vector and AH (and AL when al >= 0), in order.
    std::vector<bios_register_block> calls_to(u8 vector, u8 ah, int al = -1) const;
};

fake_bios& bios();
void reset_bios();
