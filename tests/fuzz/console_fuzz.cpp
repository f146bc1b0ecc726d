// Fuzz target: the console over any screen description a loader can hand over, on the fake machine, against a
// model terminal: the cells of the grid, every other byte of the legacy video memory untouched, the block's
// and the hardware's cursor, and the serial copy.
//
// Input: video_mode, text_rows, text_columns, cursor_column, cursor_row, flags (bit 0: a serial console;
// bit 1: one more screen_scroll at the end), then the strings, separated by NUL bytes.
#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include "extractor/console.h"
#include "extractor/globals.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/support/extractor_state.h"

namespace {

constexpr u64 text_buffer_bytes = 0x8000;  // the adapter's 32 KiB text window
constexpr u32 text_buffer_cells = text_buffer_bytes / 2;
constexpr u16 com1 = 0x3f8;

// The text screen as the model sees it: rows x columns cells of character and attribute bytes.
struct model_screen {
    u8* cells;
    u32 rows, columns;
    u32 x, y;

    u8& character(u32 row, u32 column) { return cells[2 * (u64(row) * columns + column)]; }

    void scroll() {
        const u64 row_bytes = 2 * u64(columns);
        std::vector<u8> moved(cells + row_bytes, cells + row_bytes * rows);
        std::copy(moved.begin(), moved.end(), cells);
        for (u32 column = 0; column < columns; ++column) character(rows - 1, column) = ' ';
    }
    void new_line() {
        x = 0;
        if (y + 1 >= rows)
            scroll();
        else
            ++y;
    }
    void put(const std::string& text) {
        for (char c : text) {
            if (c == '\n') {
                new_line();
                continue;
            }
            character(y, x) = u8(c);
            if (++x >= columns) new_line();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    reset_machine();
    extractor_state::reset_globals();
    boot_parameter_block block{};
    block.screen.video_mode = in.byte();
    block.screen.text_rows = in.byte();
    block.screen.text_columns = in.byte();
    block.screen.cursor_column = in.byte();
    block.screen.cursor_row = in.byte();
    const u8 flags = in.byte();
    std::vector<std::string> strings(1);
    for (char c : in.rest()) {
        if (c == 0)
            strings.emplace_back();
        else
            strings.back().push_back(c);
    }

    // The screen globals as decompress_kernel sets them from the block.
    boot_block = &block;
    const bool monochrome = block.screen.video_mode == 7;
    screen_memory = monochrome ? 0xb0000 : 0xb8000;
    screen_index_port = monochrome ? 0x3b4 : 0x3d4;
    screen_rows = block.screen.text_rows;
    screen_columns = block.screen.text_columns;
    if (flags & 1) serial_base_port = com1;

    // The text window holds a pattern, so that scrolls and stray writes show; the rest of the legacy video
    // memory keeps the fake's fill.
    u8* window = machine().text_buffer(screen_memory);
    for (u64 i = 0; i < text_buffer_bytes; ++i) window[i] = u8(i * 37 + (i >> 8) + 11);
    std::vector<u8> expected = machine().legacy_video;

    const u32 rows = screen_rows, columns = screen_columns;
    const bool screen = rows != 0 && columns != 0 && rows * columns <= text_buffer_cells;
    model_screen model{expected.data() + (screen_memory - legacy_video_base), rows, columns,
                       std::min<u32>(block.screen.cursor_column, columns ? columns - 1 : 0),
                       std::min<u32>(block.screen.cursor_row, rows ? rows - 1 : 0)};
    const u8 cursor_column = block.screen.cursor_column, cursor_row = block.screen.cursor_row;
    std::string line;
    std::vector<port_access> cursor_writes;
    const u16 index = u16(screen_index_port);
    for (const std::string& s : strings) {
        console_put_string(s.c_str());
        for (char c : s) {
            if (c == '\n') line += '\r';
            line += c;
        }
        if (!screen) continue;
        model.put(s);
        const u32 position = model.y * columns + model.x;
        for (auto [port, value] : {std::pair{index, u8(14)}, std::pair{u16(index + 1), u8(position >> 8)},
                                   std::pair{index, u8(15)}, std::pair{u16(index + 1), u8(position)}})
            cursor_writes.push_back({true, port, value});
    }
    if (flags & 2) {
        screen_scroll();
        if (screen) model.scroll();
    }

    const std::string what = "mode " + std::to_string(block.screen.video_mode) + ", " + std::to_string(rows) + " x " +
                             std::to_string(columns);
    const std::vector<u8>& video = machine().legacy_video;
    if (video != expected) {
        const u64 first = u64(std::mismatch(video.begin(), video.end(), expected.begin()).first - video.begin());
        FUZZ_CHECK(false, what + ": legacy video byte at " + std::to_string(legacy_video_base + first));
    }
    if (screen) {
        FUZZ_CHECK(block.screen.cursor_column == model.x && block.screen.cursor_row == model.y, what + ": cursor");
    } else {
        FUZZ_CHECK(block.screen.cursor_column == cursor_column && block.screen.cursor_row == cursor_row,
                   what + ": no screen, and the cursor moved");
    }
    FUZZ_CHECK(machine().writes(index, u16(index + 1)) == cursor_writes, what + ": hardware cursor");
    for (const port_access& a : machine().accesses) {
        const bool uart = a.port >= com1 && a.port < com1 + 8;
        const bool crt = a.port == index || a.port == index + 1;
        FUZZ_CHECK(uart || (screen && crt), what + ": access to port " + std::to_string(a.port));
    }
    FUZZ_CHECK(machine().uart(com1).transmitted == (flags & 1 ? line : std::string()), what + ": serial copy");
    boot_block = nullptr;
    return 0;
}
