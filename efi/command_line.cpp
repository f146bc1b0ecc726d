// The load options as UTF-8 (RFC 3629, from UTF-16 as in RFC 2781) and the "efi=" switches.
#include "efi/command_line.h"

#include "efi/firmware_call.h"
#include "efi/memory.h"
#include "runtime/bytes.h"

// Turns the image's UTF-16 load options into a UTF-8 string and picks the read size from its
// "efi=" values. The conversion finds the end of the text, adds up an upper bound of its UTF-8
// size, allocates that much plus a NUL, and encodes into it. The encoder does not check for room,
// so the estimate must never fall below what it writes. The option scan works on the finished
// string and leaves its result in this variable.
u64 file_read_step = file_read_step_chunked;

namespace {

constexpr u16 line_feed = 0x000a;
constexpr u16 high_surrogate_first = 0xd800;
constexpr u16 low_surrogate_first = 0xdc00;
constexpr u16 surrogate_last = 0xdfff;
constexpr u32 replacement_character = 0xfffd;

// Built from single bytes, so units may start at an odd address: bytes 0x41, 0x00 give 0x0041.
u16 unit_at(const u8* units, u64 i) { return static_cast<u16>(units[2 * i] | units[2 * i + 1] << 8); }

bool is_surrogate(u16 u) { return u >= high_surrogate_first && u <= surrogate_last; }
bool is_high_surrogate(u16 u) { return u >= high_surrogate_first && u < low_surrogate_first; }
bool is_low_surrogate(u16 u) { return u >= low_surrogate_first && u <= surrogate_last; }

// Writes one to four bytes and returns the position after them; 0x20ac becomes e2 82 ac. Surrogate
// values are not checked here, so the caller must replace them first.
u8* put_code_point(u8* out, u32 cp) {
    if (cp < 0x80) {
        *out++ = static_cast<u8>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<u8>(0xc0 | cp >> 6);
        *out++ = static_cast<u8>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out++ = static_cast<u8>(0xe0 | cp >> 12);
        *out++ = static_cast<u8>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<u8>(0x80 | (cp & 0x3f));
    } else {
        *out++ = static_cast<u8>(0xf0 | cp >> 18);
        *out++ = static_cast<u8>(0x80 | ((cp >> 12) & 0x3f));
        *out++ = static_cast<u8>(0x80 | ((cp >> 6) & 0x3f));
        *out++ = static_cast<u8>(0x80 | (cp & 0x3f));
    }
    return out;
}

}  // namespace

u64 efi_load_options_text_units(const u8* units, u64 count) {
    u64 n = 0;
    while (n < count && unit_at(units, n) != 0 && unit_at(units, n) != line_feed) ++n;
    return n;
}

u64 efi_utf8_estimate(const u8* units, u64 count) {
    u64 bytes = 0;
    for (u64 i = 0; i < count; ++i) {
        const u16 u = unit_at(units, i);
        // Never too small: a surrogate pair counts 6 and encodes to 4 bytes, while a lone
        // surrogate counts 3, the size of U+FFFD.
        bytes += u < 0x80 ? 1 : u < 0x800 ? 2 : 3;
    }
    return bytes;
}

u64 efi_encode_utf8(const u8* units, u64 count, u8* out) {
    u8* const start = out;
    for (u64 i = 0; i < count; ++i) {
        const u16 u = unit_at(units, i);
        u32 cp = u;
        // The i + 1 < count test comes first, so a high surrogate in the last unit does not cause
        // a read past the text.
        if (is_high_surrogate(u) && i + 1 < count && is_low_surrogate(unit_at(units, i + 1))) {
            // Each half carries ten bits: 0xd83d, 0xde00 gives 0x10000 + 0xf400 + 0x200 = 0x1f600.
            cp = 0x10000 + ((u & 0x3ffu) << 10) + (unit_at(units, i + 1) & 0x3ffu);
            ++i;
        } else if (is_surrogate(u)) {
            cp = replacement_character;
        }
        out = put_code_point(out, cp);
    }
    return static_cast<u64>(out - start);
}

u64 efi_command_line_to_utf8(u64 loaded_image, s32* length) {
    const u64 options = efi_member(loaded_image, efi_table::loaded_image_load_options);
    // The size is a 32-bit field on both firmware widths, so it is not read as a natural word,
    // which would take in four more bytes on 64-bit firmware.
    const u32 options_size = efi_load<u32>(efi_member_address(loaded_image, efi_table::loaded_image_load_options_size));
    const u8* units = options == 0 ? nullptr : physical<u8>(options);
    const u64 text_units = units == nullptr ? 0 : efi_load_options_text_units(units, options_size / 2);

    // Without load options text_units is 0, units is never read, and the result is an empty string
    // in an allocation of its own, not a failure.
    const u64 estimate = efi_utf8_estimate(units, text_units);
    if (!efi_command_line_size_fits(estimate)) return 0;
    u64 address = 0;
    if (efi_failed(efi_alloc_first_fit(estimate + 1, 0, &address))) return 0;

    u8* out = physical<u8>(address);
    const u64 written = efi_encode_utf8(units, text_units, out);
    out[written] = 0;
    *length = static_cast<s32>(estimate + 1);
    return address;
}

efi_status efi_apply_efi_option(const char* command_line) {
    const char* option = string_find(command_line, "efi=");
    if (option == nullptr) return efi_success;
    // The values run to the end of the command line; only a comma ends one.
    for (const char* value = option + 4;;) {
        // Seven characters are compared, so "nochunk quiet" matches too: "efi=debug,nochunk quiet"
        // is tested at "debug" and then at "nochunk".
        if (string_compare_bounded(value, "nochunk", 7) == 0) file_read_step = file_read_step_whole;
        const char* comma = string_find(value, ",");
        if (comma == nullptr) break;
        value = comma + 1;
    }
    return efi_success;
}
