// Parser of the kt.* words of the kernel command line: whitespace-separated, NAME=VALUE, numbers in
// decimal or with 0x in hex. Other words belong to other readers of the command line and are skipped.
#include "testkernel/options.h"

#include "testkernel/report.h"
#include "testkernel/sentinel.h"

namespace {

// Cuts the command line at whitespace, takes the words that begin with kt. and splits them at the
// first '=' into a name and a value. One chain of comparisons stores the values it knows in the
// caller's expectations; other names pass on to the EFI, BIOS and video parsers in that order. The
// pieces are views into the caller's bytes, not zero-terminated, so comparisons are bounded by
// length. A word that fails prints a failing line and parsing goes on with the next.
struct text {
    const u8* bytes;
    u64 length;

    bool equals(const char* literal) const {
        u64 i = 0;
        for (; literal[i]; ++i)
            if (i >= length || bytes[i] != static_cast<u8>(literal[i])) return false;
        return i == length;
    }
    bool starts_with(const char* literal) const {
        for (u64 i = 0; literal[i]; ++i)
            if (i >= length || bytes[i] != static_cast<u8>(literal[i])) return false;
        return true;
    }
    // An offset past the end yields an empty text instead of a length that wraps below zero; a
    // word without '=' relies on this.
    text from(u64 offset) const {
        return offset >= length ? text{bytes + length, 0} : text{bytes + offset, length - offset};
    }
};

bool is_space(u8 c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The 99 fails the range test for non-digits just as a digit too large for the base does: 'a'
// gives 10 in base 16 but -1 in base 10.
int digit_value(u8 c, int base) {
    int v = 99;
    if (c >= '0' && c <= '9')
        v = c - '0';
    else if (c >= 'a' && c <= 'f')
        v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
        v = c - 'A' + 10;
    return v < base ? v : -1;
}

// A whole text as an unsigned number; false on an empty text, a stray character or overflow.
bool parse_number(text t, u64& out) {
    int base = 10;
    if (t.starts_with("0x") || t.starts_with("0X")) {
        base = 16;
        t = t.from(2);
    }
    if (t.length == 0) return false;
    u64 value = 0;
    for (u64 i = 0; i < t.length; ++i) {
        const int d = digit_value(t.bytes[i], base);
        if (d < 0) return false;
        // Tests before multiplying, since the product could wrap. In decimal, 1844674407370955161
        // may still take a 5, which gives 2^64 - 1, but not a 6.
        if (value > (~0ull - static_cast<u64>(d)) / static_cast<u64>(base)) return false;
        value = value * static_cast<u64>(base) + static_cast<u64>(d);
    }
    out = value;
    return true;
}

// START-END: a non-empty range of whole sentinel words.
bool parse_range(text t, u64& start, u64& end) {
    for (u64 i = 0; i < t.length; ++i) {
        if (t.bytes[i] != '-') continue;
        // A second '-' falls into the end text and is refused there as a stray character. OR-ing
        // the ends tests both at once: 0x1000-0x1004 leaves remainder 4.
        return parse_number(text{t.bytes, i}, start) && parse_number(t.from(i + 1), end) && start < end &&
               (start | end) % sentinel_alignment == 0;
    }
    return false;
}

bool parse_dimensions(text t, u32& columns, u32& rows) {
    for (u64 i = 0; i < t.length; ++i) {
        if (t.bytes[i] != 'x') continue;
        u64 c, r;
        // The first 'x' splits, so 0x0 reads as zero by zero and not as a hex prefix; columns can
        // therefore only be decimal.
        if (!parse_number(text{t.bytes, i}, c) || !parse_number(t.from(i + 1), r) || c > 255 || r > 255)
            return false;
        columns = static_cast<u32>(c);
        rows = static_cast<u32>(r);
        return true;
    }
    return false;
}

void report_option(text word, const char* problem) {
    begin_line();
    put_string("option ");
    put_quoted(word.bytes, word.length);
    put_verdict(false);
    put_char(' ');
    put_string(problem);
    end_line();
}

// One kt. word; false when its value does not parse. Sets known = false for a name it does not know.
bool apply_option(text name, text value, bool has_value, kt_expectations& e, bool& known) {
    known = true;
    u64 n = 0;
    if (name.equals("exit")) {
        if (!value.equals("halt") && !value.equals("exit")) return false;
        e.halt_at_end = value.equals("halt");
        return true;
    }
    if (!has_value) return false;
    // The flag takes the parse result, so a malformed repeat of the word withdraws an earlier good
    // value.
    if (name.equals("block")) return e.has_block = parse_number(value, e.block);
    if (name.equals("output")) return e.has_output = parse_number(value, e.output);
    if (name.equals("screen")) return e.has_screen = parse_dimensions(value, e.screen_columns, e.screen_rows);
    if (name.equals("initrd_size")) return e.has_initrd_size = parse_number(value, e.initrd_size);
    if (name.equals("initrd_crc32")) {
        // Checked in 64 bits before narrowing: 0x100000000 would otherwise be stored as 0.
        if (!parse_number(value, n) || n > 0xffffffffu) return false;
        e.initrd_crc32 = static_cast<u32>(n);
        return e.has_initrd_crc32 = true;
    }
    if (name.equals("memory_ranges")) return e.has_memory_ranges = parse_number(value, e.memory_ranges_min);
    if (name.equals("firmware")) {
        if (!value.equals("EL64") && !value.equals("EL32")) return false;
        for (int i = 0; i < 4; ++i) e.firmware[i] = value.bytes[i];
        return e.has_firmware = true;
    }
    if (name.equals("raw_copy_cleaned")) {
        if (!parse_number(value, e.raw_copy_cleaned) || e.raw_copy_cleaned > 1) return false;
        return e.has_raw_copy_cleaned = true;
    }
    if (name.equals("sentinel")) return e.has_sentinel = parse_range(value, e.sentinel_start, e.sentinel_end);
    if (name.equals("interrupts")) {
        if (!value.equals("on") && !value.equals("off")) return false;
        e.interrupts_on = value.equals("on");
        return e.has_interrupts = true;
    }
    // 17 characters of prefix and one digit, which base 8 limits to 0-7.
    if (name.starts_with("startup_flags_bit") && name.length == 18) {
        const int bit = digit_value(name.bytes[17], 8);
        if (bit < 0 || !parse_number(value, n) || n > 1) return false;
        e.flag_mask = static_cast<u8>(e.flag_mask | (1u << bit));
        // Clears the bit before setting it, so the last word for a bit wins: bit3=1 then bit3=0
        // leaves mask 0x08 and values 0.
        e.flag_values = static_cast<u8>((e.flag_values & ~(1u << bit)) | (n << bit));
        return true;
    }
    const bool efi = apply_efi_option(name.bytes, name.length, value.bytes, value.length, has_value, e.efi, known);
    if (known) return efi;
    const bool bios = apply_bios_option(name.bytes, name.length, value.bytes, value.length, has_value, e.bios, known);
    if (known) return bios;
    return apply_video_option(name.bytes, name.length, value.bytes, value.length, has_value, e.video, known);
}

}  // namespace

bool parse_kt_number(const u8* bytes, u64 length, u64& out) { return parse_number(text{bytes, length}, out); }

// Nothing here resets e, so fields without a word keep what the caller put there.
void parse_expectations(const u8* command_line, u64 length, kt_expectations& e) {
    u64 i = 0;
    while (i < length) {
        while (i < length && is_space(command_line[i])) ++i;
        const u64 start = i;
        while (i < length && !is_space(command_line[i])) ++i;
        const text word{command_line + start, i - start};
        if (word.length == 0 || !word.starts_with("kt.")) continue;
        u64 equals = 3;
        while (equals < word.length && word.bytes[equals] != '=') ++equals;
        const bool has_value = equals < word.length;
        bool known = false;
        const bool ok =
            apply_option(text{word.bytes + 3, equals - 3}, word.from(equals + 1), has_value, e, known);
        // Tested first because an unknown name also makes ok false.
        if (!known)
            report_option(word, "unknown");
        else if (!ok)
            report_option(word, "malformed");
    }
}
