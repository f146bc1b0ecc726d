// Fuzz target: exit_boot and the memory-range conversion over a firmware memory map from the input, on a
// fake firmware of either width whose pool the target serves itself: every pool buffer (the maps, the
// overflow buffer) ends at an inaccessible page and becomes inaccessible when freed, and the block and the
// loader's records lie between such pages too. The block's table, the overflow record and every other
// byte of the block and the records are held against a model of the conversion; the map loop against the
// rules it must keep (one ExitBootServices retry, the maps released, a buffer for every range beyond 128,
// "exit_boot() failed!" exactly when boot services stay on). A second mode runs the conversion alone on
// a map and an overflow buffer of sizes from the input.
//
// Input: flags (bit 0: 64-bit firmware; bits 1-2: ExitBootServices refusals; bit 3: the conversion
// alone; bits 4-5: loader records already in the list; bit 6: the first pool allocations add a
// descriptor to the map each; bit 7: one AllocatePool or GetMemoryMap call fails), the descriptor size
// (selector), the descriptor version, the failing call's number, a parameter (with exit_boot: bits 0-1
// the descriptors each refusal adds, bits 2-3 the allocations that add one, less 1; the conversion alone:
// bits 0-3 the map's bytes beyond its last descriptor, bits 4-7 the overflow buffer, 0 for none, else
// the size needed shifted by bits 4-7 less 8 entries and bits 0-1 less 1 bytes), then the descriptors.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "efi/exit_boot.h"
#include "efi/firmware_call.h"
#include "efi/service_record.h"
#include "image/boot_parameter_block.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

constexpr u64 efi_page = 4096;
constexpr size_t most_descriptors = 600;
constexpr u8 pool_fill = 0xa5;
constexpr u8 block_fill_seed = 0x3c;
constexpr u64 firmware_arena = 0x10000;  // tables only: the target serves the pool
constexpr u64 narrow_window_base = 0x40000000;  // below 4 GiB, clear of the fake's own windows
constexpr u64 window_bytes = 64 << 20;

// E820 type of UEFI types 0 to 14, from the UEFI and ACPI memory type tables.
constexpr u32 e820_of[15] = {2, 1, 1, 1, 1, 2, 2, 1, 5, 3, 4, 2, 2, 2, 7};

// Pool memory: 64-bit firmware's anywhere (above 4 GiB in practice), 32-bit firmware's below 4 GiB.
fuzz::guarded_arena& window(bool wide) {
    static fuzz::guarded_arena high(window_bytes);
    static fuzz::guarded_arena low(window_bytes, narrow_window_base);
    return wide ? high : low;
}

u64 address_of(const void* p) { return reinterpret_cast<u64>(p); }

// The model: descriptors in order, types above 14 and ranges beyond the address space skipped (neither
// gives an entry nor ends a merge run), each joining the previous entry when the E820 types agree and it
// starts where that entry ends. opens_129th: the index of the descriptor that opens entry 129; failed:
// the overflow buffer has no room for the descriptors from there on (the conversion then stops there).
struct conversion {
    std::vector<memory_range_entry> entries;
    std::optional<size_t> opens_129th;
    bool failed = false;
};

conversion convert(const std::vector<fake_memory_descriptor>& map, bool has_overflow, u64 overflow_size) {
    conversion c;
    for (size_t i = 0; i < map.size(); ++i) {
        const fake_memory_descriptor& d = map[i];
        u64 bytes, end;
        if (d.type > 14 || __builtin_mul_overflow(d.pages, efi_page, &bytes) ||
            __builtin_add_overflow(d.start, bytes, &end))
            continue;
        const u32 type = e820_of[d.type];
        if (!c.entries.empty()) {
            memory_range_entry& last = c.entries.back();
            if (last.range_type == type && last.base_address + last.range_length == d.start) {
                last.range_length += bytes;
                continue;
            }
        }
        if (c.entries.size() == memory_range_capacity) {
            c.opens_129th = i;
            if (!has_overflow || (map.size() - i) * sizeof(memory_range_entry) + sizeof(range_overflow_record) >
                                     overflow_size) {
                c.failed = true;
                return c;
            }
        }
        c.entries.push_back({d.start, bytes, type});
    }
    return c;
}

