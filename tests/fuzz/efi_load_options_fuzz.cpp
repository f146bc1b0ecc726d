// Fuzz target: the load options as UTF-8 (efi_load_options_text_units, efi_utf8_estimate,
// efi_encode_utf8). The units end at a guard page and the output buffer, exactly the estimate long, too;
// the output must be well-formed UTF-8 (RFC 3629) that decodes back to the text with each surrogate that
// is not half of a pair replaced by U+FFFD, and the text and the estimate must be those of a plain model.
//
// Input: a flag byte (bit 0: the units start at an odd address), then the units, little-endian (an odd last
// byte is ignored, as LoadOptionsSize's is).
#include <cstddef>
#include <optional>
#include <vector>

#include "efi/command_line.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr u64 most_units = 0x8000;

bool high(u32 u) { return u >= 0xd800 && u <= 0xdbff; }
bool low(u32 u) { return u >= 0xdc00 && u <= 0xdfff; }

// The text with every surrogate that is not half of a pair replaced by U+FFFD.
std::vector<u16> expected_text(const std::vector<u16>& units) {
    std::vector<u16> text;
    for (size_t i = 0; i < units.size() && units[i] != 0 && units[i] != 0x0a; ++i) {
        const u16 u = units[i];
        const bool pair = high(u) && i + 1 < units.size() && low(units[i + 1]);
        if (pair) {
            text.push_back(u);
            text.push_back(units[++i]);
        } else {
            text.push_back(high(u) || low(u) ? u16(0xfffd) : u);
        }
    }
    return text;
}

// A strict RFC 3629 decoder into UTF-16; nothing when the bytes are not well-formed UTF-8 (overlong
// forms, encoded surrogates, code points above U+10FFFF, stray or missing continuation bytes).
std::optional<std::vector<u16>> decode(const u8* bytes, size_t n) {
    std::vector<u16> out;
    for (size_t i = 0; i < n;) {
        const u8 b = bytes[i];
        const size_t length = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
        if (length == 0 || i + length > n) return std::nullopt;
        u32 cp = length == 1 ? b : b & (0x7f >> length);
        for (size_t k = 1; k < length; ++k) {
            if ((bytes[i + k] & 0xc0) != 0x80) return std::nullopt;
            cp = cp << 6 | (bytes[i + k] & 0x3f);
        }
        const u32 smallest[] = {0, 0, 0x80, 0x800, 0x10000};
        if (cp < smallest[length] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return std::nullopt;
        if (cp < 0x10000) {
            out.push_back(u16(cp));
        } else {
            out.push_back(u16(0xd800 + ((cp - 0x10000) >> 10)));
            out.push_back(u16(0xdc00 + ((cp - 0x10000) & 0x3ff)));
        }
        i += length;
    }
    return out;
}

fuzz::guarded_region& units_region() {
    static fuzz::guarded_region region(2 * most_units + 1);
    return region;
}

fuzz::guarded_region& output_region() {
    static fuzz::guarded_region region(3 * most_units);
    return region;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const bool odd = in.byte() & 1;
    std::vector<u16> units;
    while (in.size >= 2 && units.size() < most_units) units.push_back(in.u16le());

    // The units end at the guard page, or one byte before it when they start at an odd address.
    u8* at = units_region().tail(2 * units.size() + (odd ? 1 : 0));
    if (!units.empty()) std::memcpy(at, units.data(), 2 * units.size());
    const u64 count = units.size();

    const u64 text_units = efi_load_options_text_units(at, count);
    u64 model_units = 0;
    while (model_units < count && units[model_units] != 0 && units[model_units] != 0x0a) ++model_units;
    FUZZ_CHECK(text_units == model_units, "text length " + std::to_string(text_units));

    u64 model_estimate = 0;
    for (u64 i = 0; i < model_units; ++i) model_estimate += units[i] < 0x80 ? 1 : units[i] < 0x800 ? 2 : 3;
    const u64 estimate = efi_utf8_estimate(at, text_units);
    FUZZ_CHECK(estimate == model_estimate, "estimate " + std::to_string(estimate));

    // The output buffer is the estimate long and ends at the guard page.
    u8* out = output_region().tail(estimate);
    const u64 written = efi_encode_utf8(at, text_units, out);
    FUZZ_CHECK(written <= estimate, "wrote " + std::to_string(written) + " of " + std::to_string(estimate));

    const std::optional<std::vector<u16>> decoded = decode(out, written);
    FUZZ_CHECK(decoded.has_value(), "the output is not well-formed UTF-8");
    units.resize(model_units);
    FUZZ_CHECK(*decoded == expected_text(units), "the output does not decode to the text");
    return 0;
}
