// Checks of the block fields that only the BIOS can fill (memory map and sizes, keyboard flags, system
// configuration, performance state) and of the setup's own command line and stack, after a boot through
// the real-mode setup.
#include "testkernel/bios_checks.h"

#include "testkernel/options.h"
#include "testkernel/report.h"
#include "testkernel/sentinel.h"

namespace {

// The BIOS data area's keyboard shift-state byte, which INT 16h AH=02h returns (0040:0017).
constexpr u64 bda_keyboard_flags = 0x417;
// The BIOS segment, where INT 15h AH=C0h finds the system configuration table.
constexpr u64 bios_segment_start = 0xf0000;
constexpr u64 bios_segment_end = 0x100000;

// Low physical memory, identity-mapped; the address goes through a register so that the compiler does not
// take the constant for a null-pointer offset.
const u8* physical(u64 address) {
    asm("" : "+r"(address));
    return reinterpret_cast<const u8*>(address);
}

void begin_fact(const char* name) {
    begin_line();
    put_string(name);
    put_char(' ');
}

void check_number(const char* name, u64 observed, bool has_expectation, u64 expected) {
    begin_fact(name);
    put_decimal(observed);
    if (has_expectation) {
        put_verdict(observed == expected);
        if (observed != expected) {
            put_string(" expected ");
            put_decimal(expected);
        }
    }
    end_line();
}

// "KT: e820 I BASE LENGTH TYPE" for each range, then the E801 and AH=88h sizes.
void print_memory(const boot_parameter_block& b) {
    for (u32 i = 0; i < b.memory_range_count && i < memory_range_capacity; ++i) {
        const memory_range_entry& r = b.memory_ranges[i];
        begin_fact("e820");
        put_decimal(i);
        put_char(' ');
        put_memory_range(r.base_address, r.range_length, r.range_type);
        end_line();
    }
    check_number("memory_kib_above_1m", b.memory_kib_above_1m, false, 0);
    check_number("memory_88h", b.screen.memory_kib_above_1m_88h, false, 0);
}

bool equal_bytes(const u8* a, const u8* b, u64 n) {
    for (u64 i = 0; i < n; ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// The table's first min(length word, 16) bytes, the rest zero, and those bytes found in the BIOS segment.
void check_system_configuration(const boot_parameter_block& b) {
    const u8* copy = b.system_configuration;
    const u64 length = copy[0] | u64{copy[1]} << 8;
    const u64 copied = length < sizeof b.system_configuration ? length : sizeof b.system_configuration;
    begin_fact("system_configuration");
    for (u64 i = 0; i < sizeof b.system_configuration; ++i) {
        put_hex(copy[i], 2);
        if (i + 1 < sizeof b.system_configuration) put_char(',');
    }
    bool rest_zero = true;
    for (u64 i = copied; i < sizeof b.system_configuration; ++i) rest_zero = rest_zero && copy[i] == 0;
    bool in_rom = false;
    for (u64 at = bios_segment_start; copied >= 2 && !in_rom && at + copied <= bios_segment_end; ++at)
        in_rom = equal_bytes(physical(at), copy, copied);
    put_verdict(copied >= 2 && rest_zero && in_rom);
    if (copied < 2)
        put_string(" no table");
    else if (!rest_zero)
        put_string(" bytes beyond the length word's count are not zero");
    else if (!in_rom)
        put_string(" not a copy of a table in the BIOS segment");
    end_line();
}

void check_performance_state(const boot_parameter_block& b, const kt_bios_expectations& e) {
    begin_fact("performance_state");
    bool ok = true;
    for (int i = 0; i < 4; ++i) {
        put_hex(b.performance_state_info[i], 8);
        if (i < 3) put_char(',');
        ok = ok && b.performance_state_info[i] == e.performance_state[i];
    }
    put_verdict(ok);
    if (!ok) {
        put_string(" expected ");
        for (int i = 0; i < 4; ++i) {
            put_hex(e.performance_state[i], 8);
            if (i < 3) put_char(',');
        }
    }
    end_line();
}

// The end of the highest 4-byte word in the probe that no longer holds the loader's sentinel fill: the
// top of the stack that the setup used there (0 when nothing changed).
u64 highest_written(u64 start, u64 end) {
    for (u64 at = end; at > start; at -= 4) {
        const u64 word = at - 4;
        const u64 expected = sentinel_word(word & ~(sentinel_alignment - 1));
        const u32 half = static_cast<u32>(word % sentinel_alignment ? expected >> 32 : expected);
        if (*reinterpret_cast<const volatile u32*>(word) != half) return at;
    }
    return 0;
}

void check_stack(const kt_bios_expectations& e) {
    const u64 top = highest_written(e.stack_probe_start, e.stack_probe_end);
    begin_fact("stack_top");
    put_address(top);
    if (e.has_stack_top) {
        put_verdict(top == e.stack_top);
        if (top != e.stack_top) {
            put_string(" expected ");
            put_address(e.stack_top);
        }
    }
    end_line();
}

bool same(const u8* text, u64 length, const char* literal) {
    u64 i = 0;
    for (; literal[i]; ++i)
        if (i >= length || text[i] != static_cast<u8>(literal[i])) return false;
    return i == length;
}

// Numbers separated by one character: "A,B,C,D" or "START-END"; false unless exactly count of them.
bool parse_numbers(const u8* text, u64 length, char separator, u64* out, int count) {
    u64 start = 0;
    int n = 0;
    for (u64 i = 0; i <= length; ++i) {
        if (i < length && text[i] != static_cast<u8>(separator)) continue;
        if (n == count || !parse_kt_number(text + start, i - start, out[n])) return false;
        ++n;
        start = i + 1;
    }
    return n == count;
}

bool parse_four(const u8* text, u64 length, u32 (&out)[4]) {
    u64 values[4];
    if (!parse_numbers(text, length, ',', values, 4)) return false;
    for (int i = 0; i < 4; ++i) {
        if (values[i] > 0xffffffffu) return false;
        out[i] = static_cast<u32>(values[i]);
    }
    return true;
}

// START-END: a non-empty range of whole sentinel words.
bool parse_probe(const u8* text, u64 length, u64& start, u64& end) {
    u64 values[2];
    if (!parse_numbers(text, length, '-', values, 2)) return false;
    start = values[0];
    end = values[1];
    return start < end && (start | end) % sentinel_alignment == 0;
}

}  // namespace

bool apply_bios_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                       kt_bios_expectations& e, bool& known) {
    known = true;
    auto is = [&](const char* option) { return same(name, name_length, option); };
    auto value_is = [&](const char* text) { return has_value && same(value, value_length, text); };
    if (is("bios")) return e.print_memory = value_is("print");
    if (is("system_configuration")) return e.system_configuration_from_rom = value_is("rom");
    if (is("keyboard_flags")) {
        e.keyboard_flags_from_bda = value_is("bda");
        return e.has_keyboard_flags =
                   e.keyboard_flags_from_bda || (has_value && parse_kt_number(value, value_length, e.keyboard_flags));
    }
    if (!(is("performance_state") || is("cmdline_address") || is("stack_probe") || is("stack_top"))) {
        known = false;
        return false;
    }
    if (!has_value) return false;
    if (is("performance_state")) return e.has_performance_state = parse_four(value, value_length, e.performance_state);
    if (is("cmdline_address"))
        return e.has_command_line_address = parse_kt_number(value, value_length, e.command_line_address);
    if (is("stack_probe"))
        return e.has_stack_probe = parse_probe(value, value_length, e.stack_probe_start, e.stack_probe_end);
    return e.has_stack_top = parse_kt_number(value, value_length, e.stack_top);
}

void check_bios(const boot_parameter_block& b, const kt_bios_expectations& e) {
    if (e.print_memory) print_memory(b);
    if (e.has_keyboard_flags) {
        check_number("keyboard_flags", b.keyboard_flags, true,
                     e.keyboard_flags_from_bda ? *physical(bda_keyboard_flags) : e.keyboard_flags);
    }
    if (e.system_configuration_from_rom) check_system_configuration(b);
    if (e.has_performance_state) check_performance_state(b, e);
    if (e.has_command_line_address) {
        begin_fact("cmdline_address");
        put_address(b.protocol_header.command_line_address);
        put_verdict(b.protocol_header.command_line_address == e.command_line_address);
        if (b.protocol_header.command_line_address != e.command_line_address) {
            put_string(" expected ");
            put_address(e.command_line_address);
        }
        end_line();
    }
    if (e.has_stack_probe) check_stack(e);
}