// The descriptors of the input; starts follow the previous descriptor's end, leave a gap, repeat its start
// or come from the input, so that runs to merge are common.
std::vector<fake_memory_descriptor> read_descriptors(fuzz::input_reader& in) {
    std::vector<fake_memory_descriptor> map;
    u64 previous_start = 0, previous_end = 0;
    while (in.size > 0 && map.size() < most_descriptors) {
        const u8 t = in.byte();
        const u8 shape = in.byte();
        fake_memory_descriptor d{};
        d.type = t < 0xf0 ? t % 16 : t == 0xff ? 0x80000000u : t == 0xfe ? 0x70000000u : t;
        switch (shape & 3) {
            case 0: d.start = previous_end; break;
            case 1: d.start = previous_end + efi_page * (1 + in.byte()); break;
            case 2: d.start = in.u64le(); break;
            default: d.start = previous_start; break;
        }
        switch ((shape >> 2) & 3) {
            case 0: d.pages = 1 + u64(in.byte()); break;
            case 1: d.pages = in.u16le(); break;
            case 2: d.pages = in.u64le(); break;
            default: d.pages = u64(in.byte()) << 40; break;
        }
        d.attribute = (shape & 0x10) ? 0xf : 0;
        previous_start = d.start;
        previous_end = d.start + d.pages * efi_page;
        map.push_back(d);
    }
    return map;
}

u32 descriptor_size_of(u8 selector) { return selector < 16 ? u32(selector) * 3 : 40 + u32(selector - 16); }

// The block between guard pages, filled with a pattern, and a copy of it as the model changes it.
struct block_pair {
    boot_parameter_block* block;
    std::vector<u8> expected;

    boot_parameter_block& model() { return *reinterpret_cast<boot_parameter_block*>(expected.data()); }
    void compare(const std::string& what) const {
        const u8* bytes = reinterpret_cast<const u8*>(block);
        const auto at = std::mismatch(bytes, bytes + sizeof *block, expected.begin()).first - bytes;
        char offset[16];
        std::snprintf(offset, sizeof offset, "0x%03zx", size_t(at));
        FUZZ_CHECK(at == sizeof *block, what + ": block byte " + offset);
    }
};

block_pair make_block(fuzz::guarded_arena& memory) {
    auto* block = reinterpret_cast<boot_parameter_block*>(memory.allocate(sizeof(boot_parameter_block)));
    u8* bytes = reinterpret_cast<u8*>(block);
    for (u64 i = 0; i < sizeof *block; ++i) bytes[i] = u8(block_fill_seed + i * 13 + (i >> 7));
    return {block, std::vector<u8>(bytes, bytes + sizeof *block)};
}

// Loader records already in the list, each 16 bytes of head and as many of data, between guard pages.
std::vector<linked_record*> add_records(fuzz::guarded_arena& memory, block_pair& b, u32 count) {
    std::vector<linked_record*> records;
    for (u32 i = 0; i < count; ++i) {
        auto* r = reinterpret_cast<linked_record*>(memory.allocate(32));
        r->next_record = 0;
        r->record_type = 0x100 + i;
        r->record_length = 16;
        std::memset(r->record_data, int(0x40 + i), 16);
        if (records.empty())
            b.block->protocol_header.linked_record_list = address_of(r);
        else
            records.back()->next_record = address_of(r);
        records.push_back(r);
    }
    if (count == 0) b.block->protocol_header.linked_record_list = 0;
    b.model().protocol_header.linked_record_list = b.block->protocol_header.linked_record_list;
    return records;
}

// The model's entries in the block and behind them in the overflow buffer, and the record appended.
void expect_conversion(block_pair& b, const conversion& c, const std::vector<linked_record*>& records, u64 overflow,
                       std::vector<u8>& overflow_expected) {
    boot_parameter_block& m = b.model();
    m.memory_kib_above_1m = 0x8000;
    const size_t in_block = std::min<size_t>(c.entries.size(), memory_range_capacity);
    std::copy_n(c.entries.begin(), in_block, m.memory_ranges);
    if (c.failed) return;
    m.memory_range_count = u8(in_block);
    if (c.entries.size() <= memory_range_capacity) return;
    range_overflow_record head{0, record_type_range_overflow,
                               u32((c.entries.size() - memory_range_capacity) * sizeof(memory_range_entry))};
    std::memcpy(overflow_expected.data(), &head, sizeof head);
    std::memcpy(overflow_expected.data() + sizeof head, c.entries.data() + memory_range_capacity, head.record_length);
    if (records.empty()) m.protocol_header.linked_record_list = overflow;
}

