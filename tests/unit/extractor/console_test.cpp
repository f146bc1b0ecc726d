// The extractor's console: serial framing and pacing, text-screen writes, scrolling, cursors, the halt frame.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "extractor/console.h"
#include "extractor/globals.h"
#include "tests/fakes/fake_platform.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

using namespace extractor_test;

constexpr u8 untouched = 0xcc;  // the fake's text memory before anything writes it

class Console : public ExtractorWithBlock {
protected:
    // A text screen as decompress_kernel describes it from the block.
    void text_screen(u8 mode, u8 rows, u8 columns, u8 cursor_column = 0, u8 cursor_row = 0) {
        // The same description goes into the block and into the globals: the console keeps its
        // cursor in the block, while cell(), row_text() and crt_writes() read the globals. Call
        // this before any of them.
        block.screen.video_mode = mode;
        block.screen.text_rows = rows;
        block.screen.text_columns = columns;
        block.screen.cursor_column = cursor_column;
        block.screen.cursor_row = cursor_row;
        screen_memory = mode == 7 ? 0xb0000 : 0xb8000;
        screen_index_port = mode == 7 ? 0x3b4 : 0x3d4;
        screen_rows = rows;
        screen_columns = columns;
    }

    // A cell is two bytes, character first and attribute second. With 80 columns, row 3, column 5
    // is cell 245, so 490 bytes past screen_memory.
    u8* cell(u32 row, u32 column) { return machine().text_buffer(screen_memory) + 2 * (row * screen_columns + column); }

    std::string row_text(u32 row) {
        std::string s;
        for (u32 x = 0; x < screen_columns; ++x) s.push_back(char(*cell(row, x)));
        return s;
    }

    std::vector<port_access> crt_writes() const {
        return machine().writes(u16(screen_index_port), u16(screen_index_port + 1));
    }

    // The four writes that move the hardware cursor to pos: register 14 high byte, register 15 low byte.
    std::vector<port_access> cursor_writes(u32 pos) const {
        // For pos 960 (0x3c0) the values are 14, 3, 15, 0xc0. Order counts: the index write
        // selects the register that the next data write fills.
        const u16 index = u16(screen_index_port);
        return {{true, index, 14}, {true, u16(index + 1), u8(pos >> 8)},
                {true, index, 15}, {true, u16(index + 1), u8(pos)}};
    }

    // Indices of legacy video bytes that differ from the fake's fill, outside [first, first + bytes).
    std::vector<u64> changed_outside(u64 first, u64 bytes) const {
        // Passing (0, 0) excludes nothing, since no address is below 0 and all are at or above it,
        // so every changed byte is reported. Callers use that to assert that no text memory
        // changed.
        std::vector<u64> changed;
        const auto& video = machine().legacy_video;
        for (u64 i = 0; i < video.size(); ++i) {
            const u64 address = legacy_video_base + i;
            if ((address < first || address >= first + bytes) && video[i] != untouched) changed.push_back(address);
        }
        return changed;
    }
};

TEST_F(Console, SerialSendsACarriageReturnBeforeEveryLineFeedOnly) {
    struct serial_case {
        std::string text;
        std::string line;
    } cases[] = {
        {"a\nb", "a\r\nb"},
        {"\n\n", "\r\n\r\n"},
        {"x\r\n", "x\r\r\n"},  // an existing CR gets no special treatment
        {"plain", "plain"},
        {"", ""},
    };
    for (const auto& c : cases) {
        reset();
        serial_base_port = com1;
        console_put_string(c.text.c_str());
        EXPECT_EQ(serial(), c.line) << "text '" << c.text << "'";
        EXPECT_TRUE(machine().writes(0x3b4, 0x3d5).empty()) << "no screen, no CRT access";
        EXPECT_TRUE(changed_outside(0, 0).empty());
    }
}

