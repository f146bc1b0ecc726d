// Fuzz target: the setup's formatter (format_into, and console_printf through the fake BIOS teletype) over
// a format string and argument words from the input, against a model of the conversion rules: the text
// stored, cut at the buffer's end; the count returned and each %n store; nothing written outside the
// buffer, which ends at an inaccessible page, and nothing read outside the format, the strings or their
// precision, which end at one too. Where a conversion means the same in the C library, the model's text
// for it is held against the host's snprintf as well.
//
// Input: flags (bits 0-1: the buffer's size: 1024, a byte, 1024 again or a word up to 2047; bit 2:
// console_printf too), the size byte or word, the format up to its NUL, then each argument slot the
// format takes, in order: a 32-bit word for an integer, a character or a width or precision from *; a
// 64-bit word for %p; the bytes up to a NUL for %s; nothing for %n.
#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdio>
#include <string>
#include <vector>

#include "setup/format.h"
#include "setup/serial_console.h"
#include "tests/fakes/fake_bios.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr size_t slot_count = 32;
constexpr u32 console_buffer = 1024;
constexpr u8 outside_fill = 0xd7;
constexpr u32 count_fill = 0xdeadbeef;
constexpr s64 largest_int = 0x7fffffff;

// ---- The model, from the conversion rules -----------------------------------------------------------------

enum flag_bits : u32 { zero_pad = 1, plus = 4, space = 8, left = 16, alternate = 64 };

enum class amount { none, digits, star, empty };  // empty: a period followed by neither

// One piece of the format: a literal byte, or a conversion as written.
struct piece {
    bool literal;
    char c;  // the byte, or the conversion character (0: the % ended the format)
    u32 flags = 0;
    amount width_kind = amount::none, precision_kind = amount::none;
    s64 width_digits = 0, precision_digits = 0;  // saturated at the largest int
    char qualifier = 0;
    size_t width_slot = 0, precision_slot = 0, value_slot = 0;
    bool takes_value = false;
};

enum class slot_kind { integer, pointer, string, count };

struct parsed_format {
    std::vector<piece> pieces;
    std::vector<slot_kind> slots;
    size_t length;  // bytes of the format the pieces cover
};

s64 read_digits(const std::string& f, size_t& at) {
    s64 value = 0;
    while (at < f.size() && f[at] >= '0' && f[at] <= '9') value = std::min(value * 10 + (f[at++] - '0'), largest_int);
    return value;
}

// The pieces of the format, up to the first one that would take a slot beyond slot_count.
parsed_format parse(const std::string& f) {
    parsed_format out;
    size_t at = 0;
    while (at < f.size()) {
        const size_t start = at;
        if (f[at] != '%') {
            out.pieces.push_back({true, f[at++]});
            continue;
        }
        ++at;
        piece p{false, 0};
        std::vector<slot_kind> wants;
        for (;; ++at) {
            const char c = at < f.size() ? f[at] : 0;
            if (c == '-') p.flags |= left;
            else if (c == '+') p.flags |= plus;
            else if (c == ' ') p.flags |= space;
            else if (c == '#') p.flags |= alternate;
            else if (c == '0') p.flags |= zero_pad;
            else break;
        }
        auto byte = [&](size_t i) { return i < f.size() ? f[i] : char(0); };
        if (byte(at) >= '0' && byte(at) <= '9') {
            p.width_kind = amount::digits;
            p.width_digits = read_digits(f, at);
        } else if (byte(at) == '*') {
            ++at;
            p.width_kind = amount::star;
            p.width_slot = out.slots.size() + wants.size();
            wants.push_back(slot_kind::integer);
        }
        if (byte(at) == '.') {
            ++at;
            if (byte(at) >= '0' && byte(at) <= '9') {
                p.precision_kind = amount::digits;
                p.precision_digits = read_digits(f, at);
            } else if (byte(at) == '*') {
                ++at;
                p.precision_kind = amount::star;
                p.precision_slot = out.slots.size() + wants.size();
                wants.push_back(slot_kind::integer);
            } else {
                p.precision_kind = amount::empty;
            }
        }
        if (byte(at) == 'h' || byte(at) == 'l' || byte(at) == 'L') p.qualifier = f[at++];
        p.c = byte(at);
        const std::string takes = "cspndiouxX";
        if (p.c != 0 && takes.find(p.c) != std::string::npos) {
            p.takes_value = true;
            p.value_slot = out.slots.size() + wants.size();
            wants.push_back(p.c == 's' ? slot_kind::string : p.c == 'n' ? slot_kind::count
                                                             : p.c == 'p' ? slot_kind::pointer
                                                                          : slot_kind::integer);
        }
        if (out.slots.size() + wants.size() > slot_count) {
            out.length = start;
            return out;
        }
        out.slots.insert(out.slots.end(), wants.begin(), wants.end());
        out.pieces.push_back(p);
        if (p.c == 0) {
            out.length = f.size();
            return out;
        }
        ++at;
    }
    out.length = f.size();
    return out;
}

