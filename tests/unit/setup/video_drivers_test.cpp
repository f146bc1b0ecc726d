// The video drivers: the adapter classes and their fixed lists, the VGA modes and their register
// programming, the VESA listing and its limits, the BIOS scan, and the probing once per class.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "tests/unit/setup/video_fixture.h"

namespace {

using VgaDriver = VideoTest;

TEST_F(VgaDriver, ClassifiesTheAdapterAndChoosesItsList) {
    struct kind_case {
        adapter_kind kind;
        const char* name;
        std::vector<video_mode_entry> modes;
        u8 display_kind;
    };
    const kind_case cases[] = {
        {adapter_kind::cga, "CGA/MDA/HGC", {{0x0f00, 80, 25, 0}}, 0},
        {adapter_kind::ega, "EGA", {{0x0f00, 80, 25, 0}, {0x0f01, 80, 43, 0}}, 0},
        {adapter_kind::vga,
         "VGA",
         {{0x0f00, 80, 25, 0},
          {0x0f01, 80, 50, 0},
          {0x0f02, 80, 43, 0},
          {0x0f03, 80, 28, 0},
          {0x0f05, 80, 30, 0},
          {0x0f06, 80, 34, 0},
          {0x0f07, 80, 60, 0}},
         1},
    };
    for (const kind_case& c : cases) {
        SCOPED_TRACE(c.name);
        start(c.kind);
        video().ega_info = 0x0103;
        const int count = vga_detect_adapter();
        video_drivers[DRIVER_VGA].mode_count = count;
        EXPECT_EQ(count, int(c.modes.size()));
        EXPECT_STREQ(driver(DRIVER_VGA).driver_name, c.name);
        EXPECT_EQ(modes(DRIVER_VGA), c.modes);
        EXPECT_EQ(display_adapter_kind, int(c.kind));
        EXPECT_EQ(setup_block.screen.display_kind, c.display_kind);
        // The returned BX whatever the outcome: without EGA services BL is still 10h.
        EXPECT_EQ(setup_block.screen.ega_info, c.kind == adapter_kind::cga ? 0x0010 : 0x0103);
        EXPECT_EQ(video_calls_to(0x1a, 0x00), c.kind == adapter_kind::cga ? 0u : 1u);
    }
}

TEST_F(VgaDriver, EveryModeStartsFromTheBasicModeAndGetsItsRows) {
    struct mode_case {
        u16 id;
        u16 rows;                      // the entry's rows, forced on the recording
        std::vector<int> sets;         // AH=00h mode numbers
        u8 font;                       // AL of the AH=11h font load, 0 = none
        u32 bios_rows;                 // what the BIOS data area reports afterwards
        u32 display_end;               // the CRT controller's vertical display end
        std::vector<u16> cursor_shape;  // CX of AH=01h
    };
    const mode_case cases[] = {
        {0x0f00, 25, {3}, 0, 25, 399, {}},
        {0x0f01, 50, {3}, 0x12, 50, 399, {0x0607}},
        {0x0f02, 43, {3, 3}, 0x12, 43, 343, {0x0607}},
        {0x0f03, 28, {3}, 0x11, 28, 391, {0x0b0c}},
        {0x0f05, 30, {3}, 0, 25, 479, {}},
        {0x0f06, 34, {3}, 0x11, 34, 475, {0x0b0c}},
        {0x0f07, 60, {3}, 0x12, 60, 479, {0x0607}},
        {0x0f04, 0, {3}, 0, 25, 399, {}},
        {0x0f09, 0, {3}, 0, 25, 399, {}},
    };
    for (const mode_case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << c.id);
        start(adapter_kind::vga);
        bios().calls.clear();
        EXPECT_EQ(vga_apply_mode({c.id, 80, c.rows, 0}), 0);
        EXPECT_EQ(mode_sets(), c.sets);
        EXPECT_EQ(screen_restore_pending, 1);
        EXPECT_EQ(forced_columns, 80);
        EXPECT_EQ(forced_rows, c.rows);
        const auto fonts = bios().calls_to(0x10, 0x11);
        EXPECT_EQ(fonts.size(), c.font ? 1u : 0u);
        if (c.font) {
            EXPECT_EQ(fonts[0].al, c.font);
            EXPECT_EQ(fonts[0].bl, 0);
        }
        EXPECT_EQ(real_mode().memory[0x484] + 1u, c.bios_rows);
        EXPECT_EQ(video().vertical_display_end(), c.display_end);
        std::vector<u16> shapes;
        for (const auto& s : bios().calls_to(0x10, 0x01)) shapes.push_back(s.cx);
        EXPECT_EQ(shapes, c.cursor_shape);
    }
}

