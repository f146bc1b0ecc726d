// The image file: first sector with the MZ stub and PE/COFF header, boot protocol header, setup area,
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

namespace mkimage {

// File offsets of the first sector.
constexpr u32 mz_pe_offset_field = 0x3c;  // u32: file offset of the PE signature
constexpr u32 stub_message_offset = 0x40;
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
constexpr u32 setup_entry_offset = protocol_header_offset + sizeof(boot_protocol_header);
constexpr u32 reloc_block_size = 0x20;
constexpr u32 reloc_block_offset = protected_part_file_offset - reloc_block_size;
constexpr u32 pe_headers_size = sector_size;
constexpr u32 pe_file_alignment = 0x20;
// Linker version the image's PE header names.
constexpr u8 pe_linker_version_major = 2;
constexpr u8 pe_linker_version_minor = 0x14;

// What the setup sectors hold after the header: code and data from setup_entry_offset on, with the
// version text and setup_end_signature inside.
struct setup_area {
    byte_vector bytes;         // placed at setup_entry_offset
    u32 version_text_offset;   // file offset of the NUL-terminated version text
    u32 end_signature_offset;  // file offset of setup_end_signature, 4-byte aligned
    u16 heap_end;              // the header's setup_heap_end: end of the setup's own data
};

// Until the real-mode setup exists: a halt loop at the setup entry (cli; hlt; jmp back to the hlt), the
// version text, then setup_end_signature ending the setup's data.
setup_area placeholder_setup(std::string_view version_text);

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
