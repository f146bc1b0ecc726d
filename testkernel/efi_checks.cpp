// The EFI roads' additions to the block, checked and reported. The harness compares the reported
// framebuffer and memory ranges with what the EFI test loader saw of the firmware before the hand-over.
#include "testkernel/efi_checks.h"

#include "image/image_layout.h"
#include "testkernel/crc32.h"
#include "testkernel/loader_record.h"
#include "testkernel/options.h"
#include "testkernel/report.h"

namespace {

bool same(const u8* bytes, u64 length, const char* literal) {
    u64 i = 0;
    for (; literal[i]; ++i)
        if (i >= length || bytes[i] != static_cast<u8>(literal[i])) return false;
    return i == length;
}

// WxH, each at most 65535.
bool parse_size(const u8* bytes, u64 length, u32& width, u32& height) {
    for (u64 i = 0; i < length; ++i) {
        if (bytes[i] != 'x') continue;
        u64 w, h;
        if (!parse_kt_number(bytes, i, w) || !parse_kt_number(bytes + i + 1, length - i - 1, h) || w > 0xffff ||
            h > 0xffff)
            return false;
        width = static_cast<u32>(w);
        height = static_cast<u32>(h);
        return true;
    }
    return false;
}

void put_channel(const char* name, u8 bits, u8 shift) {
    put_char(' ');
    put_string(name);
    put_char(' ');
    put_decimal(bits);
    put_char('@');
    put_decimal(shift);
}

// "KT: framebuffer WxH kind K depth D line L base B size S word32 W flags F red R@S green .. blue ..
// reserved .." (the harness compares it with the firmware's display), or "KT: framebuffer none".
void check_framebuffer(const screen_description& s, const kt_efi_expectations& e) {
    const u8* bytes = reinterpret_cast<const u8*>(&s);
    bool all_zero = true;
    for (u64 i = 0; i < sizeof s; ++i) all_zero = all_zero && bytes[i] == 0;
    begin_line();
    put_string("framebuffer ");
    if (all_zero) {
        put_string("none");
    } else {
        put_decimal(s.framebuffer_width);
        put_char('x');
        put_decimal(s.framebuffer_height);
        put_string(" kind ");
        put_hex(s.display_kind, 2);
        put_string(" depth ");
        put_decimal(s.framebuffer_depth);
        put_string(" line ");
        put_decimal(s.framebuffer_line_bytes);
        put_string(" base ");
        put_address(s.framebuffer_base);
        put_string(" size ");
        put_decimal(s.framebuffer_size);
        put_string(" word32 ");
        put_decimal(s.framebuffer_word_32);
        put_string(" flags ");
        put_hex(s.framebuffer_flags, 8);
        put_channel("red", s.red_bits, s.red_shift);
        put_channel("green", s.green_bits, s.green_shift);
        put_channel("blue", s.blue_bits, s.blue_shift);
        put_channel("reserved", s.reserved_bits, s.reserved_shift);
    }
    bool ok;
    if (e.framebuffer_none) {
        ok = all_zero;
    } else {
        // A framebuffer described from a GOP: its kind, size, and the fields that follow from each other.
        ok = s.display_kind == display_kind_efi_framebuffer && s.framebuffer_width == e.framebuffer_width &&
             s.framebuffer_height == e.framebuffer_height && s.framebuffer_word_32 == 1 &&
             (s.framebuffer_flags & 1) &&
             s.framebuffer_size == static_cast<u32>(s.framebuffer_height) * s.framebuffer_line_bytes &&
             s.video_mode == 0 && s.text_columns == 0 && s.text_rows == 0;
    }
    put_verdict(ok);
    if (!ok) {
        put_string(" expected ");
        if (e.framebuffer_none) {
            put_string("none");
        } else {
            put_decimal(e.framebuffer_width);
            put_char('x');
            put_decimal(e.framebuffer_height);
        }
    }
    end_line();
}

// The list from linked_record_list, at most this many records (a longer list counts as a loop).
constexpr u32 record_limit = 64;

const linked_record* record_at(u64 address) { return reinterpret_cast<const linked_record*>(address); }

// The one range overflow record of the list, or null; counts the records of type 1.
const range_overflow_record* find_overflow(const boot_parameter_block& b, u32& overflow_records) {
    overflow_records = 0;
    const range_overflow_record* found = nullptr;
    u64 at = b.protocol_header.linked_record_list;
    for (u32 i = 0; at && i < record_limit; ++i, at = record_at(at)->next_record) {
        if (record_at(at)->record_type != record_type_range_overflow) continue;
        ++overflow_records;
        found = reinterpret_cast<const range_overflow_record*>(at);
    }
    return found;
}

bool known_range_type(u32 type) {
    return type == range_type_usable || type == range_type_reserved || type == range_type_acpi_reclaimable ||
           type == range_type_acpi_nvs || type == range_type_unusable || type == range_type_persistent;
}

// Every range, "KT: range I BASE LENGTH TYPE", the overflow record's after the block's 128, then the
// table's verdict: at most 128 in the block and more only in one overflow record behind a full table,
// no empty range or unknown type, and no two neighbours that the conversion should have merged (same
// type, the second starting where the first ends).
void check_ranges(const boot_parameter_block& b) {
    u32 overflow_records = 0;
    const range_overflow_record* overflow = find_overflow(b, overflow_records);
    const u32 count = b.memory_range_count;
    const u32 extra = overflow ? overflow->record_length / sizeof(memory_range_entry) : 0;
    const memory_range_entry* previous = nullptr;
    u32 empty = 0, unknown = 0, unmerged = 0;
    const u32 in_block = count < memory_range_capacity ? count : memory_range_capacity;
    for (u32 i = 0; i < in_block + extra; ++i) {
        const memory_range_entry& r = i < in_block ? b.memory_ranges[i] : overflow->extra_ranges[i - in_block];
        begin_line();
        put_string("range ");
        put_decimal(i);
        put_char(' ');
        put_memory_range(r.base_address, r.range_length, r.range_type);
        end_line();
        if (r.range_length == 0) ++empty;
        if (!known_range_type(r.range_type)) ++unknown;
        if (previous && previous->range_type == r.range_type &&
            previous->base_address + previous->range_length == r.base_address)
            ++unmerged;
        previous = &r;
    }
    const bool overflow_ok = overflow_records == 0 ||
                             (overflow_records == 1 && count == memory_range_capacity && extra > 0 &&
                              overflow->record_length % sizeof(memory_range_entry) == 0);
    const bool ok = count <= memory_range_capacity && overflow_ok && empty == 0 && unknown == 0 && unmerged == 0;
    begin_line();
    put_string("ranges ");
    put_decimal(count);
    put_string(" overflow ");
    put_decimal(extra);
    put_verdict(ok);
    if (count > memory_range_capacity) put_string(" more than the block holds");
    if (!overflow_ok) {
        put_string(" overflow records ");
        put_decimal(overflow_records);
    }
    if (empty) {
        put_string(" empty ");
        put_decimal(empty);
    }
    if (unknown) {
        put_string(" unknown types ");
        put_decimal(unknown);
    }
    if (unmerged) {
        put_string(" unmerged neighbours ");
        put_decimal(unmerged);
    }
    end_line();
}

// Every record, "KT: record I ADDRESS type T length L", then whether the loader's record, unchanged,
// is the first.
void check_loader_record(const boot_parameter_block& b) {
    u64 at = b.protocol_header.linked_record_list;
    u32 n = 0;
    for (; at && n < record_limit; ++n, at = record_at(at)->next_record) {
        begin_line();
        put_string("record ");
        put_decimal(n);
        put_char(' ');
        put_address(at);
        put_string(" type ");
        put_hex(record_at(at)->record_type, 8);
        put_string(" length ");
        put_decimal(record_at(at)->record_length);
        end_line();
    }
    const u64 first = b.protocol_header.linked_record_list;
    begin_line();
    put_string("loader_record ");
    if (!first) {
        put_string("none");
        put_verdict(false);
        end_line();
        return;
    }
    const linked_record& r = *record_at(first);
    bool body_same = r.record_length == loader_record_length;
    for (u32 i = 0; body_same && i < loader_record_length; ++i)
        body_same = r.record_data[i] == static_cast<u8>(loader_record_body[i]);
    put_address(first);
    put_string(" type ");
    put_hex(r.record_type, 8);
    put_string(" length ");
    put_decimal(r.record_length);
    put_string(" crc32 ");
    put_hex(crc32_update(0, r.record_data, r.record_length < 0x1000 ? r.record_length : 0x1000), 8);
    const bool ok = r.record_type == loader_record_type && body_same && at == 0;
    put_verdict(ok);
    if (r.record_type != loader_record_type) put_string(" not the loader's");
    else if (!body_same) put_string(" body changed");
    if (at) put_string(" list does not end");
    end_line();
}

// The output address that the extractor derives from the part's run address.
u64 output_for(u64 run, u32 alignment) {
    const u64 aligned = alignment ? (run + alignment - 1) & ~static_cast<u64>(alignment - 1) : run;
    return aligned < kernel_link_base ? kernel_link_base : aligned;
}

// "KT: part NEW preferred OLD moved|kept": after a move protected_entry_address names the new place and
// preferred_load_address the old one; the kernel runs at the output address of the new place.
void check_part(const boot_protocol_header& h, u64 output, const kt_efi_expectations& e) {
    const u64 run = h.protected_entry_address;
    const bool moved = run != h.preferred_load_address;
    const u64 expected_output = output_for(run, h.load_alignment);
    begin_line();
    put_string("part ");
    put_address(run);
    put_string(" preferred ");
    put_address(h.preferred_load_address);
    put_string(moved ? " moved" : " kept");
    const bool ok = moved == e.part_moved && output == expected_output;
    put_verdict(ok);
    if (moved != e.part_moved) put_string(e.part_moved ? " expected moved" : " expected kept");
    if (output != expected_output) {
        put_string(" output ");
        put_address(output);
        put_string(" expected ");
        put_address(expected_output);
    }
    end_line();
}

}  // namespace

bool apply_efi_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                      kt_efi_expectations& e, bool& known) {
    known = true;
    if (same(name, name_length, "framebuffer")) {
        if (!has_value) return false;
        e.framebuffer_none = same(value, value_length, "none");
        if (!e.framebuffer_none && !parse_size(value, value_length, e.framebuffer_width, e.framebuffer_height))
            return false;
        return e.has_framebuffer = true;
    }
    if (same(name, name_length, "ranges")) return e.list_ranges = has_value && same(value, value_length, "list");
    if (same(name, name_length, "loader_record"))
        return e.has_loader_record = has_value && same(value, value_length, "first");
    if (same(name, name_length, "part")) {
        if (!has_value || !(same(value, value_length, "moved") || same(value, value_length, "kept"))) return false;
        e.part_moved = same(value, value_length, "moved");
        return e.has_part = true;
    }
    known = false;
    return false;
}

void check_efi(const boot_parameter_block& b, u64 output, const kt_efi_expectations& e) {
    if (e.has_framebuffer) check_framebuffer(b.screen, e);
    if (e.list_ranges) check_ranges(b);
    if (e.has_loader_record) check_loader_record(b);
    if (e.has_part) check_part(b.protocol_header, output, e);
}