// Width and precision as the arguments make them: a negative width from * left-justifies with its size,
// a negative precision from * counts as 0; -1 when not given.
struct resolved {
    s64 width, precision;
    u32 flags;
};

resolved resolve(const piece& p, const std::vector<u64>& slots) {
    resolved r{-1, -1, p.flags};
    if (p.width_kind == amount::digits) r.width = p.width_digits;
    if (p.width_kind == amount::star) {
        const s64 w = s32(u32(slots[p.width_slot]));
        if (w < 0) r.flags |= left;
        r.width = std::min(w < 0 ? -w : w, largest_int);
    }
    if (p.precision_kind == amount::digits) r.precision = p.precision_digits;
    if (p.precision_kind == amount::empty) r.precision = 0;
    if (p.precision_kind == amount::star) r.precision = std::max<s64>(0, s32(u32(slots[p.precision_slot])));
    return r;
}

// Text that stops growing at its room.
struct bounded_text {
    size_t room;
    std::string text;
    void put(const std::string& s) { text.append(s, 0, std::min(s.size(), room - text.size())); }
    void put(char c, s64 n) {
        if (n > 0) text.append(size_t(std::min<s64>(n, s64(room - text.size()))), c);
    }
};

void integer(bounded_text& out, u32 value, u32 base, bool is_signed, bool lower, const resolved& r) {
    const u32 flags = r.flags & left ? r.flags & ~zero_pad : r.flags;
    std::string sign;
    if (is_signed) {
        if (s32(value) < 0) {
            sign = "-";
            value = 0u - value;
        } else if (flags & plus) {
            sign = "+";
        } else if (flags & space) {
            sign = " ";
        }
    }
    std::string prefix;
    if (flags & alternate) prefix = base == 8 ? "0" : base == 16 ? (lower ? "0x" : "0X") : "";
    std::string digits;
    do {
        digits.insert(digits.begin(), "0123456789abcdef"[value % base]);
        value /= base;
    } while (value != 0);
    if (!lower) std::transform(digits.begin(), digits.end(), digits.begin(), ::toupper);
    const s64 precision = std::max<s64>(r.precision, s64(digits.size()));
    const s64 fill = r.width - s64(sign.size() + prefix.size()) - precision;
    if (!(flags & (left | zero_pad))) out.put(' ', fill);
    out.put(sign);
    out.put(prefix);
    if (flags & zero_pad) out.put('0', fill);
    out.put('0', precision - s64(digits.size()));
    out.put(digits);
    if (flags & left) out.put(' ', fill);
}

