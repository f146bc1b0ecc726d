// The setup's main sequence: the block from the loaded header, the early console, the processor check, the
// BIOS queries, the video state, and the way out to the 32-bit entry.
#include "setup/main_sequence.h"

#include "image/boot_protocol_header.h"
#include "platform/real_mode.h"
#include "setup/bios_call.h"
#include "setup/bytes.h"
#include "setup/console.h"
#include "setup/cpu_check.h"
#include "setup/leave_real_mode.h"
#include "setup/memory_check.h"
#include "setup/option_lookup.h"
#include "setup/serial_console.h"
#include "setup/setup_memory.h"
#include "setup/system_queries.h"
#include "setup/video_mode.h"

namespace {

// Where an older loader's command line lies when its offset is not below legacy_command_line_bound.
constexpr u32 legacy_command_line_segment = 0x9000;

// An older loader names its command line by an offset in the setup segment (or in segment 0x9000).
void take_legacy_command_line() {
    boot_protocol_header& header = setup_block.protocol_header;
    if (header.command_line_address != 0) return;
    if (setup_legacy_command_line.signature != legacy_command_line_signature) return;
    const u16 offset = setup_legacy_command_line.offset;
    const u32 segment = offset < header.legacy_command_line_bound ? setup_segment() : legacy_command_line_segment;
    header.command_line_address = segment * 16 + offset;
}

}  // namespace

// The message and this routine lie in the first setup sectors (setup.ld places their sections early), so a
// loader that loaded too few sectors still finds them; they call nothing but bios_call and setup_halt. The
// zeroed data is not cleared yet, so the message goes to the teletype only.
[[gnu::section(".rodata.missing_setup_signature")]] const char missing_setup_signature_message[] =
    "\aNo setup signature found...\r\n";

void report_missing_setup_signature() {
    for (const char* p = missing_setup_signature_message; *p != 0; ++p) {
        bios_register_block r;
        u8* bytes = reinterpret_cast<u8*>(&r);
        for (u32 i = 0; i < sizeof r; ++i) bytes[i] = 0;
        r.eflags = eflags_carry;
        r.ds = r.es = setup_segment();
        r.ah = 0x0e;  // teletype output, page 0
        r.al = u8(*p);
        r.bx = 7;
        r.cx = 1;
        bios_call(bios_video, &r, nullptr);
    }
    setup_halt();
}

void run_setup() {
    copy_bytes(&setup_block.protocol_header, &setup_protocol_header, sizeof setup_protocol_header);
    take_legacy_command_line();
    serial_console_from_options();
    if (command_line_has_word("debug")) console_write("early console in setup code\n");

    const boot_protocol_header& header = setup_block.protocol_header;
    if (!(header.startup_flags & startup_flag_heap_end_valid))
        console_write("WARNING: Ancient bootloader, some functionality may be limited!\n");
    set_setup_heap_limit(header.startup_flags, header.setup_heap_end, stack_pointer());

    if (require_cpu() != 0) {
        console_write("Unable to boot - please use a kernel appropriate for your CPU.\n");
        setup_halt();
    }
    announce_long_mode();
    collect_memory_map();
    if (!kernel_memory_fits(setup_block)) {
        console_write("Unable to boot - not enough free memory for the kernel.\n");
        setup_halt();
    }
    query_keyboard();
    query_system_config_table();
    query_performance_state();
    choose_video_mode();
    leave_real_mode();
}