TEST_F(Console, WithoutASerialPortAndAScreenNothingIsTouched) {
    console_put_string("early console in decompress_kernel\n");
    EXPECT_TRUE(machine().accesses.empty());
    EXPECT_TRUE(changed_outside(0, 0).empty());
    // The text ends in a line feed, so code that tracked a cursor without a screen would have
    // changed these.
    EXPECT_EQ(block.screen.cursor_column, 0);
    EXPECT_EQ(block.screen.cursor_row, 0);
}

TEST_F(Console, EachSerialByteWaitsForTheTransmitterAtMostFfffStatusReads) {
    struct pacing_case {
        int busy_reads;  // reads that report busy before ready; negative: never ready
        u32 status_reads;
        // A pause falls between two status reads and not after the last, so n reads give n - 1
        // pauses. With 0xfffe busy reads the UART is ready exactly on the last permitted read,
        // number 0xffff; one that is never ready gives the same counts.
        u32 pauses;
    } cases[] = {{0, 1, 0}, {3, 4, 3}, {0xfffe, 0xffff, 0xfffe}, {-1, 0xffff, 0xfffe}};
    for (const auto& c : cases) {
        reset();
        serial_base_port = com1;
        machine().uart(com1).busy_reads = c.busy_reads;
        console_put_string("k");
        EXPECT_EQ(machine().uart(com1).lsr_reads, c.status_reads) << "busy " << c.busy_reads;
        EXPECT_EQ(machine().pauses, c.pauses) << "busy " << c.busy_reads;
        EXPECT_EQ(serial(), "k") << "the byte goes out whether or not the UART reported ready";
    }
}

TEST_F(Console, TheSerialCopyIsCompleteBeforeTheFirstCharacterReachesTheScreen) {
    serial_base_port = com1;
    text_screen(3, 25, 80);
    console_put_string("ab\n");
    const auto& accesses = machine().accesses;
    // last_uart is overwritten at each UART access, while first_crt is set just once, its start
    // value meaning not found yet. The log holds port accesses, so the first access to the index
    // port stands for the screen's side of the order.
    size_t last_uart = 0, first_crt = accesses.size();
    for (size_t i = 0; i < accesses.size(); ++i) {
        if (accesses[i].port >= com1 && accesses[i].port < com1 + 8) last_uart = i;
        if (accesses[i].port == 0x3d4 && first_crt == accesses.size()) first_crt = i;
    }
    EXPECT_LT(last_uart, first_crt);
    EXPECT_EQ(serial(), "ab\r\n");
}

TEST_F(Console, CharactersGoToTheCursorCellsWithTheirAttributesKept) {
    text_screen(3, 25, 80, 5, 3);
    console_put_string("hi\r");
    EXPECT_EQ(*cell(3, 5), 'h');
    EXPECT_EQ(*cell(3, 6), 'i');
    EXPECT_EQ(*cell(3, 7), '\r') << "a carriage return is stored like any other byte";
    for (u32 x = 5; x < 8; ++x) EXPECT_EQ(*(cell(3, x) + 1), untouched) << "attribute of column " << x;
    EXPECT_EQ(block.screen.cursor_column, 8);
    EXPECT_EQ(block.screen.cursor_row, 3);
    // One group of four writes for three characters: the cursor is programmed once after the
    // string, not after each character.
    EXPECT_EQ(crt_writes(), cursor_writes(3 * 80 + 8));
    EXPECT_TRUE(changed_outside(0xb8000 + 2 * (3 * 80 + 5), 6).empty());
}

TEST_F(Console, MonochromeModeUsesB0000AndPorts3b4And3b5) {
    text_screen(7, 25, 80, 0, 20);
    console_put_string("x");
    EXPECT_EQ(*machine().text_buffer(0xb0000 + 2 * 20 * 80), 'x');
    EXPECT_TRUE(changed_outside(0xb0000 + 2 * 20 * 80, 1).empty()) << "nothing at 0xb8000";
    const u32 pos = 20 * 80 + 1;  // 0x641: a high byte that is not 0
    // Without a port range writes() returns all port writes, so this also proves that the colour
    // pair 0x3d4 and 0x3d5 stays unused.
    EXPECT_EQ(machine().writes(), cursor_writes(pos));
    EXPECT_EQ(machine().mono_crt.registers[14], pos >> 8);
    EXPECT_EQ(machine().mono_crt.registers[15], pos & 0xff);
}

