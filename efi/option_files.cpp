// efi_load_option_files: count the named files, open each on the boot volume, take one allocation for
// all of them below the ceiling and read them into it back to back, in pieces of at most file_read_step.
#include "efi/option_files.h"

#include "efi/boot_services.h"
#include "efi/command_line.h"
#include "efi/console_out.h"
#include "efi/file_protocol.h"
#include "efi/firmware_call.h"
#include "efi/memory.h"
#include "runtime/bytes.h"

namespace {

// The load area starts on a page boundary. The files inside it are packed without regard to
// alignment.
constexpr u64 load_area_alignment = efi_page_size;

bool is_separator(char c) { return c == '\\' || c == '/'; }
// NUL has to count as an end: it is what stops the name scan at the end of the command line. A tab
// does not end a name.
bool ends_name(char c) { return c == ' ' || c == '\n' || c == 0; }

// The list is a raw pool address, so entries are reached by arithmetic; i must stay below the
// count the list was allocated for.
file_list_entry* entry(u64 list, u64 i) { return physical<file_list_entry>(list + i * sizeof(file_list_entry)); }

// The clean-up of a failed load, in this order: the message, the load area, the files [first_open,
// open_end) of the list, the list.
efi_status give_up(efi_status status, const char* message, u64 list, u64 first_open, u64 open_end, u64 area = 0,
                   u64 total = 0) {
    if (message != nullptr) efi_console_out_ascii(message);
    // An area of 0 means none was taken yet. The total must be the size the area was allocated
    // with, since the page count is worked out from it again.
    if (area != 0) efi_release_pages(total, area);
    for (u64 i = first_open; i < open_end; ++i) efi_file_release(entry(list, i)->file_handle);
    efi_free_pool(list);
    return status;
}

// Reads size bytes of file to destination, at most file_read_step bytes per Read. A Read that delivers no
// byte while bytes remain, or more than it was asked for, fails the load like a failed Read.
efi_status read_whole_file(u64 file, u64 size, u64 destination) {
    for (u64 remaining = size; remaining > 0;) {
        const u64 asked = remaining < file_read_step ? remaining : file_read_step;
        // The count goes in as the number of bytes wanted and comes back as the number read, so it
        // is set afresh for each piece.
        u64 delivered = asked;
        const efi_status status = efi_read_file_part(file, &delivered, destination);
        if (efi_failed(status)) return status;
        // Without this test, a file that ends before its reported size would keep the loop running
        // forever, as remaining would no longer shrink.
        if (delivered == 0) return efi_end_of_file;
        if (delivered > asked) return efi_device_error;
        destination += delivered;
        remaining -= delivered;
    }
    return efi_success;
}

}  // namespace

const char* efi_next_option_name(const char* cursor, const char* option, efi_option_name* name) {
    if (option[0] == 0) return nullptr;  // an empty option string would stand everywhere
    const char* found = string_find(cursor, option);
    if (found == nullptr) return nullptr;
    // With option "initrd=" and the text "initrd=\boot\a.img quiet", the leading separator is
    // skipped, the name is "boot\a.img" with length 10, and the returned pointer stands on the
    // blank.
    const char* start = found + string_length(option);
    while (is_separator(*start)) ++start;
    const char* end = start;
    while (!ends_name(*end)) ++end;
    name->name = start;
    name->length = static_cast<u64>(end - start);
    // The end itself is returned, not the byte after it, so a name that runs up to the NUL still
    // leaves a valid cursor for the next search.
    return end;
}

void efi_file_name_utf16(const efi_option_name& name, u16 (&buffer)[efi_file_name_units]) {
    // One unit is kept back for the NUL: a 300-byte name is cut to 255 units, and the terminator
    // goes into buffer[255].
    const u64 units = name.length < efi_file_name_units - 1 ? name.length : efi_file_name_units - 1;
    for (u64 i = 0; i < units; ++i) buffer[i] = name.name[i] == '/' ? u16('\\') : efi_widen_byte(name.name[i]);
    buffer[units] = 0;
}

