// The video tests' world: the setup's fresh state with a fake adapter (VGA unless a test picks another), a
// heap of known size, and helpers to read what the screen and the teletype show.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/video_drivers.h"
#include "setup/video_menu.h"
#include "setup/video_mode.h"
#include "tests/fakes/fake_video.h"
#include "tests/unit/setup/setup_fixture.h"

class VideoTest : public setup_state::SetupTest {
protected:
    // The heap the tests give the video code: from the end of the zeroed data up to here (the fake setup
    // segment hands out its host objects' offsets from 0xf000 on).
    static constexpr u32 heap_limit = 0xe000;

    void reset() override { start(adapter_kind::vga); }

    // reset() with the fake adapter of the given kind.
    void start(adapter_kind kind) {
        SetupTest::reset();
        install_fake_video(kind);
        setup_heap_next = setup_state::data_end_offset;
        setup_heap_limit = heap_limit;
        setup_block.protocol_header = setup_protocol_header;
    }

    // Heap room for exactly n mode entries after the next even offset.
    static void leave_heap_for_entries(u32 n) {
        setup_heap_next = (setup_heap_next + 1) & ~1u;
        setup_heap_limit = setup_heap_next + 8 * n;
    }

    // The setup-segment offset of a pointer into the heap.
    static u32 heap_offset(const void* p) {
        return u32(static_cast<const u8*>(p) - static_cast<const u8*>(near_pointer(0)));
    }
    // Marks the bytes from the heap limit on, to show that nothing is written there.
    static void mark_behind_heap(u32 n = 64) {
        for (u32 i = 0; i < n; ++i) static_cast<u8*>(near_pointer(setup_heap_limit))[i] = 0xa5;
    }
    static bool behind_heap_untouched(u32 n = 64) {
        for (u32 i = 0; i < n; ++i)
            if (static_cast<u8*>(near_pointer(setup_heap_limit))[i] != 0xa5) return false;
        return true;
    }

    static const video_driver& driver(int index) { return video_drivers[index]; }
    static std::vector<video_mode_entry> modes(int index) {
        const video_driver& d = video_drivers[index];
        return {d.mode_list, d.mode_list + d.mode_count};
    }

    // The INT 10h calls with AH (and AL) as given.
    static size_t video_calls_to(u8 ah, int al = -1) { return bios().calls_to(0x10, ah, al).size(); }
    // Every INT 10h AH=00h mode number, in order.
    static std::vector<int> mode_sets() {
        std::vector<int> out;
        for (const auto& c : bios().calls_to(0x10, 0x00)) out.push_back(c.al);
        return out;
    }

    // Fills the text screen (80 x 25 at 0xb8000) with row letters and column digits.
    static void fill_screen(u32 columns = 80, u32 rows = 25) {
        for (u32 r = 0; r < rows; ++r)
            for (u32 c = 0; c < columns; ++c) {
                const u16 cell = u16(0x1f00 | u8('A' + r % 26));
                real_mode().store(0xb8000 + 2 * (r * columns + c), &cell, 2);
            }
    }
};

inline bool operator==(const video_mode_entry& a, const video_mode_entry& b) {
    return a.mode_id == b.mode_id && a.mode_columns == b.mode_columns && a.mode_rows == b.mode_rows &&
           a.mode_depth == b.mode_depth;
}
inline std::ostream& operator<<(std::ostream& out, const video_mode_entry& e) {
    return out << std::hex << "{0x" << e.mode_id << ", " << std::dec << e.mode_columns << "x" << e.mode_rows << "}";
}