// The text of one conversion; %n stores go to counts (slot -> value).
void render_piece(bounded_text& out, const piece& p, const std::vector<u64>& slots,
                  const std::vector<std::string>& strings, std::vector<std::pair<size_t, u32>>* counts) {
    if (p.literal) {
        out.put(std::string(1, p.c));
        return;
    }
    const resolved r = resolve(p, slots);
    const u64 v = p.takes_value ? slots[p.value_slot] : 0;
    const bool left_justified = r.flags & left;
    switch (p.c) {
        case 'c':
            if (!left_justified) out.put(' ', r.width - 1);
            out.put(std::string(1, char(v)));
            if (left_justified) out.put(' ', r.width - 1);
            return;
        case 's': {
            const std::string& s = strings[v];
            const std::string shown = r.precision < 0 ? s : s.substr(0, size_t(std::min<s64>(r.precision, s64(s.size()))));
            if (!left_justified) out.put(' ', r.width - s64(shown.size()));
            out.put(shown);
            if (left_justified) out.put(' ', r.width - s64(shown.size()));
            return;
        }
        case 'p': {
            resolved pr = r;
            if (pr.width == -1) {
                pr.width = 8;
                pr.flags |= zero_pad;
            }
            integer(out, u32(v), 16, false, false, pr);
            return;
        }
        case 'n':
            if (counts) counts->push_back({p.value_slot, u32(out.text.size())});
            return;
        case '%': out.put("%"); return;
        case 'o': case 'x': case 'X': case 'd': case 'i': case 'u': {
            const bool is_signed = p.c == 'd' || p.c == 'i';
            u32 value = u32(v);
            if (p.qualifier == 'h') value = is_signed ? u32(s32(int16_t(value))) : u16(value);
            const u32 base = p.c == 'o' ? 8 : p.c == 'd' || p.c == 'i' || p.c == 'u' ? 10 : 16;
            integer(out, value, base, is_signed, p.c == 'x', r);
            return;
        }
        default:
            out.put("%");
            if (p.c != 0) out.put(std::string(1, p.c));
            return;
    }
}

struct rendering {
    std::string text;
    std::vector<std::pair<size_t, u32>> counts;
};

rendering render(const parsed_format& f, const std::vector<u64>& slots, const std::vector<std::string>& strings,
                 size_t room) {
    bounded_text out{room, {}};
    rendering r;
    for (const piece& p : f.pieces) render_piece(out, p, slots, strings, &r.counts);
    r.text = out.text;
    return r;
}

// The host C library's text for one conversion whose meaning is the same there, or false.
bool library_text(const piece& p, const std::vector<u64>& slots, const std::vector<std::string>& strings,
                  std::string& text) {
    if (p.literal) return false;
    const resolved r = resolve(p, slots);
    if (r.width > 4096 || r.precision > 4096) return false;
    const u64 v = p.takes_value ? slots[p.value_slot] : 0;
    std::string spec = "%";
    if (r.flags & left) spec += '-';
    const bool number = std::string("diouxX").find(p.c) != std::string::npos && p.c != 0;
    if (number) {
        // The library gives no prefix for 0 with #, no digit for 0 at precision 0, and drops the 0 flag
        // when a precision is given.
        if ((r.flags & alternate) || (r.precision == 0 && u32(v) == 0) ||
            (r.precision == 0 && p.qualifier == 'h' && u16(v) == 0) || ((r.flags & zero_pad) && r.precision >= 0))
            return false;
        if (r.flags & plus) spec += '+';
        if (r.flags & space) spec += ' ';
        if (r.flags & zero_pad) spec += '0';
    } else if (p.c == 'c' || p.c == 's') {
        // Flags other than - and a precision for %c mean nothing there; a negative precision from * means
        // none there and 0 here.
        if (r.flags & ~u32(left)) return false;
        if (p.c == 'c' && r.precision >= 0) return false;
        if (p.c == 's' && p.precision_kind == amount::star && s32(u32(slots[p.precision_slot])) < 0) return false;
    } else if (p.c == '%') {
        if (r.flags || r.width >= 0 || r.precision >= 0 || p.qualifier) return false;
        text = "%";
        return true;
    } else {
        return false;
    }
    if (r.width >= 0) spec += std::to_string(r.width);
    if (r.precision >= 0) spec += "." + std::to_string(r.precision);
    if (p.qualifier == 'h' && number) spec += 'h';
    spec += p.c;
    char buffer[8192];
    int n;
    if (p.c == 's')
        n = std::snprintf(buffer, sizeof buffer, spec.c_str(), strings[v].c_str());
    else if (p.c == 'd' || p.c == 'i' || p.c == 'c')
        n = std::snprintf(buffer, sizeof buffer, spec.c_str(), int(s32(u32(v))));
    else
        n = std::snprintf(buffer, sizeof buffer, spec.c_str(), unsigned(u32(v)));
    if (n < 0 || size_t(n) >= sizeof buffer) return false;
    text.assign(buffer, size_t(n));
    return true;
}

