// Host-side control of the setup's state: a fresh fake machine, BIOS, processor and real-mode seam, and the
// setup's zeroed data cleared as its entry clears it, around each test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "image/header_values.h"
#include "image/x86.h"
#include "korvu/setup_layout.h"
#include "setup/cpu_check.h"
#include "setup/serial_console.h"
#include "setup/setup_memory.h"
#include "setup/system_queries.h"
#include "setup/video_mode.h"
#include "tests/fakes/fake_bios.h"
#include "tests/fakes/fake_cpu.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fakes/fake_real_mode.h"
#include "tests/unit/setup/video_reset.h"

namespace setup_state {

// Offsets of the image's setup segment that the tests give the host objects: where the records and the
// build's link of the setup put them.
constexpr u16 legacy_words_offset = legacy_command_line_signature_offset;
constexpr u16 header_offset = protocol_header_offset;
constexpr u16 data_end_offset = KORVU_SETUP_DATA_END;

// Every variable of the setup's zeroed data back to zero.
inline void clear_zeroed_data() {
    setup_block = boot_parameter_block{};
    setup_cpu = cpu_record{};
    features_loaded = false;
    serial_base_port = 0;
    setup_heap_next = 0;
    setup_heap_limit = 0;
    memory_range_scratch = memory_range_entry{};
    text_buffer_segment = 0;
    display_adapter_kind = 0;
    forced_columns = 0;
    forced_rows = 0;
    video_reset::clear_video_data();
}

// A processor fit for the kernel: family 6, every required feature, long mode, the given vendor.
inline void fit_processor(const u32 (&vendor)[3] = vendor_intel) {
    fake_cpu& c = cpu();
    c.leaves[0] = {0xd, vendor[0], vendor[2], vendor[1]};
    c.leaves[1] = {0x000306a9, 0, 0x00000001, required_leaf1_edx};
    c.leaves[0x80000000] = {0x80000008, 0, 0, 0};
    c.leaves[0x80000001] = {0, 0, 0x00000001, extended_edx_long_mode};
}

// Runs call up to its jump into 32-bit code and returns what the jump got; a failure when it returns.
template <typename F>
entered_32bit until_32bit(F&& call) {
    try {
        call();
    } catch (const entered_32bit& e) {
        return e;
    }
    ADD_FAILURE() << "the call returned instead of entering 32-bit code";
    return {};
}

// Fresh fakes and cleared setup data; the header as the image carries it, loaded by a modern loader.
// reset() is that start: a table of cases calls it before each case, and fixtures extend it.
class SetupTest : public testing::Test {
protected:
    void SetUp() override { reset(); }
    virtual void reset() {
        reset_machine();
        reset_cpu();
        reset_bios();
        reset_real_mode();
        clear_zeroed_data();
        fake_real_mode& r = real_mode();
        r.place_near(&setup_legacy_command_line, sizeof setup_legacy_command_line, legacy_words_offset);
        r.place_near(&setup_protocol_header, sizeof setup_protocol_header, header_offset);
        r.place_near(setup_data_end, 0, data_end_offset);
        setup_legacy_command_line = {};
        setup_protocol_header = header_image_values();
        setup_protocol_header.startup_flags |= startup_flag_heap_end_valid;
        setup_protocol_header.setup_heap_end = 0xfe00;
    }
    void TearDown() override { clear_zeroed_data(); }

    // Writes a NUL-terminated command line at a linear address below 1 MiB and returns the address.
    static u32 put_command_line(u32 linear, const std::string& text) {
        real_mode().store(linear, text.c_str(), u32(text.size() + 1));
        return linear;
    }

    // Text the BIOS teletype showed, and the serial line at base.
    static std::string screen() { return bios().teletype; }
    static std::string serial(u16 base = 0x3f8) { return machine().uart(base).transmitted; }
};

}  // namespace setup_state