TEST_F(VgaDriver, FontRoutinesMakeTheirCallsInOrder) {
    auto calls = [] {
        std::vector<std::pair<u16, u16>> out;  // AX, BX (CX for AH=01h)
        for (const auto& c : bios().calls) out.push_back({c.in.ax, c.in.ah == 0x01 ? c.in.cx : c.in.bx});
        bios().calls.clear();
        return out;
    };
    bios().calls.clear();
    vga_font_8x8();
    EXPECT_EQ(calls(), (std::vector<std::pair<u16, u16>>{{0x1112, 0x00}, {0x1200, 0x20}, {0x1201, 0x34}, {0x0100, 0x0607}}));
    vga_font_8x14();
    EXPECT_EQ(calls(), (std::vector<std::pair<u16, u16>>{{0x1111, 0x00}, {0x1201, 0x34}, {0x0100, 0x0b0c}}));
}

TEST_F(VgaDriver, MonochromeScreenKeepsMode7ButTheDoubleScanModeUsesMode3) {
    video().set_mode(7);
    bios().calls.clear();
    vga_apply_mode({0x0f00, 80, 25, 0});
    EXPECT_EQ(mode_sets(), std::vector<int>{7});
    bios().calls.clear();
    vga_apply_mode({0x0f02, 80, 43, 0});
    EXPECT_EQ(mode_sets(), (std::vector<int>{7, 3}));
    const auto scan_lines = bios().calls_to(0x10, 0x12, 0x01);
    ASSERT_EQ(scan_lines.size(), 2u);  // 350 lines, then cursor emulation off
    EXPECT_EQ(scan_lines[0].bl, 0x30);
    // A BIOS that reports mode 7 with bit 7 set is not taken for mode 7.
    bios().video_mode = 0x87;
    bios().calls.clear();
    vga_apply_mode({0x0f00, 80, 25, 0});
    EXPECT_EQ(mode_sets(), std::vector<int>{3});
}

TEST_F(VgaDriver, The480LineTimingLiftsTheProtectionFirst) {
    machine().accesses.clear();
    vga_apply_mode({0x0f05, 80, 30, 0});
    const std::vector<std::pair<u16, u16>> expected = {
        {0x3d4, 0x0c11}, {0x3d4, 0x0b06}, {0x3d4, 0x3e07}, {0x3d4, 0xea10}, {0x3d4, 0xdf12},
        {0x3d4, 0xe715}, {0x3d4, 0x0416}, {0x3d4, 0x3e07}, {0x3d4, 0xdf12},
    };
    EXPECT_EQ(video().word_writes, expected);
    EXPECT_EQ(video().crtc.registers[0x06], 0x0b);  // only written because the protection was lifted
    EXPECT_EQ(video().crtc.registers[0x10], 0xea);
    EXPECT_EQ(video().misc_output, (0x67 & 0x0d) | 0xe2);
    const auto misc = machine().writes(0x3c2, 0x3c2);
    ASSERT_EQ(misc.size(), 1u);

    // A monochrome setting of the miscellaneous register sends the timing to 0x3b4.
    start(adapter_kind::vga);
    video().set_mode(7);
    vga_apply_mode({0x0f07, 80, 60, 0});
    ASSERT_FALSE(video().word_writes.empty());
    for (const auto& w : video().word_writes) EXPECT_EQ(w.first, 0x3b4);
}

using VesaDriver = VideoTest;