TEST_F(Console, AnEmptyStringStillWritesTheCursorBackAndReprogramsIt) {
    serial_base_port = com1;
    text_screen(3, 25, 80, 17, 9);
    console_put_string("");
    EXPECT_EQ(serial(), "");
    EXPECT_EQ(block.screen.cursor_column, 17);
    EXPECT_EQ(block.screen.cursor_row, 9);
    EXPECT_EQ(crt_writes(), cursor_writes(9 * 80 + 17));
    EXPECT_TRUE(changed_outside(0, 0).empty());
}

TEST_F(Console, AStringThatFillsTheRestOfARowAndThenALineFeedLeavesAnEmptyRow) {
    text_screen(3, 25, 80, 0, 10);
    // The 80th x already moves the cursor to row 11, column 0; the wrap is not held back until
    // another character comes. The line feed then moves on to row 12, so row 11 stays untouched.
    console_put_string((std::string(80, 'x') + "\n").c_str());
    EXPECT_EQ(row_text(10), std::string(80, 'x'));
    EXPECT_EQ(row_text(11), std::string(80, char(untouched)));
    EXPECT_EQ(block.screen.cursor_column, 0);
    EXPECT_EQ(block.screen.cursor_row, 12);
    EXPECT_EQ(crt_writes(), cursor_writes(12 * 80));
}

// A 4 x 5 screen whose rows hold 'a'.. 'd' with attributes 0x10.. 0x13.
class SmallScreen : public Console {
protected:
    void reset() override {
        // The base reset comes first so that it cannot undo the screen set up here, and
        // text_screen() must run before cell(), which depends on screen_columns.
        Console::reset();
        text_screen(3, 4, 5);
        for (u32 y = 0; y < 4; ++y)
            for (u32 x = 0; x < 5; ++x) {
                cell(y, x)[0] = u8('a' + y);
                cell(y, x)[1] = u8(0x10 + y);
            }
    }
    void expect_scrolled_once() {
        for (u32 y = 0; y < 3; ++y)
            for (u32 x = 0; x < 5; ++x) {
                // After one scroll row y holds what row y + 1 had, so the attributes read 0x11,
                // 0x12, 0x13. The last row is blanked in its characters only and still has 0x13,
                // which leaves rows 2 and 3 with equal attributes.
                EXPECT_EQ(cell(y, x)[1], 0x11 + y) << "row " << y << " attributes move with their characters";
            }
        for (u32 x = 0; x < 5; ++x) EXPECT_EQ(cell(3, x)[1], 0x13) << "the last row keeps its attributes";
        EXPECT_TRUE(changed_outside(0xb8000, 4 * 5 * 2).empty());
    }
};

TEST_F(SmallScreen, ALineFeedOnTheLastRowScrollsAndKeepsTheCursorRow) {
    block.screen.cursor_column = 2;
    block.screen.cursor_row = 3;
    console_put_string("\n");
    EXPECT_EQ(row_text(0), "bbbbb");
    EXPECT_EQ(row_text(1), "ccccc");
    EXPECT_EQ(row_text(2), "ddddd");
    EXPECT_EQ(row_text(3), "     ");
    expect_scrolled_once();
    EXPECT_EQ(block.screen.cursor_column, 0);
    EXPECT_EQ(block.screen.cursor_row, 3);
    EXPECT_EQ(crt_writes(), cursor_writes(3 * 5));
}

TEST_F(SmallScreen, FillingTheLastCellOfTheLastRowScrolls) {
    block.screen.cursor_column = 3;
    block.screen.cursor_row = 3;
    // X goes to column 3 and Y to column 4, the last cell. That scrolls at once, taking dddXY up
    // to row 2, and Z starts the blanked row at column 0.
    console_put_string("XYZ");
    EXPECT_EQ(row_text(2), "dddXY");
    EXPECT_EQ(row_text(3), "Z    ");
    expect_scrolled_once();
    EXPECT_EQ(block.screen.cursor_column, 1);
    EXPECT_EQ(block.screen.cursor_row, 3);
}

