// The image file: first sector with the boot sector stub and PE/COFF header, boot protocol header, setup area,
// base-relocation block, the protected-mode part with the patched move distance, and the CRC trailer.
#pragma once

#include <string>
#include <string_view>

#include "image/boot_protocol_header.h"
#include "image/image_layout.h"
#include "tools/mkimage/elf64.h"
#include "tools/mkimage/kernel_layout.h"
#include "tools/mkimage/move_distance.h"
#include "tools/mkimage/pe_header.h"
#include "tools/mkimage/setup_link.h"

namespace mkimage {

// File offsets of the first sector.
constexpr u32 mz_pe_offset_field = 0x3c;  // u32: file offset of the PE signature
constexpr u32 stub_message_offset = boot_sector_message_offset;
constexpr char stub_message[] = "Use a boot loader.\r\n\nRemove disk and press any key to reboot...\r\n";
constexpr u32 pe_signature_offset = stub_message_offset + sizeof stub_message;
constexpr u32 coff_header_offset = pe_signature_offset + sizeof pe_signature;
constexpr u32 optional_header_offset = coff_header_offset + sizeof(coff_file_header);
constexpr u32 section_table_offset = optional_header_offset + sizeof(pe32plus_optional_header);
constexpr u32 section_count = 4;  // .setup, .reloc, .text, .bss
constexpr u32 section_table_end = section_table_offset + section_count * sizeof(pe_section_header);
static_assert(pe_signature_offset == 0x82 && section_table_end <= protocol_header_offset - 2);

// The setup sectors and the base-relocation block that ends them.
constexpr u32 setup_area_offset = sector_size;
constexpr u32 reloc_block_offset = setup_loaded_end;
constexpr u32 pe_headers_size = sector_size;
constexpr u32 pe_file_alignment = 0x20;
// Linker version the image's PE header names.
constexpr u8 pe_linker_version_major = 2;
constexpr u8 pe_linker_version_minor = 0x14;

struct image_inputs {
    const elf_file& kernel;
    const elf_file& part;
    std::string payload_name;
    byte_view payload;
    const setup_area& setup;
    u64 inflation_step = 1;
};

struct image_report {
    kernel_extent kernel;
    inflation_profile inflation;
    move_distance distance;
    u64 memory_needed;
    u64 page_tables_end;  // end of the moved copy's page tables, from the output address
    u64 payload_start;
    u64 payload_bytes;
    u64 part_bytes;
};

struct built_image {
    byte_vector file;
    image_report report;
};

// Checks every input against the others and lays the file out; throws build_error on any refusal.
built_image build_image(const image_inputs& inputs);

}  // namespace mkimage