TEST_F(VesaDriver, ListsOnlySupportedTextModesOfVersion1Point2AndLater) {
    struct version_case {
        u16 version;
        bool present;
        int listed;
    };
    for (const version_case c : {version_case{0x0300, true, 2}, {0x0102, true, 2}, {0x0101, true, 0}, {0x0300, false, 0}}) {
        SCOPED_TRACE(testing::Message() << std::hex << c.version << " present " << c.present);
        start(adapter_kind::vga);
        fake_video& v = video();
        v.vbe_version = c.version;
        v.vbe_present = c.present;
        v.vbe_list = {0x0108, 0x0100, 0x0109, 0x0200, 0x0101, 0x010a, 0x0055};
        v.vbe_modes[0x0108] = {0x0f, 80, 60};
        v.vbe_modes[0x0100] = {0x1b, 640, 400};  // graphics
        v.vbe_modes[0x0109] = {0x0e, 132, 25};   // not supported
        v.vbe_modes[0x0200] = {0x0f, 132, 30};   // a number above 0x1ff
        v.vbe_modes[0x0101] = {0x0b, 80, 30};    // no TTY output
        v.vbe_modes[0x0055] = {0x07, 132, 43};
        setup_heap_next = 0x5001;
        const int count = vesa_list_text_modes();
        video_drivers[DRIVER_VESA].mode_count = count;
        EXPECT_EQ(count, c.listed);
        EXPECT_EQ(heap_offset(driver(DRIVER_VESA).mode_list), 0x5002u);  // even
        EXPECT_TRUE(v.controller_info_zeroed);
        if (c.listed) {
            EXPECT_EQ(modes(DRIVER_VESA), (std::vector<video_mode_entry>{{0x0308, 80, 60, 0}, {0x0255, 132, 43, 0}}));
            EXPECT_EQ(setup_heap_next, 0x5002u + 16);
            // 4F01h for each number up to 0x1ff, into a zeroed buffer each time.
            EXPECT_EQ(v.mode_info_zeroed, std::vector<bool>(6, true));
        } else {
            EXPECT_EQ(setup_heap_next, 0x5002u);
        }
    }
}

TEST_F(VesaDriver, TheHeapLimitsTheList) {
    fake_video& v = video();
    for (u16 m = 0x100; m < 0x106; ++m) {
        v.vbe_list.push_back(m);
        v.vbe_modes[m] = {0x0f, u16(80 + m - 0x100), 25};
    }
    leave_heap_for_entries(3);
    mark_behind_heap();
    const int count = vesa_list_text_modes();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(setup_heap_next, setup_heap_limit);
    EXPECT_EQ(v.mode_info_zeroed.size(), 3u);  // the fourth number is not even asked about
    EXPECT_TRUE(behind_heap_untouched());

    // Seven bytes left: nothing more.
    start(adapter_kind::vga);
    video().vbe_list = {0x100};
    video().vbe_modes[0x100] = {0x0f, 80, 25};
    leave_heap_for_entries(1);
    --setup_heap_limit;
    EXPECT_EQ(vesa_list_text_modes(), 0);
}

TEST_F(VesaDriver, AListWithoutTerminatorEndsAtItsSegmentsEnd) {
    fake_video& v = video();
    v.vbe_list_segment = 0xc000;
    v.vbe_list_offset = 0xfffa;  // three words fit: 0xfffa, 0xfffc, 0xfffe
    v.vbe_list = {0x0100, 0x0101, 0x0102};
    v.vbe_list_terminated = false;
    for (u16 m = 0x100; m < 0x106; ++m) v.vbe_modes[m] = {0x0f, 80, u16(25 + m - 0x100)};
    // What lies behind the segment (and at its start, where a wrapped offset would read) are modes too.
    const u16 more[] = {0x0103, 0x0104};
    real_mode().store(0xd0000, more, sizeof more);
    real_mode().store(0xc0000, more, sizeof more);
    const u64 reads = real_mode().memory_reads;
    EXPECT_EQ(vesa_list_text_modes(), 3);
    EXPECT_EQ(real_mode().memory_reads - reads, 6u);  // three words, byte by byte
    EXPECT_EQ(v.mode_info_zeroed.size(), 3u);

    // An odd offset at the very end: no word starts inside the segment's last byte.
    start(adapter_kind::vga);
    video().vbe_list_offset = 0xffff;
    video().vbe_list = {0x0100};
    video().vbe_list_terminated = false;
    video().vbe_modes[0x100] = {0x0f, 80, 25};
    EXPECT_EQ(vesa_list_text_modes(), 0);
}

