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

void report_missing_setup_signature() {
    serial_base_port = 0;  // the zeroed data is not cleared yet: the teletype only
    console_put_char(7);
    console_write("No setup signature found...\n");
    setup_halt();
}

void run_setup() {
    copy_bytes(&setup_block.protocol_header, &setup_header, sizeof setup_header);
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
    query_keyboard();
    query_system_config_table();
    query_performance_state();
    choose_video_mode();
    leave_real_mode();
}