// ---- Guarded memory ---------------------------------------------------------------------------------------

fuzz::guarded_arena& memory() {
    static fuzz::guarded_arena arena(16 << 20);
    return arena;
}

// A copy of bytes that ends at a guard page.
const char* guarded_copy(const std::string& bytes) {
    u8* p = memory().allocate(bytes.size());
    std::memcpy(p, bytes.data(), bytes.size());
    return reinterpret_cast<const char*>(p);
}

std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s) {
        if (c >= 0x20 && c < 0x7f && c != '\\') {
            out += char(c);
        } else {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\x%02x", c);
            out += escape;
        }
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    u32 buffer_size = console_buffer;
    if ((flags & 3) == 1) buffer_size = in.byte();
    if ((flags & 3) == 3) buffer_size = in.u16le() % 2048;
    std::string format;
    while (in.size > 0) {
        const char c = char(in.byte());
        if (c == 0) break;
        format.push_back(c);
    }
    parsed_format parsed = parse(format);
    format.resize(parsed.length);

    // The slots: integers and pointers from the input; strings placed so that a read past the NUL, or
    // past the precision where that ends the string, faults; %n targets that a store past faults.
    std::vector<u64> model_slots(slot_count, 0), call_slots(slot_count, 0);
    std::vector<std::string> strings;
    std::vector<u32*> count_targets(slot_count, nullptr);
    memory().reset();
    for (size_t i = 0; i < parsed.slots.size(); ++i) {
        switch (parsed.slots[i]) {
            case slot_kind::integer: model_slots[i] = call_slots[i] = in.u32le(); break;
            case slot_kind::pointer: model_slots[i] = call_slots[i] = in.u64le(); break;
            case slot_kind::string: {
                std::string s;
                while (in.size > 0) {
                    const char c = char(in.byte());
                    if (c == 0) break;
                    s.push_back(c);
                }
                model_slots[i] = strings.size();
                strings.push_back(s);
                break;
            }
            case slot_kind::count: {
                count_targets[i] = reinterpret_cast<u32*>(memory().allocate(sizeof(u32)));
                call_slots[i] = reinterpret_cast<u64>(count_targets[i]);
                break;
            }
        }
    }
    for (const piece& p : parsed.pieces) {
        if (p.literal || p.c != 's') continue;
        const std::string& s = strings[model_slots[p.value_slot]];
        const resolved r = resolve(p, model_slots);
        const bool cut = r.precision >= 0 && r.precision <= s64(s.size());
        call_slots[p.value_slot] = reinterpret_cast<u64>(guarded_copy(cut ? s.substr(0, size_t(r.precision)) : s + '\0'));
    }
    const char* guarded_format = guarded_copy(format + '\0');

    // The model's conversions agree with the C library's where the two mean the same.
    for (const piece& p : parsed.pieces) {
        std::string library;
        if (!library_text(p, model_slots, strings, library)) continue;
        bounded_text mine{1 << 20, {}};
        render_piece(mine, p, model_slots, strings, nullptr);
        FUZZ_CHECK(mine.text == library, "the model's '" + printable(mine.text) + "', the C library's '" +
                                             printable(library) + "' in format '" + printable(format) + "'");
    }

    // format_into into a buffer that ends at a guard page; the bytes before it in its page stay as they were.
    char* buffer = reinterpret_cast<char*>(memory().allocate(buffer_size));
    u8* page_start = reinterpret_cast<u8*>(reinterpret_cast<u64>(buffer) & ~(fuzz::page - 1));
    if (buffer_size == 0) page_start = reinterpret_cast<u8*>(buffer);
    std::memset(page_start, outside_fill, size_t(reinterpret_cast<u8*>(buffer) + buffer_size - page_start));
    for (u32* target : count_targets)
        if (target) *target = count_fill;

    const std::vector<u64>& a = call_slots;
    // Every integer and pointer argument of a variadic call takes one 8-byte slot on x86-64, so 64-bit
    // words serve each type that the formatter reads.
    const u32 count = format_into(buffer, buffer_size, guarded_format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7],
                                  a[8], a[9], a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19],
                                  a[20], a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31]);

    const std::string what = "format '" + printable(format) + "', buffer " + std::to_string(buffer_size);
    for (const u8* p = page_start; p < reinterpret_cast<u8*>(buffer); ++p)
        FUZZ_CHECK(*p == outside_fill, what + ": a byte written before the buffer");
    if (buffer_size == 0) {
        FUZZ_CHECK(count == 0, what + ": count " + std::to_string(count));
        for (u32* target : count_targets) FUZZ_CHECK(!target || *target == count_fill, what + ": %n with no buffer");
        return 0;
    }
    const rendering expected = render(parsed, model_slots, strings, buffer_size - 1);
    FUZZ_CHECK(count == expected.text.size(),
               what + ": count " + std::to_string(count) + ", the model's " + std::to_string(expected.text.size()));
    const std::string stored(buffer, expected.text.size());
    FUZZ_CHECK(stored == expected.text,
               what + ": '" + printable(stored) + "', the model's '" + printable(expected.text) + "'");
    FUZZ_CHECK(buffer[expected.text.size()] == 0, what + ": no NUL after the text");
    for (size_t i = expected.text.size() + 1; i < buffer_size; ++i)
        FUZZ_CHECK(u8(buffer[i]) == outside_fill, what + ": a byte written after the NUL");
    std::vector<u32> stores(slot_count, count_fill);
    for (auto [slot, value] : expected.counts) stores[slot] = value;
    for (size_t i = 0; i < slot_count; ++i)
        if (count_targets[i])
            FUZZ_CHECK(*count_targets[i] == stores[i], what + ": %n in slot " + std::to_string(i) + " stored " +
                                                           std::to_string(*count_targets[i]) + ", the model " +
                                                           std::to_string(stores[i]));

    // console_printf: its own 1024-byte buffer, written through the teletype up to its first NUL.
    if (flags & 4) {
        reset_machine();
        reset_bios();
        serial_base_port = 0;
        const rendering console = render(parsed, model_slots, strings, console_buffer - 1);
        const u32 printed = console_printf(guarded_format, a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7], a[8], a[9],
                                           a[10], a[11], a[12], a[13], a[14], a[15], a[16], a[17], a[18], a[19], a[20],
                                           a[21], a[22], a[23], a[24], a[25], a[26], a[27], a[28], a[29], a[30], a[31]);
        std::string shown;
        for (char c : std::string(console.text.c_str())) {
            if (c == '\n') shown += '\r';
            shown += c;
        }
        FUZZ_CHECK(printed == console.text.size(), what + ": console_printf's count " + std::to_string(printed));
        FUZZ_CHECK(bios().teletype == shown, what + ": console_printf printed '" + printable(bios().teletype) +
                                                 "', the model '" + printable(shown) + "'");
    }
    return 0;
}