TEST_F(VesaDriver, ApplyAsksTheFirmwareAndForcesTheEntrysSize) {
    fake_video& v = video();
    v.vbe_modes[0x55] = {0x07, 132, 43};
    v.vbe_modes[0x56] = {0x1f, 640, 480};  // graphics
    EXPECT_EQ(vesa_apply_mode({0x0255, 132, 43, 0}), 0);
    EXPECT_EQ(v.vbe_current, 0x55);
    EXPECT_EQ(forced_columns, 132);
    EXPECT_EQ(forced_rows, 43);
    EXPECT_EQ(screen_restore_pending, 1);
    const auto set = bios().calls_to(0x10, 0x4f, 0x02);
    ASSERT_EQ(set.size(), 1u);
    EXPECT_EQ(set[0].bx, 0x55);

    // An extra id (no size): nothing forced, so the recording reads the BIOS data area.
    forced_columns = forced_rows = 7;
    EXPECT_EQ(vesa_apply_mode({0x0255, 0, 0, 0}), 0);
    EXPECT_EQ(forced_columns, 0);
    EXPECT_EQ(forced_rows, 0);

    screen_restore_pending = 0;
    EXPECT_EQ(vesa_apply_mode({0x0256, 0, 0, 0}), -1);  // not a text mode
    EXPECT_EQ(vesa_apply_mode({0x0257, 0, 0, 0}), -1);  // unknown to 4F01h
    v.vbe_set_fails = true;
    EXPECT_EQ(vesa_apply_mode({0x0255, 0, 0, 0}), -1);  // 4F02h fails
    EXPECT_EQ(screen_restore_pending, 0);
    EXPECT_EQ(bios().calls_to(0x10, 0x4f, 0x02).size(), 3u);
}

using BiosDriver = VideoTest;

TEST_F(BiosDriver, TryModeFallsBackToTheRecordedMode) {
    setup_block.screen.video_mode = 3;
    video().modes[0x54] = {132, 43, false, 0};
    EXPECT_EQ(bios_try_mode(0x54), 0);
    EXPECT_EQ(mode_sets(), std::vector<int>{0x54});
    EXPECT_EQ(screen_restore_pending, 1);

    // A number the BIOS does not take: it stays in 0x54, so the recorded mode is set again.
    bios().calls.clear();
    EXPECT_EQ(bios_try_mode(0x60), -1);
    EXPECT_EQ(mode_sets(), (std::vector<int>{0x60, 3}));
    // Staying in the recorded mode needs no second switch.
    bios().calls.clear();
    EXPECT_EQ(bios_try_mode(0x61), -1);
    EXPECT_EQ(mode_sets(), std::vector<int>{0x61});

    // The BIOS driver sets an extra id's mode and forces nothing.
    forced_columns = 100;
    forced_rows = 37;
    bios().calls.clear();
    EXPECT_EQ(bios_apply_mode({0x0103, 0, 0, 0}), 0);
    EXPECT_EQ(mode_sets(), std::vector<int>{3});
    EXPECT_EQ(forced_columns, 100);
    EXPECT_EQ(forced_rows, 37);
}

TEST_F(BiosDriver, ScanKeepsTheTextModesItFinds) {
    fake_video& v = video();
    v.modes[0x54] = {132, 43, false, 0};
    v.modes[0x55] = {132, 25, false, 0};
    v.modes[0x6a] = {100, 37, true, 0};    // graphics
    v.modes[0x70] = {90, 30, false, 0x50};  // the cursor register reads non-zero
    v.modes[0x71] = {90, 31, false, 0, 0x0d, -1};  // graphics by the attribute controller only
    v.modes[0x72] = {90, 32, false, 0, -1, 0x0f};  // graphics by the graphics controller only
    v.modes[0x7f] = {80, 34, false, 0};
    setup_block.screen.video_mode = 3;
    display_adapter_kind = 2;
    setup_heap_next = 0x5003;
    bios().calls.clear();
    const int count = bios_scan_modes();
    EXPECT_EQ(count, 3);
    EXPECT_EQ(heap_offset(driver(DRIVER_BIOS).mode_list), 0x5004u);
    video_drivers[DRIVER_BIOS].mode_count = count;
    EXPECT_EQ(modes(DRIVER_BIOS),
              (std::vector<video_mode_entry>{{0x0154, 132, 43, 0}, {0x0155, 132, 25, 0}, {0x017f, 80, 34, 0}}));
    // Every candidate 0x14-0x7f once; one the BIOS does not take leaves it where it was, and from any
    // mode but the recorded one the recorded mode is set again. At the end the recorded mode once more.
    std::vector<int> tried;
    int now = 3;
    for (int m = 0x14; m <= 0x7f; ++m) {
        tried.push_back(m);
        if (v.modes.count(u8(m))) {
            now = m;
        } else if (now != 3) {
            tried.push_back(3);
            now = 3;
        }
    }
    tried.push_back(3);
    EXPECT_EQ(mode_sets(), tried);
    EXPECT_EQ(bios().video_mode, 3);
    EXPECT_EQ(screen_restore_pending, 1);
}