void check_records(const std::vector<linked_record*>& records, u64 appended) {
    for (size_t i = 0; i < records.size(); ++i) {
        const linked_record* r = records[i];
        const u64 next = i + 1 < records.size() ? address_of(records[i + 1]) : appended;
        FUZZ_CHECK(r->next_record == next, "record " + std::to_string(i) + "'s next_record");
        FUZZ_CHECK(r->record_type == 0x100 + i && r->record_length == 16, "record " + std::to_string(i) + "'s head");
        for (u8 byte : std::vector<u8>(r->record_data, r->record_data + 16))
            FUZZ_CHECK(byte == 0x40 + i, "record " + std::to_string(i) + "'s data");
    }
}

std::string entries_text(const conversion& c) { return std::to_string(c.entries.size()) + " entries"; }

// The conversion alone: the map as the block's firmware_info names it, with bytes beyond its last
// descriptor, and an overflow buffer of a size around the one needed (or none).
void run_conversion_alone(bool wide, u32 descriptor_size, u8 parameter, u32 records_count,
                          const std::vector<fake_memory_descriptor>& descriptors) {
    fuzz::guarded_arena& memory = window(wide);
    // The map's descriptors are read in the structure's 40 bytes: the fetch refuses shorter strides.
    descriptor_size = std::max<u32>(descriptor_size, sizeof(efi_memory_descriptor));
    const u64 trailing = (parameter & 0x0f) % descriptor_size;
    const u64 map_size = descriptors.size() * descriptor_size + trailing;
    u8* map = memory.allocate(map_size);
    std::memset(map, 0xee, map_size);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        const fake_memory_descriptor& d = descriptors[i];
        const efi_memory_descriptor e{d.type, 0, d.start, 0, d.pages, d.attribute};
        std::memcpy(map + i * descriptor_size, &e, sizeof e);
    }

    block_pair b = make_block(memory);
    const std::vector<linked_record*> records = add_records(memory, b, records_count);
    firmware_info_area& info = b.block->firmware_info;
    info.memory_map_low = u32(address_of(map));
    info.memory_map_high = u32(address_of(map) >> 32);
    info.memory_map_size = u32(map_size);
    info.descriptor_size = descriptor_size;
    b.model().firmware_info = info;

    // The size needed where the first range beyond 128 opens, shifted by up to 7 entries either way.
    const conversion roomy = convert(descriptors, true, ~u64(0));
    const u64 needed = roomy.opens_129th
                           ? (descriptors.size() - *roomy.opens_129th) * sizeof(memory_range_entry) +
                                 sizeof(range_overflow_record)
                           : sizeof(range_overflow_record);
    const bool has_overflow = (parameter >> 4) != 0;
    const s64 shift = (s64(parameter >> 4) - 8) * s64(sizeof(memory_range_entry)) + s64(parameter & 3) - 1;
    const u64 overflow_size = has_overflow ? u64(std::max<s64>(0, s64(needed) + shift)) : 0;
    u8* overflow_bytes = has_overflow ? memory.allocate(overflow_size) : nullptr;
    if (overflow_bytes) std::memset(overflow_bytes, pool_fill, overflow_size);
    const u64 overflow = address_of(overflow_bytes);

    const conversion c = convert(descriptors, has_overflow, overflow_size);
    std::vector<u8> overflow_expected(overflow_size, pool_fill);
    expect_conversion(b, c, records, overflow, overflow_expected);

    const bool converted = efi_convert_memory_map(b.block, overflow, overflow_size);
    const std::string what = std::to_string(descriptors.size()) + " descriptors of " +
                             std::to_string(descriptor_size) + " bytes, " + entries_text(c) + ", overflow buffer " +
                             (has_overflow ? std::to_string(overflow_size) + " bytes" : std::string("none"));
    FUZZ_CHECK(converted == !c.failed, what);
    b.compare(what);
    if (overflow_bytes)
        FUZZ_CHECK(std::equal(overflow_bytes, overflow_bytes + overflow_size, overflow_expected.begin()),
                   what + ": the overflow buffer");
    const bool linked = converted && c.entries.size() > memory_range_capacity;
    check_records(records, linked && !records.empty() ? overflow : 0);
    for (size_t i = 0; i < descriptors.size(); ++i) {
        efi_memory_descriptor e;
        std::memcpy(&e, map + i * descriptor_size, sizeof e);
        FUZZ_CHECK(e.type == descriptors[i].type && e.physical_start == descriptors[i].start &&
                       e.number_of_pages == descriptors[i].pages,
                   what + ": the map changed");
    }
}

