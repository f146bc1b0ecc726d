// Checks of the text screen that the real-mode setup chose, and its rows as text for the harness.
#include "testkernel/video_checks.h"

#include "image/text_screen.h"
#include "testkernel/cpu.h"
#include "testkernel/options.h"
#include "testkernel/report.h"

namespace {

constexpr u8 monochrome_text_mode = 7;
// The text window at 0xb8000 (or 0xb0000) holds 32 KiB.
constexpr u64 text_window_bytes = 0x8000;

bool same(const u8* text, u64 length, const char* literal) {
    u64 i = 0;
    for (; literal[i]; ++i)
        if (i >= length || text[i] != static_cast<u8>(literal[i])) return false;
    return i == length;
}

void check_number(const char* name, u64 observed, u64 expected, bool hex = false) {
    begin_line();
    put_string(name);
    put_char(' ');
    hex ? put_hex(observed, 4) : put_decimal(observed);
    put_verdict(observed == expected);
    if (observed != expected) {
        put_string(" expected ");
        hex ? put_hex(expected, 4) : put_decimal(expected);
    }
    end_line();
}

// VGA miscellaneous output register, read port: bit 0 selects the colour CRT controller addresses. CRT
// controller registers 12h (vertical display end, bits 0-7) and 07h (overflow: bit 1 = bit 8, bit 6 =
// bit 9) (IBM VGA technical reference).
constexpr u16 vga_misc_output_read = 0x3cc;
constexpr u8 crtc_overflow = 0x07;
constexpr u8 crtc_vertical_display_end = 0x12;

u8 crtc_register(u8 index) {
    const u16 port = port_in8(vga_misc_output_read) & 1 ? crt_index_color : crt_index_monochrome;
    port_out8(port, index);
    return port_in8(static_cast<u16>(port + 1));
}

u64 vertical_display_end() {
    const u8 overflow = crtc_register(crtc_overflow);
    return crtc_register(crtc_vertical_display_end) | u64{(overflow >> 1) & 1u} << 8 | u64{(overflow >> 6) & 1u} << 9;
}

// The characters of each row, trailing blanks left out, as far as the text window reaches.
void print_text(const screen_description& s) {
    u64 address = s.video_mode == monochrome_text_mode ? text_buffer_monochrome : text_buffer_color;
    asm("" : "+r"(address));  // low memory, identity-mapped: not a null-pointer offset
    const volatile u8* cells = reinterpret_cast<const volatile u8*>(address);
    for (u64 row = 0; row < s.text_rows && (row + 1) * s.text_columns * 2 <= text_window_bytes; ++row) {
        u8 line[256];
        u64 length = 0;
        for (u64 column = 0; column < s.text_columns; ++column) {
            line[column] = cells[2 * (row * s.text_columns + column)];
            if (line[column] != ' ' && line[column] != 0) length = column + 1;
        }
        begin_line();
        put_string("text_row ");
        put_decimal(row);
        put_char(' ');
        put_quoted(line, length);
        end_line();
    }
}

}  // namespace

bool apply_video_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                        kt_video_expectations& e, bool& known) {
    known = true;
    auto is = [&](const char* option) { return same(name, name_length, option); };
    if (is("text")) return e.print_text = has_value && same(value, value_length, "print");
    if (!(is("video_mode") || is("video_request") || is("character_height") || is("display_end"))) {
        known = false;
        return false;
    }
    if (!has_value) return false;
    if (is("video_mode")) return e.has_video_mode = parse_kt_number(value, value_length, e.video_mode);
    if (is("video_request")) return e.has_video_request = parse_kt_number(value, value_length, e.video_request);
    if (is("display_end")) return e.has_display_end = parse_kt_number(value, value_length, e.display_end);
    return e.has_character_height = parse_kt_number(value, value_length, e.character_height);
}

void check_video(const boot_parameter_block& b, const kt_video_expectations& e) {
    if (e.has_video_mode) check_number("video_mode", b.screen.video_mode, e.video_mode);
    if (e.has_video_request) check_number("video_request", b.protocol_header.video_mode_request, e.video_request, true);
    if (e.has_character_height) check_number("character_height", b.screen.character_height, e.character_height);
    if (e.has_display_end) check_number("display_end", vertical_display_end(), e.display_end);
    if (e.print_text) print_text(b.screen);
}
