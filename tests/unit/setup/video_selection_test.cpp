// Video mode selection: how each kind of request resolves and what ends in the block, the vertical display
// end of bit 15, the undefined-mode loop through the menu, and the screen's save and restore with its
// clipping, padding and cursor.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/setup/video_fixture.h"

namespace {

const std::string first_prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";

class Selection : public VideoTest {
protected:
    void reset() override { start(adapter_kind::vga); }

    void start(adapter_kind kind) {
        VideoTest::start(kind);
        fill_screen();
        bios().cursor_column = 10;
        bios().cursor_row = 5;
    }

    static void request(u16 value) { setup_block.protocol_header.video_mode_request = value; }
    static u16 request_written() { return setup_block.protocol_header.video_mode_request; }
    static u32 undefined_messages() {
        const std::string& t = bios().teletype;
        u32 n = 0;
        for (size_t at = t.find("Undefined video mode number: "); at != std::string::npos;
             at = t.find("Undefined video mode number: ", at + 1))
            ++n;
        return n;
    }
};

TEST_F(Selection, RequestsResolveToOneDriver) {
    struct request_case {
        const char* what;
        adapter_kind kind;
        u16 request;
        std::string typed;  // at the menu, when it comes
        u16 written;        // video_mode_request afterwards
        std::vector<int> sets;
        std::string message;  // the undefined-number lines, in order
        u8 rows;
        u8 columns;
    };
    const request_case cases[] = {
        {"default text: mode id 0x0f00", adapter_kind::vga, 0xffff, "", 0xffff, {3}, "", 25, 80},
        {"keep the current mode", adapter_kind::vga, 0x0f04, "", 0x0f04, {}, "", 25, 80},
        {"small font on VGA", adapter_kind::vga, 0xfffe, "", 0xfffe, {3}, "", 50, 80},
        {"small font on EGA", adapter_kind::ega, 0xfffe, "", 0xfffe, {3}, "", 43, 80},
        {"small font without EGA services", adapter_kind::cga, 0xfffe, " ", 0x0f04, {},
         "Undefined video mode number: fffe\r\n", 25, 80},
        {"bit 15 on the keep value is no keep value", adapter_kind::vga, 0x8f04, " ", 0x0f04, {},
         "Undefined video mode number: 8f04\r\n", 25, 80},
        {"position 1", adapter_kind::vga, 1, "", 1, {3}, "", 50, 80},
        {"position 6", adapter_kind::vga, 6, "", 6, {3}, "", 60, 80},
        {"resolution code 80x25", adapter_kind::vga, 0x1950, "", 0x1950, {3}, "", 25, 80},
        {"resolution code 80x34", adapter_kind::vga, 0x2250, "", 0x2250, {3}, "", 34, 80},
        {"BIOS mode 1 by its extra id", adapter_kind::vga, 0x0101, "", 0x0101, {1}, "", 25, 40},
        {"beyond the BIOS range", adapter_kind::vga, 0x0180, " ", 0x0f04, {},
         "Undefined video mode number: 180\r\n", 25, 80},
        {"menu, then a typed position", adapter_kind::vga, 0xfffd, "\r2\r", 2, {3, 3}, "", 43, 80},
        {"menu value 0xfffd is not the menu", adapter_kind::vga, 0xfffd, "\rfffd\r ", 0x0f04, {},
         "Undefined video mode number: fffd\r\n", 25, 80},
        {"twice undefined", adapter_kind::vga, 0x0f08, "\r0f09\r ", 0x0f04, {},
         "Undefined video mode number: f08\r\nUndefined video mode number: f09\r\n", 25, 80},
    };
    for (const request_case& c : cases) {
        SCOPED_TRACE(c.what);
        start(c.kind);
        request(c.request);
        video().type(c.typed);
        bios().calls.clear();
        choose_video_mode();
        EXPECT_EQ(request_written(), c.written);
        EXPECT_EQ(mode_sets(), c.sets);
        std::string messages;
        const std::string& t = bios().teletype;
        for (size_t at = t.find("Undefined"); at != std::string::npos; at = t.find("Undefined", at + 1))
            messages += t.substr(at, t.find("\r\n", at) + 2 - at);
        EXPECT_EQ(messages, c.message);
        u32 prompts = 0;
        for (size_t at = t.find(first_prompt); at != std::string::npos; at = t.find(first_prompt, at + 1)) ++prompts;
        EXPECT_EQ(prompts, undefined_messages() + (c.request == 0xfffd ? 1 : 0));
        EXPECT_EQ(setup_block.screen.text_rows, c.rows);
        EXPECT_EQ(setup_block.screen.text_columns, c.columns);
        EXPECT_TRUE(video().typed.empty() && video().buffer.empty());
    }
}

TEST_F(Selection, KeepingTheModeTouchesNothingButMayFindMoreRows) {
    real_mode().memory[0x484] = 49;  // the BIOS left 50 rows
    request(0x0f04);
    bios().calls.clear();
    machine().accesses.clear();
    record_video_state();
    EXPECT_EQ(setup_block.screen.text_rows, 25);  // before the adapter is known
    choose_video_mode();
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    EXPECT_EQ(screen_restore_pending, 0);
    EXPECT_TRUE(mode_sets().empty());
    EXPECT_TRUE(bios().calls_to(0x10, 0x02).empty());  // no cursor set: nothing restored
    EXPECT_TRUE(machine().writes().empty());
    EXPECT_EQ(video().screen_row(24), std::string(80, 'Y'));
}

TEST_F(Selection, VerticalDisplayEndForBit15) {
    request(0x8f01);
    machine().accesses.clear();
    choose_video_mode();
    EXPECT_EQ(request_written(), 0x8f01);
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    // 8 x 50 - 1 = 399: register 12h = 8Fh, 07h bit 1 set and bit 6 clear; 11h unprotected.
    EXPECT_EQ(video().crtc.registers[0x12], 0x8f);
    EXPECT_EQ(video().crtc.registers[0x07] & 0x42, 0x02);
    EXPECT_EQ(video().crtc.registers[0x11] & 0x80, 0);
    const std::vector<std::pair<u16, u16>> words = {{0x3d4, 0x0e11}, {0x3d4, 0x8f12}, {0x3d4, 0x1f07}};
    EXPECT_EQ(video().word_writes, words);

    // 0x8f06 on 480 lines with the 8x14 font: 14 x 34 - 1 = 475 (0x1db).
    reset();
    request(0x8f06);
    choose_video_mode();
    EXPECT_EQ(video().vertical_display_end(), 475u);

    // Rows from the BIOS data area when nothing is forced (a BIOS mode): 16 x 25 - 1, bit 9 clear.
    reset();
    request(0x8103);
    choose_video_mode();
    EXPECT_EQ(forced_rows, 0);
    EXPECT_EQ(video().vertical_display_end(), 399u);
    EXPECT_EQ(video().word_writes.back(), (std::pair<u16, u16>{0x3d4, 0x1f07}));

    // A failing apply leaves the registers alone.
    reset();
    request(0x8255);
    video().type(" ");
    choose_video_mode();
    EXPECT_TRUE(video().word_writes.empty());
}

TEST_F(Selection, VesaRangeReachesTheFirmwareForAnUnlistedMode) {
    video().vbe_modes[0x55] = {0x07, 132, 43};  // offered, but not in the firmware's list
    request(0x0255);
    choose_video_mode();
    EXPECT_EQ(request_written(), 0x0255);
    EXPECT_EQ(video().vbe_current, 0x55);
    EXPECT_EQ(setup_block.screen.text_columns, 132);  // from the BIOS data area: nothing forced
    EXPECT_EQ(setup_block.screen.text_rows, 43);
    EXPECT_EQ(driver(DRIVER_VESA).mode_count, 0);
}

TEST_F(Selection, FirstMatchInTableOrderWins) {
    // A VESA mode listed with the same resolution code as a VGA mode does not win over it.
    video().vbe_list = {0x0108};
    video().vbe_modes[0x0108] = {0x0f, 80, 50};
    request(0x3250);
    choose_video_mode();
    EXPECT_EQ(video().vbe_current, -1);
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    // Its position (7, after the seven VGA modes) and its id reach it.
    for (u16 value : {u16(7), u16(0x0308)}) {
        reset();
        video().vbe_list = {0x0108};
        video().vbe_modes[0x0108] = {0x0f, 80, 50};
        request(value);
        choose_video_mode();
        EXPECT_EQ(video().vbe_current, 0x0108);
        EXPECT_EQ(request_written(), value);
    }
}

TEST_F(Selection, PositionsCountListedEntriesOnly) {
    // VESA entries with no columns or no rows take no position: position 8 is the third VESA entry.
    video().vbe_list = {0x0101, 0x0102, 0x0103, 0x0104};
    video().vbe_modes[0x0101] = {0x0f, 0, 25};
    video().vbe_modes[0x0102] = {0x0f, 100, 30};
    video().vbe_modes[0x0103] = {0x0f, 100, 0};
    video().vbe_modes[0x0104] = {0x0f, 100, 40};
    request(8);
    choose_video_mode();
    EXPECT_EQ(video().vbe_current, 0x0104);
    EXPECT_EQ(setup_block.screen.text_rows, 40);
}

TEST_F(Selection, ScreenComesBackClippedOrPadded) {
    // 80x25 into 80x50: rows 0-24 come back, rows 25-49 are blank.
    request(0x0f01);
    choose_video_mode();
    for (u32 r = 0; r < 25; ++r) EXPECT_EQ(video().screen_row(r), std::string(80, char('A' + r))) << r;
    for (u32 r = 25; r < 50; ++r) EXPECT_EQ(video().screen_row(r), std::string(80, ' ')) << r;
    EXPECT_EQ(video().cell(0), 0x1f41);
    EXPECT_EQ(video().cell(25 * 80), 0x0720);

    // 80x25 into 40x25: each row keeps its first 40 cells; the cursor column 79 becomes 39.
    reset();
    bios().cursor_column = 79;
    bios().cursor_row = 24;
    request(0x0101);
    choose_video_mode();
    for (u32 r = 0; r < 25; ++r) EXPECT_EQ(video().screen_row(r, 40), std::string(40, char('A' + r))) << r;
    EXPECT_EQ(setup_block.screen.cursor_column, 39);
    EXPECT_EQ(setup_block.screen.cursor_row, 24);  // row 24 fits 25 rows
    const auto cursor = bios().calls_to(0x10, 0x02);
    ASSERT_EQ(cursor.size(), 1u);
    EXPECT_EQ(cursor[0].dx, 24 << 8 | 39);
    EXPECT_EQ(cursor[0].bh, 0);

    // 40x25 into 80x25: the rest of each row is padded with blanks.
    reset();
    video().set_mode(1);
    fill_screen(40, 25);
    request(0xffff);
    choose_video_mode();
    for (u32 r = 0; r < 25; ++r)
        EXPECT_EQ(video().screen_row(r), std::string(40, char('A' + r)) + std::string(40, ' ')) << r;
}

TEST_F(Selection, CursorRowBeyondTheNewScreenIsClamped) {
    real_mode().memory[0x484] = 49;
    display_adapter_kind = 2;  // as if classified: the first recording sees 50 rows
    bios().cursor_row = 45;
    request(0xffff);
    choose_video_mode();
    EXPECT_EQ(saved_screen.saved_rows, 50);
    EXPECT_EQ(setup_block.screen.cursor_row, 24);
    EXPECT_EQ(setup_block.screen.cursor_column, 10);
}

TEST_F(Selection, SaveNeedsTheCellsAndAMarginOfHeap) {
    struct heap_case {
        s32 room;  // from the end of the zeroed data
        bool saved;
    };
    const s32 cells = 2 * 80 * 25;
    for (const heap_case c : {heap_case{cells + 512, true}, {cells + 511, false}, {0, false}, {-1, false}}) {
        SCOPED_TRACE(c.room);
        reset();
        setup_heap_limit = u32(s32(setup_state::data_end_offset) + c.room);
        setup_heap_next = 0x1234;  // restarted by the selection
        mark_behind_heap();
        request(0x0f01);
        choose_video_mode();
        EXPECT_EQ(saved_screen.saved_cells != nullptr, c.saved);
        if (c.saved) {
            EXPECT_EQ(heap_offset(saved_screen.saved_cells), setup_state::data_end_offset);
            EXPECT_EQ(video().screen_row(3), std::string(80, 'D'));
        } else {
            EXPECT_EQ(video().screen_row(3), std::string(80, ' '));  // as the mode switch left it
        }
        EXPECT_EQ(driver(DRIVER_VGA).mode_count, 7);  // the static list needs no heap
        EXPECT_EQ(setup_block.screen.text_rows, 50);
        if (c.room > 0) {
            EXPECT_TRUE(behind_heap_untouched());
        }
    }
}

TEST_F(Selection, VesaListFollowsTheSavedCells) {
    video().vbe_list = {0x0108};
    video().vbe_modes[0x0108] = {0x0f, 80, 60};
    setup_heap_next = 0;
    request(0x0f04);
    choose_video_mode();
    EXPECT_EQ(heap_offset(saved_screen.saved_cells), setup_state::data_end_offset);
    EXPECT_EQ(heap_offset(driver(DRIVER_VESA).mode_list), setup_state::data_end_offset + 4000);
    EXPECT_EQ(setup_heap_next, setup_state::data_end_offset + 4000 + 8);
}

TEST_F(Selection, RestoreStaysInsideTheTextWindow) {
    // A VESA text mode of 200 x 100 cells is more than the 32 KiB window holds.
    video().vbe_list = {0x0120};
    video().vbe_modes[0x0120] = {0x0f, 200, 100};
    const u8 beyond[4] = {0x5a, 0x5a, 0x5a, 0x5a};
    real_mode().store(0xc0000, beyond, sizeof beyond);
    request(0x0320);
    choose_video_mode();
    EXPECT_EQ(setup_block.screen.text_columns, 200);
    EXPECT_EQ(setup_block.screen.text_rows, 100);
    EXPECT_EQ(real_mode().memory[0xc0000], 0x5a);
    EXPECT_EQ(real_mode().memory[0xc0003], 0x5a);
    EXPECT_EQ(video().cell(0x3fff), 0x0720);                         // the window's last cell
    EXPECT_EQ(video().screen_row(24, 200).substr(0, 80), std::string(80, 'Y'));
    EXPECT_EQ(video().screen_row(24, 200).substr(80), std::string(120, ' '));

    // A BIOS mode whose data area reports no columns: nothing to restore, no division.
    reset();
    video().modes[0x50] = {0, 25, false, 0};
    request(0x0150);
    choose_video_mode();
    EXPECT_EQ(setup_block.screen.text_columns, 0);
    EXPECT_EQ(bios().calls_to(0x10, 0x02).size(), 1u);
}

}  // namespace