TEST_F(Console, TheHaltFramePrintsExactlyItsBytesAndHalts) {
    serial_base_port = com1;
    text_screen(3, 25, 80);
    // halted is thrown in place of stopping the machine, so the state left by a function that
    // would not return can be checked.
    EXPECT_THROW(halt_with_message("Kernel is not a valid ELF file"), halted);
    EXPECT_EQ(machine().halts, 1u);
    EXPECT_EQ(serial(), "\r\n\r\nKernel is not a valid ELF file\r\n\r\n -- System halted");
    const std::string blank_row(80, char(untouched));
    // The frame's two leading line feeds take the cursor from row 0 to row 2; the rows passed over
    // are not blanked and keep the fill.
    EXPECT_EQ(row_text(0), blank_row);
    EXPECT_EQ(row_text(1), blank_row);
    EXPECT_EQ(row_text(2), "Kernel is not a valid ELF file" + std::string(50, char(untouched)));
    EXPECT_EQ(row_text(3), blank_row);
    EXPECT_EQ(row_text(4), " -- System halted" + std::string(63, char(untouched)));
    EXPECT_EQ(block.screen.cursor_column, 17);
    EXPECT_EQ(block.screen.cursor_row, 4);
    EXPECT_TRUE(changed_outside(0xb8000 + 2 * 2 * 80, 3 * 2 * 80).empty());
}

// Descriptions a loader may hand over that have no grid to write into: no screen at all.
TEST_F(Console, ADescriptionWithoutRowsOrColumnsIsNoScreen) {
    struct gridless_case {
        u8 mode, rows, columns;
    } cases[] = {{0, 0, 0}, {3, 0, 80}, {3, 25, 0}, {3, 0, 0}, {7, 0, 0}, {0, 0, 80}, {0x12, 0, 0}};
    for (const auto& c : cases) {
        reset();
        text_screen(c.mode, c.rows, c.columns, 4, 2);
        console_put_string("text\nthat would scroll\n\n\n");
        // The scroll is also called directly, since it must refuse such a grid by itself and not
        // rely on console_put_string().
        screen_scroll();
        const std::string what = "mode " + std::to_string(c.mode) + " rows " + std::to_string(c.rows) +
                                 " columns " + std::to_string(c.columns);
        EXPECT_TRUE(changed_outside(0, 0).empty()) << what;
        EXPECT_TRUE(machine().accesses.empty()) << what;
        EXPECT_EQ(block.screen.cursor_column, 4) << what;
        EXPECT_EQ(block.screen.cursor_row, 2) << what;
    }
}

// The adapter's text buffer holds 16,384 cells (32 KiB) from 0xb8000, or from 0xb0000 in mode 7: a larger grid
// is no screen, while one that fills the buffer exactly is written and scrolled inside it.
TEST_F(Console, AGridLargerThanTheTextBufferIsNoScreen) {
    // 0x8000 bytes are 128 * 128 cells of two bytes, the exact fit below; 129 * 128 needs 0x8100
    // and is refused. The limit is on the product: 64 * 255 is 16,320 cells and fits despite its
    // wide rows.
    constexpr u64 text_buffer_bytes = 0x8000;
    struct grid_case {
        u8 mode, rows, columns;
        bool screen;
    } cases[] = {
        {3, 200, 250, false}, {7, 110, 160, false}, {3, 255, 255, false}, {3, 129, 128, false},
        {3, 128, 128, true},  {7, 128, 128, true},  {3, 64, 255, true},   {7, 255, 64, true},
    };
    for (const auto& c : cases) {
        reset();
        text_screen(c.mode, c.rows, c.columns, 0, u8(c.rows - 1));
        const std::string what = "mode " + std::to_string(c.mode) + ", " + std::to_string(c.rows) + " x " +
                                 std::to_string(c.columns);
        // On the last row: every line feed scrolls the whole grid.
        console_put_string((std::string(c.columns, 'x') + "\n\nend").c_str());
        // Filling the row scrolled once and each line feed once more, so "end" landed on the blank
        // last row. This direct scroll lifts it to rows - 2, while the cursor stays in the last
        // row at column 3.
        screen_scroll();
        if (c.screen) {
            EXPECT_TRUE(changed_outside(screen_memory, text_buffer_bytes).empty()) << what;
            EXPECT_EQ(row_text(c.rows - 2).substr(0, 3), "end") << what;
            EXPECT_EQ(block.screen.cursor_row, c.rows - 1) << what;
            EXPECT_EQ(block.screen.cursor_column, 3) << what;
        } else {
            EXPECT_TRUE(changed_outside(0, 0).empty()) << what << ": nothing written anywhere";
            EXPECT_TRUE(machine().accesses.empty()) << what << ": the cursor is not programmed";
            EXPECT_EQ(block.screen.cursor_row, c.rows - 1) << what;
            EXPECT_EQ(block.screen.cursor_column, 0) << what;
        }
    }
}