TEST_F(BiosDriver, ScanSkipsListedIdsStopsAtTheHeapAndNeedsEga) {
    fake_video& v = video();
    v.modes[0x20] = {80, 30, false, 0};
    v.modes[0x21] = {80, 31, false, 0};
    v.modes[0x22] = {80, 32, false, 0};
    setup_block.screen.video_mode = 3;
    display_adapter_kind = 1;
    // An id another list holds is not tried.
    const video_mode_entry listed[] = {{0x0120, 80, 30, 0}};
    video_drivers[DRIVER_VESA].mode_list = listed;
    video_drivers[DRIVER_VESA].mode_count = 1;
    leave_heap_for_entries(1);
    mark_behind_heap();
    EXPECT_EQ(bios_scan_modes(), 1);
    EXPECT_TRUE(behind_heap_untouched());
    const video_mode_entry& found = driver(DRIVER_BIOS).mode_list[0];
    EXPECT_EQ(found, (video_mode_entry{0x0121, 80, 31, 0}));
    const std::vector<int> sets = mode_sets();
    EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x20), 0);
    EXPECT_EQ(std::count(sets.begin(), sets.end(), 0x22), 0);  // the heap was full
    EXPECT_EQ(sets.back(), 3);

    // No EGA or VGA: no scan, no list.
    start(adapter_kind::cga);
    display_adapter_kind = 0;
    bios().calls.clear();
    EXPECT_EQ(bios_scan_modes(), 0);
    EXPECT_EQ(driver(DRIVER_BIOS).mode_list, nullptr);
    EXPECT_TRUE(mode_sets().empty());
}

TEST_F(BiosDriver, ScanReadsTheControllersWithoutResettingTheFlipFlop) {
    video().modes[0x30] = {80, 25, false, 0};
    setup_block.screen.video_mode = 3;
    display_adapter_kind = 2;
    machine().accesses.clear();
    bios_scan_modes();
    const auto& all = machine().accesses;
    const std::vector<port_access> expected = {
        {true, 0x3c0, 0x10}, {false, 0x3c1, 0x0c}, {true, 0x3ce, 0x06}, {false, 0x3cf, 0x0e},
        {true, 0x3d4, 0x0f}, {false, 0x3d5, 0x00},
    };
    // The mode-0x30 check, and no input status read anywhere.
    EXPECT_NE(std::search(all.begin(), all.end(), expected.begin(), expected.end()), all.end());
    for (const auto& a : all) EXPECT_NE(a.port, 0x3da);
}

using Probe = VideoTest;

TEST_F(Probe, EachClassOnce) {
    video().vbe_list = {0x100};
    video().vbe_modes[0x100] = {0x0f, 80, 25};
    probe_video_drivers(PROBE_AT_START);
    EXPECT_EQ(driver(DRIVER_VGA).mode_count, 7);
    EXPECT_EQ(driver(DRIVER_VESA).mode_count, 1);
    EXPECT_EQ(driver(DRIVER_BIOS).mode_count, 0);
    EXPECT_EQ(driver(DRIVER_BIOS).mode_list, nullptr);
    probe_video_drivers(PROBE_AT_START);
    EXPECT_EQ(video_calls_to(0x12, 0x00), 1u);
    EXPECT_EQ(video_calls_to(0x4f, 0x00), 1u);

    setup_block.screen.video_mode = 3;
    probe_video_drivers(PROBE_ON_REQUEST);
    probe_video_drivers(PROBE_ON_REQUEST);
    EXPECT_NE(driver(DRIVER_BIOS).mode_list, nullptr);
    EXPECT_EQ(mode_sets().size(), 108u + 1);  // one scan: every candidate, then mode 3
    EXPECT_TRUE(mode_listed(0x0f07));
    EXPECT_TRUE(mode_listed(0x0300));
    EXPECT_FALSE(mode_listed(0x0f04));
}

TEST_F(Probe, CrtcPortFollowsTheMiscellaneousRegister) {
    video().misc_output = 0x67;
    EXPECT_EQ(crtc_base_port(), 0x3d4);
    video().misc_output = 0x66;
    EXPECT_EQ(crtc_base_port(), 0x3b4);
}

}  // namespace
