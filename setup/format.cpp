// Formatted output of the setup: flags, width, precision, the h/l/L qualifiers and the conversions
// c s p n % o x X d i u, into a buffer that is never overrun.
#include "setup/format.h"

#include "setup/bytes.h"
#include "setup/console.h"

namespace {

// Turns a format string and its arguments into text in a bounded buffer. format_args parses each
// conversion into flags, width, precision and qualifier, writes characters and strings itself and
// passes numbers to format_integer. All text goes through put, which drops what does not fit, so
// format_output::last keeps room for the NUL that format_args stores at the end. console_printf
// and format_into wrap format_args, the first with its own buffer that it then sends to the
// console.
constexpr char digit_table[] = "0123456789ABCDEF";
constexpr u32 console_buffer_size = 1024;
constexpr s32 largest_count = 0x7fffffff;

// console_printf's text, in the zeroed data: the setup's stack has only a few hundred bytes of room (the
// layout gives 512 bytes above the data, or the heap ends 512 bytes below the main sequence's stack).
// console_printf is never reentered: nothing it calls prints formatted text.
char console_buffer[console_buffer_size];

void put(format_output& out, char c) {
    // A dropped character is not counted, so the returned count is the length of the stored text,
    // not the length the full text would have had.
    if (out.next >= out.last) return;
    *out.next++ = c;
    ++out.count;
}

// n copies of c (nothing when n is 0 or below); stops where the buffer ends.
void put_repeated(format_output& out, char c, s32 n) {
    // The buffer test also ends the loop early; a saturated width would otherwise go round some
    // two billion times.
    for (; n > 0 && out.next < out.last; --n) put(out, c);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// A run of decimal digits at *p, saturated at the largest int.
s32 read_count(const char*& p) {
    s32 value = 0;
    for (; is_digit(*p); ++p) {
        const s32 digit = *p - '0';
        // The limit is tested before multiplying, as signed overflow is undefined. After
        // 214748364, a 7 gives 2147483647, while an 8 exceeds the limit of 214748363 and
        // saturates.
        value = value > (largest_count - digit) / 10 ? largest_count : value * 10 + digit;
    }
    return value;
}

}  // namespace

// size must be at least 1, since size - 1 would wrap at 0; format_args turns 0 away first.
format_output format_output_into(char* buffer, u32 size) { return {buffer, buffer + (size - 1), 0}; }

bool format_integer(format_output& out, u32 value, int base, s32 width, s32 precision, u32 flags) {
    // Left alignment overrides zero padding, as zeros after the digits would change the number.
    if (flags & FORMAT_LEFT) flags &= ~FORMAT_ZERO_PAD;
    if (base < 2 || base > 16) return false;
    const char pad = (flags & FORMAT_ZERO_PAD) ? '0' : ' ';

    char sign = 0;
    if (flags & FORMAT_SIGNED) {
        if (s32(value) < 0) {
            sign = '-';
            // Negating as unsigned also works for -2147483648, whose magnitude 0x80000000 does not
            // fit an s32.
            value = 0u - value;
        } else if (flags & FORMAT_PLUS) {
            sign = '+';
        } else if (flags & FORMAT_SPACE) {
            sign = ' ';
        }
        if (sign) --width;
    }
    const bool alternate = (flags & FORMAT_ALTERNATE) && (base == 8 || base == 16);
    // The prefix, "0x" or "0", counts towards the width just as the sign does.
    if (alternate) width -= base == 16 ? 2 : 1;

    // 32 digits are the longest case, a full 32-bit value in base 2.
    char digits[32];
    s32 count = 0;
    const char lower = (flags & FORMAT_LOWER) ? 0x20 : 0;
    // Digits come out lowest first and are printed backwards below; the body runs at least once,
    // so 0 yields "0".
    do {
        // OR with 0x20 turns 'A' into 'a' and leaves '0' to '9' alone, because they already have
        // that bit.
        digits[count++] = char(digit_table[value % u32(base)] | lower);
        value /= u32(base);
    } while (value != 0);

    if (precision < count) precision = count;
    // Only a positive remainder of the width pads; a width below the precision leaves none (and a huge
    // precision after a sign or prefix cannot overflow the subtraction).
    width = width > precision ? width - precision : 0;

    // The width is spent in one of three places: spaces before the sign, zeros after the prefix,
    // or spaces after the digits. For example, %+6d of 42 gives three spaces and "+42", and %#06x
    // of 0x2a gives "0x002a".
    if (!(flags & (FORMAT_ZERO_PAD | FORMAT_LEFT))) {
        put_repeated(out, ' ', width);
        width = 0;
    }
    if (sign) put(out, sign);
    if (alternate) {
        put(out, '0');
        if (base == 16) put(out, char('X' | lower));
    }
    if (!(flags & FORMAT_LEFT)) {
        put_repeated(out, pad, width);
        width = 0;
    }
    // Zeros up to the precision: %.3d of 5 gives "005".
    put_repeated(out, '0', precision - count);
    while (count > 0) put(out, digits[--count]);
    put_repeated(out, ' ', width);
    return true;
}

u32 format_args(char* buffer, u32 size, const char* format, va_list args) {
    if (size == 0) return 0;
    format_output out = format_output_into(buffer, size);

    for (const char* p = format; *p != 0; ++p) {
        if (*p != '%') {
            put(out, *p);
            continue;
        }

        u32 flags = 0;
        for (bool more = true; more;) {
            // The first step passes the '%'; the loop stops on the first character that is no
            // flag, which the width test then examines.
            switch (*++p) {
                case '-': flags |= FORMAT_LEFT; break;
                case '+': flags |= FORMAT_PLUS; break;
                case ' ': flags |= FORMAT_SPACE; break;
                case '#': flags |= FORMAT_ALTERNATE; break;
                case '0': flags |= FORMAT_ZERO_PAD; break;
                default: more = false; break;
            }
        }

        s32 width = -1;
        if (is_digit(*p)) {
            width = read_count(p);
        } else if (*p == '*') {
            ++p;
            width = va_arg(args, s32);
            if (width < 0) {
                flags |= FORMAT_LEFT;
                // The lowest s32 has no positive counterpart, so it saturates instead of being
                // negated.
                width = width == -largest_count - 1 ? largest_count : -width;
            }
        }

        s32 precision = -1;
        if (*p == '.') {
            ++p;
            if (is_digit(*p)) {
                precision = read_count(p);
            } else if (*p == '*') {
                ++p;
                precision = va_arg(args, s32);
                if (precision < 0) precision = 0;
            } else {
                precision = 0;
            }
        }

        char qualifier = 0;
        // Takes one qualifier at most. Only 'h' changes the result later; with 'l' or 'L' the
        // argument is still read as 32 bits.
        if (*p == 'h' || *p == 'l' || *p == 'L') qualifier = *p++;

        int base = 10;
        switch (*p) {
            case 'c':
                if (!(flags & FORMAT_LEFT)) put_repeated(out, ' ', width - 1);
                put(out, char(va_arg(args, int)));
                if (flags & FORMAT_LEFT) put_repeated(out, ' ', width - 1);
                continue;
            case 's': {
                const char* s = va_arg(args, const char*);
                // A precision of -1 becomes 0xffffffff and so sets no practical bound; the mask
                // keeps the length from turning negative as an s32.
                const s32 length = s32(string_length_bounded(s, u32(precision)) & 0x7fffffff);
                if (!(flags & FORMAT_LEFT)) put_repeated(out, ' ', width - length);
                for (s32 i = 0; i < length; ++i) put(out, s[i]);
                if (flags & FORMAT_LEFT) put_repeated(out, ' ', width - length);
                continue;
            }
            case 'p':
                // Without a width a pointer shows as eight upper-case digits, 0x1f as "0000001F".
                if (width == -1) {
                    width = 8;
                    flags |= FORMAT_ZERO_PAD;
                }
                format_integer(out, u32(reinterpret_cast<uintptr_t>(va_arg(args, void*))), 16, width, precision,
                               flags);
                continue;
            // Prints nothing; the argument must point to a u32, which receives the number of
            // characters stored so far.
            case 'n':
                *va_arg(args, u32*) = out.count;
                continue;
            case '%':
                put(out, '%');
                continue;
            case 'o': base = 8; break;
            case 'x': flags |= FORMAT_LOWER; base = 16; break;
            case 'X': base = 16; break;
            case 'd':
            case 'i': flags |= FORMAT_SIGNED; break;
            case 'u': break;
            default:
                put(out, '%');
                // The format ended inside a conversion. Returning here keeps the loop's ++p from
                // stepping past the NUL.
                if (*p == 0) {
                    *out.next = 0;
                    return out.count;
                }
                put(out, *p);
                continue;
        }

        u32 value = va_arg(args, u32);
        // Narrows to 16 bits: 0xffff prints as -1 with %hd and as 65535 with %hu.
        if (qualifier == 'h') value = (flags & FORMAT_SIGNED) ? u32(s32(int16_t(value))) : u16(value);
        format_integer(out, value, base, width, precision, flags);
    }
    *out.next = 0;
    return out.count;
}

u32 console_printf(const char* format, ...) {
    va_list args;
    va_start(args, format);
    const u32 count = format_args(console_buffer, sizeof console_buffer, format, args);
    va_end(args);
    console_write(console_buffer);
    return count;
}

u32 format_into(char* buffer, u32 size, const char* format, ...) {
    va_list args;
    va_start(args, format);
    const u32 count = format_args(buffer, size, format, args);
    va_end(args);
    return count;
}