// A cursor at or beyond the grid is pulled to the nearest cell inside it; nothing lands outside the grid.
TEST_F(Console, ACursorOutsideTheGridIsClampedIntoIt) {
    struct clamp_case {
        u8 rows, columns, cursor_column, cursor_row;
        u32 first_row, first_column;  // where 'a' lands
        u8 final_column, final_row;   // cursor after "ab"
    } cases[] = {
        {25, 80, 80, 0, 0, 79, 1, 1},      // 'b' wraps to the next row
        {25, 80, 0, 25, 24, 0, 2, 24},
        {25, 80, 255, 255, 24, 79, 1, 24},  // 'a' in the last cell, then a scroll
        {1, 1, 9, 9, 0, 0, 0, 0},          // one cell: every character scrolls
    };
    for (const auto& c : cases) {
        reset();
        // In the first case column 80 becomes 79: 'a' fills the end of row 0, 'b' starts row 1 and
        // the cursor ends at 1,1. In the one-cell grid both characters scroll away and the cursor
        // is back at 0,0.
        text_screen(3, c.rows, c.columns, c.cursor_column, c.cursor_row);
        console_put_string("ab");
        const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.columns) + " cursor " +
                                 std::to_string(c.cursor_column) + "," + std::to_string(c.cursor_row);
        EXPECT_EQ(block.screen.cursor_column, c.final_column) << what;
        EXPECT_EQ(block.screen.cursor_row, c.final_row) << what;
        EXPECT_EQ(crt_writes(), cursor_writes(u32(c.final_row) * c.columns + c.final_column)) << what;
        EXPECT_TRUE(changed_outside(0xb8000, u64(c.rows) * c.columns * 2).empty()) << what;
        // With one row the scroll blanks the only cell, so there is no place left to look for 'a'.
        if (c.rows > 1) {
            // Where no scroll happened, 'a' is still in its cell; after a scroll it moved up one row.
            const bool scrolled = c.final_row == c.first_row && c.first_column == u32(c.columns - 1);
            EXPECT_EQ(*cell(scrolled ? c.first_row - 1 : c.first_row, c.first_column), 'a') << what;
        }
    }
}

TEST_F(Console, LongTextInATinyGridWithAWildCursorStaysInsideTheGrid) {
    // Column 200 and row 100 clamp to the last cell, column 3 of row 2, so the first character
    // already scrolls.
    text_screen(3, 3, 4, 200, 100);
    console_put_string("abcdefghij\n\n\nklmnopqrstuvwxyz\n0123456789");
    EXPECT_TRUE(changed_outside(0xb8000, 3 * 4 * 2).empty());
    EXPECT_LT(block.screen.cursor_column, 4);
    EXPECT_LT(block.screen.cursor_row, 3);
    for (u32 y = 0; y < 3; ++y)
        for (u32 x = 0; x < 4; ++x) EXPECT_EQ(cell(y, x)[1], untouched) << "attribute bytes are never written";
}

}  // namespace
