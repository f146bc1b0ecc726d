// The firmware memory map and the stub's own page placement: first fit in map order, or the highest
// aligned address below a ceiling. Pages are always requested at an address the stub chose.
#include "efi/memory.h"

#include "efi/boot_services.h"
#include "efi/firmware_call.h"

namespace {

constexpr u64 smallest_alignment = efi_page_size;

u64 raised_alignment(u64 alignment) { return alignment < smallest_alignment ? smallest_alignment : alignment; }

// A conventional range that holds at least the given number of pages.
bool offers_pages(const efi_memory_descriptor& d, u64 pages) {
    return d.type == efi_conventional_memory && d.number_of_pages >= pages;
}

struct fetched_map {
    efi_memory_map map;
    efi_status status;
};

fetched_map fetch_map() {
    fetched_map f{};
    f.status = efi_fetch_memory_map(&f.map.buffer, &f.map.size, &f.map.descriptor_size, nullptr, nullptr);
    return f;
}

}  // namespace

efi_memory_descriptor efi_memory_map::descriptor(u64 i) const {
    return efi_load<efi_memory_descriptor>(buffer + i * descriptor_size);
}

bool efi_descriptor_end(const efi_memory_descriptor& d, u64* end) {
    u64 bytes;
    return !__builtin_mul_overflow(d.number_of_pages, efi_page_size, &bytes) &&
           !__builtin_add_overflow(d.physical_start, bytes, end);
}

efi_status efi_fetch_memory_map(u64* map, u64* map_size, u64* descriptor_size, u32* descriptor_version, u64* key) {
    const efi_service_record* record = efi_active_record();
    *map_size = efi_first_map_size;
    for (;;) {
        // The buffer size must fit the firmware's natural word: AllocatePool would get a wrapped size.
        if (*map_size > efi_word_max() - efi_map_size_slack) return efi_out_of_resources;
        *map_size += efi_map_size_slack;
        u64 buffer = 0;
        efi_status status = efi_allocate_pool(*map_size, &buffer);
        if (efi_failed(status)) return status;

        *descriptor_size = 0;
        u64 map_key = 0;
        u32 version = 0;
        status = efi_call(record->get_memory_map, efi_address(map_size), buffer, efi_address(&map_key),
                          efi_address(descriptor_size), efi_address(&version));
        if (status == efi_buffer_too_small) {
            efi_free_pool(buffer);
            continue;
        }
        if (efi_failed(status)) {
            efi_free_pool(buffer);
            return status;
        }
        // A descriptor size below the structure's would read past the map; 0 would divide by zero, and the
        // block records the size in 32 bits.
        if (*descriptor_size < efi_smallest_descriptor_size || *descriptor_size > 0xffffffffu) {
            efi_free_pool(buffer);
            return efi_unsupported;
        }
        if (key) *key = map_key;
        if (descriptor_version) *descriptor_version = version;
        *map = buffer;
        return efi_success;
    }
}

efi_status efi_alloc_first_fit(u64 size, u64 alignment, u64* address) {
    return efi_alloc_first_fit_within(size, alignment, 0, ~u64(0), address);
}

efi_status efi_alloc_first_fit_within(u64 size, u64 alignment, u64 floor, u64 ceiling, u64* address) {
    if (efi_page_count_wraps(size)) return efi_not_found;
    const fetched_map f = fetch_map();
    if (efi_failed(f.status)) return f.status;

    alignment = raised_alignment(alignment);
    const u64 pages = efi_page_count(size);
    efi_status result = efi_not_found;
    for (u64 i = 0; i < f.map.count(); ++i) {
        const efi_memory_descriptor d = f.map.descriptor(i);
        u64 end;
        if (!offers_pages(d, pages) || !efi_descriptor_end(d, &end)) continue;
        // Rounded up to the alignment; a range that starts at 0 gives the alignment itself, never 0.
        const u64 start = d.physical_start < floor ? floor : d.physical_start;
        const u64 before_start = start == 0 ? 7 : start - 1;
        const u64 candidate = (before_start | (alignment - 1)) + 1;
        if (candidate < start) continue;  // the rounding wrapped
        const u64 limit = end < ceiling ? end : ceiling;
        if (candidate > limit || size > limit - candidate) continue;
        if (!efi_failed(efi_allocate_pages_at(candidate, pages))) {
            *address = candidate;
            result = efi_success;
            break;
        }
    }
    efi_free_pool(f.map.buffer);
    return result;
}

efi_status efi_alloc_highest(u64 size, u64 alignment, u64* address, u64 ceiling) {
    if (efi_page_count_wraps(size)) return efi_not_found;
    const fetched_map f = fetch_map();
    if (efi_failed(f.status)) return f.status;

    alignment = raised_alignment(alignment);
    const u64 pages = efi_page_count(size);
    for (;;) {
        u64 best = 0;
        for (u64 i = 0; i < f.map.count(); ++i) {
            const efi_memory_descriptor d = f.map.descriptor(i);
            u64 end;
            if (!offers_pages(d, pages) || !efi_descriptor_end(d, &end)) continue;
            if (end > ceiling) end = ceiling;
            if (d.physical_start > end || size > end - d.physical_start) continue;
            const u64 candidate = (end - size) & ~(alignment - 1);
            if (candidate < d.physical_start || candidate == 0) continue;
            if (candidate > best) best = candidate;
        }
        if (best == 0) break;
        if (!efi_failed(efi_allocate_pages_at(best, pages))) {
            *address = best;
            efi_free_pool(f.map.buffer);
            return efi_success;
        }
        // The next candidate lies wholly below the one the firmware refused.
        ceiling = best;
    }
    efi_free_pool(f.map.buffer);
    return efi_not_found;
}

efi_status efi_release_pages(u64 size, u64 address) {
    if (size == 0) return efi_success;
    if (efi_page_count_wraps(size)) return efi_invalid_parameter;
    const u64 free_pages = efi_active_record()->free_pages;
    const u64 pages = efi_page_count(size);
    // EFI_PHYSICAL_ADDRESS is 64 bits wide: two stack words on 32-bit firmware.
    if (efi_firmware_is_64bit()) return efi_call(free_pages, address, pages);
    return efi_call(free_pages, address & 0xffffffffu, address >> 32, pages);
}

u64 efi_lowest_writeback_base() {
    const fetched_map f = fetch_map();
    if (efi_failed(f.status)) return ~u64(0);
    u64 lowest = ~u64(0);
    for (u64 i = 0; i < f.map.count(); ++i) {
        const efi_memory_descriptor d = f.map.descriptor(i);
        if ((d.attribute & efi_memory_write_back) && d.physical_start < lowest) lowest = d.physical_start;
    }
    efi_free_pool(f.map.buffer);
    return lowest;
}
