// Text screen and serial output of the extractor, and the halt that ends every failure; the 64-bit twin of
// setup/console.cpp, with the same bounded wait for the transmitter.
#include "extractor/console.h"

#include "runtime/bytes.h"
#include "extractor/globals.h"
#include "image/text_screen.h"
#include "image/uart_16550.h"
#include "platform/port_io.h"
#include "platform/processor.h"
#include "platform/physical_memory.h"

namespace {

// Status reads per byte before the byte is sent whether or not the UART reported ready.
constexpr u32 transmit_status_reads = 0xffff;

constexpr u8 blank_character = 0x20;

// The adapter's text buffer is a 32 KiB window (B0000h-B7FFFh monochrome, B8000h-BFFFFh colour; IBM VGA
// technical reference, graphics controller Miscellaneous register 06h, memory map select) of 2-byte cells.
constexpr u32 text_buffer_cells = 0x8000 / 2;

// A grid without rows or columns, or one larger than the text buffer, is no screen, whatever the video
// mode says: nothing could be written inside it, or the writes would leave the text buffer.
bool grid_fits(u32 rows, u32 columns) {
    return rows != 0 && columns != 0 && u64(rows) * columns <= text_buffer_cells;
}

void serial_put_byte(u16 base, u8 byte) {
    for (u32 reads = 1; !(port_read8(base + uart_line_status) & line_status_transmit_ready) &&
                        reads < transmit_status_reads;
         ++reads)
        cpu_pause();
    port_write8(base + uart_transmit_holding, byte);
}

void serial_put_string(const char* text) {
    const u32 port = serial_port_global();
    if (port == 0) return;
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') serial_put_byte(u16(port), '\r');
        serial_put_byte(u16(port), u8(*p));
    }
}

// Cursor movement to the start of the next line; the last row scrolls instead of being left.
void start_new_line(u32& x, u32& y) {
    x = 0;
    if (y + 1 >= screen_rows)
        screen_scroll();
    else
        ++y;
}

void screen_put_string(const char* text) {
    screen_description& screen = boot_block_global()->screen;
    const u32 rows = screen_rows;
    const u32 columns = screen_columns;
    if (!grid_fits(rows, columns)) return;

    // A cursor that a loader left outside the grid is pulled to the nearest cell inside it.
    u32 x = screen.cursor_column;
    u32 y = screen.cursor_row;
    if (x >= columns) x = columns - 1;
    if (y >= rows) y = rows - 1;

    volatile u8* cells = physical_bytes(screen_memory);
    for (const char* p = text; *p; ++p) {
        if (*p == '\n') {
            start_new_line(x, y);
            continue;
        }
        cells[2 * (y * columns + x)] = u8(*p);  // character byte only; the attribute stays
        if (++x >= columns) start_new_line(x, y);
    }

    screen.cursor_column = u8(x);
    screen.cursor_row = u8(y);
    const u32 position = y * columns + x;
    const u16 index_port = u16(screen_index_port);
    port_write8(index_port, crt_cursor_location_high);
    port_write8(index_port + 1, u8(position >> 8));
    port_write8(index_port, crt_cursor_location_low);
    port_write8(index_port + 1, u8(position));
}

}  // namespace

void console_put_string(const char* text) {
    serial_put_string(text);
    screen_put_string(text);
}

void screen_scroll() {
    const u32 rows = screen_rows;
    const u32 columns = screen_columns;
    if (!grid_fits(rows, columns)) return;  // no screen, and never a negative count
    const u64 row_bytes = 2 * u64(columns);
    u8* screen = physical_bytes(screen_memory);
    // The destination lies below the source, so the forward copy moves overlapping rows correctly.
    copy_bytes(screen, screen + row_bytes, u64(rows - 1) * row_bytes);
    volatile u8* last_row = screen + u64(rows - 1) * row_bytes;
    for (u32 x = 0; x < columns; ++x) last_row[2 * x] = blank_character;
}

void halt_with_message(const char* message) {
    console_put_string("\n\n");
    console_put_string(message);
    console_put_string("\n\n -- System halted");
    cpu_halt_forever();
}
