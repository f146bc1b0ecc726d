// PE/COFF records of the image's first sector (Microsoft PE format: COFF file header, PE32+ optional
// header, section table).
#pragma once

#include "image/types.h"

namespace mkimage {

// Lays out PE header records byte for byte as they stand in the file. The structs are packed so
// that no padding slips in, and the checks on sizes and offsets tie each record to its format.
// Multi-byte fields are in the host's byte order, which matches the little-endian format only on a
// little-endian host. The constants at the end are values for these records' fields and the
// signature before them.
struct [[gnu::packed]] coff_file_header {
    u16 machine;
    u16 number_of_sections;
    u32 time_date_stamp;
    u32 pointer_to_symbol_table;
    u32 number_of_symbols;
    u16 size_of_optional_header;
    u16 characteristics;
};
static_assert(sizeof(coff_file_header) == 20);

struct [[gnu::packed]] pe_data_directory {
    u32 virtual_address;
    u32 size;
};

// Sets the size of the optional header, so number_of_rva_and_sizes and size_of_optional_header in
// a filled header have to agree with it.
constexpr u32 pe_data_directory_count = 6;  // export, import, resource, exception, certificate, base relocation

struct [[gnu::packed]] pe32plus_optional_header {
    u16 magic;
    u8 major_linker_version;
    u8 minor_linker_version;
    u32 size_of_code;
    u32 size_of_initialized_data;
    u32 size_of_uninitialized_data;
    u32 address_of_entry_point;
    u32 base_of_code;
    // Eight bytes wide in PE32+, where PE32 has a 4-byte base_of_data followed by a 4-byte base.
    u64 image_base;
    u32 section_alignment;
    u32 file_alignment;
    u16 major_operating_system_version;
    u16 minor_operating_system_version;
    u16 major_image_version;
    u16 minor_image_version;
    u16 major_subsystem_version;
    u16 minor_subsystem_version;
    u32 win32_version_value;
    u32 size_of_image;
    u32 size_of_headers;
    u32 check_sum;
    u16 subsystem;
    u16 dll_characteristics;
    u64 size_of_stack_reserve;
    u64 size_of_stack_commit;
    u64 size_of_heap_reserve;
    u64 size_of_heap_commit;
    u32 loader_flags;
    u32 number_of_rva_and_sizes;
    pe_data_directory data_directories[pe_data_directory_count];
};
KORVU_FIELD_AT(pe32plus_optional_header, size_of_code, 4);
KORVU_FIELD_AT(pe32plus_optional_header, address_of_entry_point, 16);
KORVU_FIELD_AT(pe32plus_optional_header, image_base, 24);
KORVU_FIELD_AT(pe32plus_optional_header, section_alignment, 32);
KORVU_FIELD_AT(pe32plus_optional_header, size_of_image, 56);
KORVU_FIELD_AT(pe32plus_optional_header, subsystem, 68);
KORVU_FIELD_AT(pe32plus_optional_header, size_of_stack_reserve, 72);
KORVU_FIELD_AT(pe32plus_optional_header, loader_flags, 104);
KORVU_FIELD_AT(pe32plus_optional_header, data_directories, 112);
// The fixed fields take 112 bytes and six directories of 8 bytes take 48, together 160 or 0xa0.
static_assert(sizeof(pe32plus_optional_header) == 0xa0);

struct [[gnu::packed]] pe_section_header {
    // Padded with zeros; a name of exactly eight characters has no terminating NUL.
    char name[8];
    u32 virtual_size;
    u32 virtual_address;
    u32 size_of_raw_data;
    u32 pointer_to_raw_data;
    u32 pointer_to_relocations;
    u32 pointer_to_line_numbers;
    u16 number_of_relocations;
    u16 number_of_line_numbers;
    u32 characteristics;
};
static_assert(sizeof(pe_section_header) == 40);

constexpr u8 pe_signature[4] = {'P', 'E', 0, 0};
constexpr u16 coff_machine_x86_64 = 0x8664;
// Executable image, line numbers stripped, debug information stripped.
constexpr u16 coff_characteristics_image = 0x0206;
// Has to go with pe32plus_optional_header: a reader picks the field layout by this number.
constexpr u16 pe32plus_magic = 0x020b;
constexpr u16 pe_subsystem_efi_application = 10;
// Code, 16-byte alignment, execute, read.
constexpr u32 section_code = 0x60500020;
// Initialised data, 1-byte alignment, discardable, read.
constexpr u32 section_discardable_data = 0x42100040;
// Uninitialised data, not paged, read, write.
constexpr u32 section_uninitialised_data = 0xc8000080;

}  // namespace mkimage