efi_status efi_load_option_files(u64 loaded_image, const char* command_line, const char* option, u64 ceiling,
                                 u64* address, u64* size) {
    if (address == nullptr || size == nullptr) return efi_invalid_parameter;
    *address = 0;
    *size = 0;
    if (command_line == nullptr || command_line[0] == 0) return efi_success;

    efi_option_name name;
    u64 count = 0;
    // This pass only counts. The loading loop repeats the same searches from the same start, so it
    // finds exactly this many names and its cursor never becomes null.
    for (const char* p = command_line; (p = efi_next_option_name(p, option, &name)) != nullptr;) ++count;
    if (count == 0) return efi_success;

    u64 list = 0;
    efi_status status = efi_allocate_pool(count * sizeof(file_list_entry), &list);
    if (efi_failed(status)) {
        efi_console_out_ascii("EFI stub: ERROR: Failed to alloc mem for file handle list\n");
        return status;
    }

    u64 root = 0;
    u64 total = 0;
    bool total_wraps = false;
    const char* cursor = command_line;
    for (u64 i = 0; i < count; ++i) {
        cursor = efi_next_option_name(cursor, option, &name);
        u16 file_name[efi_file_name_units];
        efi_file_name_utf16(name, file_name);
        if (i == 0) {
            // The volume is opened once, with the first name, and the same root serves every later
            // file.
            status = efi_open_boot_volume(loaded_image, &root);
            if (efi_failed(status)) return give_up(status, nullptr, list, 0, 0);
        }
        u64 file = 0;
        u64 file_size = 0;
        status = efi_open_file_sized(root, file_name, &file, &file_size);
        // Entries 0 to i - 1 are filled at this point. File i is not in the list, and
        // efi_open_file_sized has already closed it if it got as far as opening it.
        if (efi_failed(status)) return give_up(status, nullptr, list, 0, i);
        *entry(list, i) = {file, file_size};
        // The flag stays set once a sum has wrapped, even if later additions do not wrap.
        total_wraps |= __builtin_add_overflow(total, file_size, &total);
    }
    // A total of 0 counts as "all files empty" only without a wrap, because sizes adding up to
    // exactly 2^64 also leave 0. The files are closed and the outputs stay 0.
    if (!total_wraps && total == 0) return give_up(efi_success, nullptr, list, 0, count);

    // Sizes whose sum wraps cannot be placed: refused as the allocation that could not be had.
    u64 area = 0;
    status = total_wraps ? efi_out_of_resources : efi_alloc_highest(total, load_area_alignment, &area, ceiling);
    if (efi_failed(status)) {
        return give_up(status, "EFI stub: ERROR: Failed to alloc highmem for files\n", list, 0, count);
    }
    if (area > ceiling) {
        return give_up(efi_invalid_parameter, "EFI stub: ERROR: We've run out of free low memory\n", list, 0, count,
                       area, total);
    }

    u64 destination = area;
    for (u64 j = 0; j < count; ++j) {
        const file_list_entry e = *entry(list, j);
        status = read_whole_file(e.file_handle, e.file_size, destination);
        if (efi_failed(status)) {
            // Files before j were closed as soon as they were read, so the clean-up starts at j,
            // which is still open. Starting at 0 would close the earlier ones twice.
            return give_up(status, "EFI stub: ERROR: Failed to read file\n", list, j, count, area, total);
        }
        // Files follow each other without padding: sizes 0x1800 and 0x200 land at area and area +
        // 0x1800, and total is 0x1a00.
        destination += e.file_size;
        efi_file_release(e.file_handle);
    }
    // Only the list is given back here. The load area now belongs to the caller, and the outputs
    // are stored only after every file has been read.
    efi_free_pool(list);
    *address = area;
    *size = total;
    return efi_success;
}

efi_status efi_open_boot_volume(u64 loaded_image, u64* root) {
    // The path runs from the loaded image to its device handle, to that device's file system
    // protocol, to the root directory. Only the last step opens something, so a failure has
    // nothing to undo.
    const u64 device = efi_member(loaded_image, efi_table::loaded_image_device_handle);
    u64 file_system = 0;
    efi_status status = efi_handle_protocol(device, efi_simple_file_system_protocol_guid, &file_system);
    if (efi_failed(status)) {
        efi_console_out_ascii("Failed to handle fs_proto\n");
        return status;
    }
    u64 directory = 0;
    status = efi_call(efi_member(file_system, efi_table::file_system_open_volume), file_system,
                      efi_address(&directory));
    if (efi_failed(status)) {
        efi_console_out_ascii("Failed to open volume\n");
        return status;
    }
    *root = directory;
    return efi_success;
}

efi_status efi_open_file_sized(u64 root, const u16* name, u64* file, u64* size) {
    u64 handle = 0;
    efi_status status = efi_call(efi_member(root, efi_table::file_open), root, efi_address(&handle),
                                 efi_address(name), efi_file_mode_read, 0);
    if (efi_failed(status)) {
        efi_console_out_ascii("Failed to open file: ");
        efi_console_out_utf16(name);
        efi_console_out_ascii("\n");
        return status;
    }
    *file = handle;

    // GetInfo with no buffer answers the size the information needs.
    const u64 get_info = efi_member(handle, efi_table::file_get_info);
    const u64 info_type = efi_address(&efi_file_info_guid);
    u64 info_size = 0;
    status = efi_call(get_info, handle, info_type, efi_address(&info_size), 0);
    // Too small is the one useful answer, since it comes with the size needed. An unexpected
    // success is turned into efi_unsupported; otherwise the caller would take the closed file for
    // an open one.
    if (status != efi_buffer_too_small) {
        efi_console_out_ascii("Failed to get file info size\n");
        efi_file_release(handle);
        return efi_failed(status) ? status : efi_unsupported;
    }
    for (;;) {
        u64 info = 0;
        status = efi_allocate_pool(info_size, &info);
        if (efi_failed(status)) {
            efi_console_out_ascii("Failed to alloc mem for file info\n");
            efi_file_release(handle);
            return status;
        }
        status = efi_call(get_info, handle, info_type, efi_address(&info_size), info);
        // GetInfo has updated info_size to what it needs now, so the next round allocates a buffer
        // of that size.
        if (status == efi_buffer_too_small) {
            efi_free_pool(info);
            continue;
        }
        // The size must be read before the buffer goes back to the pool. It reaches the caller
        // only if the status tested below is a success.
        const u64 file_size = efi_load<u64>(info + efi_table::file_info_file_size);
        efi_free_pool(info);
        if (efi_failed(status)) {
            efi_console_out_ascii("Failed to get initrd info\n");
            efi_file_release(handle);
            return status;
        }
        *size = file_size;
        return efi_success;
    }
}