// A pool buffer the target handed out; a map buffer is one the stub passed to GetMemoryMap.
struct pool_buffer {
    u8* bytes;
    u64 size;
    bool live;
    bool map;
};

void run_exit_boot(u8 flags, u32 descriptor_size, u32 version, u8 failing_call, u8 parameter,
                   std::vector<fake_memory_descriptor> descriptors) {
    const bool wide = flags & 1;
    const u32 refusals = (flags >> 1) & 3;
    const u32 records_count = (flags >> 4) & 3;
    const bool allocations_grow_the_map = flags & 0x40;
    const bool one_call_fails = flags & 0x80;
    fuzz::guarded_arena& memory = window(wide);

    fake_firmware fw(wide, firmware_arena);
    efi_service_record* record = &efi_service_records[wide ? efi_record_64bit : efi_record_32bit];
    const u64 routine = record->call_routine;
    std::memset(static_cast<void*>(record), 0, sizeof *record);
    record->call_routine = routine;
    record->firmware_is_64bit = wide;
    record->image_handle = fw.image_handle;
    record->system_table = fw.system_table;
    active_service_record = address_of(record);
    if (!efi_fill_service_record(record)) std::abort();

    fw.memory_map = std::move(descriptors);
    fw.descriptor_size = descriptor_size;
    fw.descriptor_version = version;
    fw.exit_boot_refusals = refusals;

    block_pair b = make_block(memory);
    const std::vector<linked_record*> records = add_records(memory, b, records_count);

    std::vector<pool_buffer> pool;
    u32 failable_calls = 0;
    u32 growths_left = 1 + ((parameter >> 2) & 3);
    bool a_call_failed = false;
    auto live_buffer = [&](u64 address) -> pool_buffer* {
        for (pool_buffer& p : pool)
            if (p.live && address_of(p.bytes) == address) return &p;
        return nullptr;
    };
    auto fails_now = [&]() {
        const bool fail = one_call_fails && failable_calls++ == failing_call;
        a_call_failed |= fail;
        return fail;
    };
    fw.intercept = [&](const fake_call& call) -> std::optional<u64> {
        const auto& a = call.args;
        if (call.service == "AllocatePool") {
            if (a[0] != fake_efi::loader_data) fw.misuse.push_back("pool of a type other than EfiLoaderData");
            if (!wide && a[1] > 0xffffffffu) fw.misuse.push_back("pool size beyond the natural word");
            if (fails_now()) return fake_efi::out_of_resources;
            u8* bytes = memory.allocate(a[1]);
            std::memset(bytes, pool_fill, a[1]);
            pool.push_back({bytes, a[1], true, false});
            fw.store_word(a[2], address_of(bytes));
            // Firmware may split a range for the pool; the fetch's slack covers a change, not endless ones.
            if (allocations_grow_the_map && growths_left > 0) {
                --growths_left;
                const fake_memory_descriptor& last = fw.memory_map.empty() ? fake_memory_descriptor{} : fw.memory_map.back();
                fw.memory_map.push_back({fake_efi::loader_data, last.start + last.pages * efi_page, 1});
            }
            return fake_efi::success;
        }
        if (call.service == "FreePool") {
            pool_buffer* p = live_buffer(a[0]);
            if (!p) {
                fw.misuse.push_back("FreePool of memory that is no live pool allocation");
                return fake_efi::invalid_parameter;
            }
            p->live = false;
            memory.release(p->bytes, p->size);
            return fake_efi::success;
        }
        if (call.service == "GetMemoryMap") {
            if (pool_buffer* p = live_buffer(a[1])) {
                p->map = true;
                if (fw.load_word(a[0]) > p->size) fw.misuse.push_back("GetMemoryMap told of more bytes than the buffer holds");
            } else {
                fw.misuse.push_back("GetMemoryMap into memory that is no live pool allocation");
            }
            if (fails_now()) return fake_efi::device_error;
            return std::nullopt;
        }
        if (call.service == "ExitBootServices" && fw.exit_boot_refusals > 0) {
            // The map changed under the caller: that is why the call is refused.
            for (u32 i = 0; i < (parameter & 3u); ++i) {
                const u64 start = 0x100000000 + u64(fw.calls_to("ExitBootServices").size()) * 0x100000 + i * efi_page;
                fw.memory_map.push_back({fake_efi::conventional_memory, start, 1});
            }
        }
        return std::nullopt;
    };

    const exit_boot_result result = exit_boot(b.block);

    const std::string what = std::string(wide ? "64" : "32") + "-bit firmware, " +
                             std::to_string(fw.memory_map.size()) + " descriptors of " +
                             std::to_string(descriptor_size) + " bytes, " + std::to_string(refusals) + " refusals" +
                             (a_call_failed ? ", a failed call" : "");
    for (const std::string& m : fw.misuse) FUZZ_CHECK(false, what + ": firmware misuse: " + m);
    const size_t exits = fw.calls_to("ExitBootServices").size();
    FUZZ_CHECK(exits <= 2, what + ": ExitBootServices called " + std::to_string(exits) + " times");

    const bool fails = a_call_failed || descriptor_size < sizeof(efi_memory_descriptor) || refusals >= 2;
    FUZZ_CHECK(result != exit_boot_result::failed_after_exit, what + ": the conversion failed after ExitBootServices");
    FUZZ_CHECK((result == exit_boot_result::failed_with_services) == fails, what + ": the outcome");
    FUZZ_CHECK(fw.exited == !fails, what + ": boot services");
    FUZZ_CHECK(fw.console_text() == (fails ? "exit_boot() failed!\r\n" : ""), what + ": console '" + fw.console_text() + "'");

    std::vector<pool_buffer*> maps, overflows;
    for (pool_buffer& p : pool)
        if (p.live) (p.map ? maps : overflows).push_back(&p);
    FUZZ_CHECK(overflows.size() <= 1, what + ": " + std::to_string(overflows.size()) + " overflow buffers kept");

    if (fails) {
        FUZZ_CHECK(maps.empty(), what + ": a map kept after the failure");
        // firmware_info may describe a refused map; nothing else changes.
        std::memcpy(&b.model().firmware_info, &b.block->firmware_info, sizeof b.block->firmware_info);
        b.compare(what);
        check_records(records, 0);
        return;
    }

    FUZZ_CHECK(maps.size() == 1, what + ": " + std::to_string(maps.size()) + " maps kept");
    const u64 n = fw.memory_map.size();
    const u64 map = address_of(maps[0]->bytes);
    firmware_info_area& info = b.model().firmware_info;
    std::memcpy(info.loader_signature, wide ? "EL64" : "EL32", 4);
    info.system_table_low = u32(fw.system_table);
    info.system_table_high = u32(fw.system_table >> 32);
    info.descriptor_size = descriptor_size;
    info.descriptor_version = version;
    info.memory_map_low = u32(map);
    info.memory_map_high = u32(map >> 32);
    info.memory_map_size = u32(n * descriptor_size);

    pool_buffer* overflow = overflows.empty() ? nullptr : overflows[0];
    if (n > memory_range_capacity) {
        FUZZ_CHECK(overflow && overflow->size >= (n - memory_range_capacity) * sizeof(memory_range_entry) +
                                                     sizeof(range_overflow_record),
                   what + ": no overflow buffer for every descriptor beyond 128");
    }
    const conversion c = convert(fw.memory_map, overflow != nullptr, overflow ? overflow->size : 0);
    FUZZ_CHECK(!c.failed, what + ": the model's conversion found no room");
    std::vector<u8> overflow_expected(overflow ? overflow->size : 0, pool_fill);
    const u64 overflow_address = overflow ? address_of(overflow->bytes) : 0;
    expect_conversion(b, c, records, overflow_address, overflow_expected);
    b.compare(what + ", " + entries_text(c));
    if (overflow)
        FUZZ_CHECK(std::equal(overflow->bytes, overflow->bytes + overflow->size, overflow_expected.begin()),
                   what + ", " + entries_text(c) + ": the overflow buffer");
    const bool linked = c.entries.size() > memory_range_capacity;
    check_records(records, linked && !records.empty() ? overflow_address : 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const u8* data, size_t size) {
    fuzz::input_reader in{data, size};
    const u8 flags = in.byte();
    const u32 descriptor_size = descriptor_size_of(in.byte());
    const u32 version = in.byte();
    const u8 failing_call = in.byte();
    const u8 parameter = in.byte();
    const std::vector<fake_memory_descriptor> descriptors = read_descriptors(in);

    window(true).reset();
    window(false).reset();
    if (flags & 8)
        run_conversion_alone(flags & 1, descriptor_size, parameter, (flags >> 4) & 3, descriptors);
    else
        run_exit_boot(flags, descriptor_size, version, failing_call, parameter, descriptors);
    return 0;
}
