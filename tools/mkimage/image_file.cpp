// Lays out the image file and fills its size-dependent fields, then the CRC trailer.
#include "tools/mkimage/image_file.h"

#include <algorithm>
#include <cstring>

#include "image/boot_parameter_block.h"
#include "image/header_values.h"
#include "tools/mkimage/crc32_register.h"
#include "tools/mkimage/gzip_member.h"
#include "tools/mkimage/protected_part.h"

namespace mkimage {

namespace {

// The base-relocation block: u32 page address, u32 block size, one u16 entry of type 0, which relocates
// nothing; the page address is the block's end. Zero bytes fill the rest of the section.
constexpr u32 reloc_block_bytes = 10;
constexpr u32 reloc_page_address = reloc_block_offset + reloc_block_bytes;

constexpr u64 four_gib = u64{1} << 32;

// Offsets in setup_area are file offsets, whereas setup.bytes starts at setup_entry_offset. The
// checks run before build_image copies anything, so the copies of the stub and the setup cannot
// spill into the fields that follow them.
void check_setup(const setup_area& setup) {
    if (boot_sector_stub_code_offset + setup.stub_code.size() > boot_sector_stub_end) {
        throw build_error("the boot sector stub's code (" + std::to_string(setup.stub_code.size()) +
                          " bytes) does not fit between " + hex(boot_sector_stub_code_offset) + " and " +
                          hex(boot_sector_stub_end));
    }
    const u64 end = setup_entry_offset + setup.bytes.size();
    if (end > reloc_block_offset) {
        throw build_error("the setup's code and data (" + std::to_string(setup.bytes.size()) +
                          " bytes) do not fit between " + hex(setup_entry_offset) + " and the .reloc block at " +
                          hex(reloc_block_offset));
    }
    // Meaningful only for offsets from setup_entry_offset upwards; the conditions below test that
    // bound first and rely on short-circuit evaluation.
    auto local = [&](u64 file_offset) { return file_offset - setup_entry_offset; };
    const u32 text = setup.version_text_offset;
    if (text < setup_entry_offset || text >= end ||
        std::find(setup.bytes.begin() + static_cast<std::ptrdiff_t>(local(text)), setup.bytes.end(), 0) ==
            setup.bytes.end()) {
        throw build_error("the version text at " + hex(text) + " is not a NUL-terminated text in the setup area");
    }
    const u32 signature = setup.end_signature_offset;
    if (signature % 4 != 0 || signature < setup_entry_offset || signature + 4 > end ||
        read_le<u32>(setup.bytes, local(signature)) != setup_end_signature) {
        throw build_error("setup_end_signature is not at the 4-byte aligned offset " + hex(signature));
    }
    // Only zero padding may follow the signature, so that the signature really marks the end of
    // the setup's data.
    if (!std::all_of(setup.bytes.begin() + static_cast<std::ptrdiff_t>(local(signature) + 4), setup.bytes.end(),
                     [](u8 b) { return b == 0; })) {
        throw build_error("the setup area holds data after setup_end_signature");
    }
    // With the signature at 0x3000, for example, the smallest heap end accepted is 0x3004.
    if (setup.heap_end < signature + 4) throw build_error("setup_heap_end lies before the end of the setup's data");
}

// Expects a zero-filled file and writes only what differs from that. The boot protocol header is
// left to build_image. memory_needed must not be below file_size, since their difference is taken
// in 32 bits.
void write_first_sector(std::span<u8> file, const setup_area& setup, u32 file_size, u32 memory_needed) {
    file[0] = 'M';
    file[1] = 'Z';
    std::copy(setup.stub_code.begin(), setup.stub_code.end(), file.begin() + boot_sector_stub_code_offset);
    write_le<u32>(file, mz_pe_offset_field, pe_signature_offset);
    std::memcpy(file.data() + stub_message_offset, stub_message, sizeof stub_message);
    std::memcpy(file.data() + pe_signature_offset, pe_signature, sizeof pe_signature);

    // Fields not assigned below stay zero through the braces, here and in the optional header.
    coff_file_header coff{};
    coff.machine = coff_machine_x86_64;
    coff.number_of_sections = section_count;
    coff.number_of_symbols = 1;
    coff.size_of_optional_header = sizeof(pe32plus_optional_header);
    coff.characteristics = coff_characteristics_image;
    write_record(file, coff_header_offset, coff);

    pe32plus_optional_header optional{};
    optional.magic = pe32plus_magic;
    optional.major_linker_version = pe_linker_version_major;
    optional.minor_linker_version = pe_linker_version_minor;
    optional.size_of_code = file_size - pe_headers_size;
    // The part of the image that has no file bytes: a 0x500000-byte file needing 0x1800000 bytes
    // of memory gives 0x1300000. The .bss section below has the same size.
    optional.size_of_uninitialized_data = memory_needed - file_size;
    // Sections with file data use the same number as address and as file pointer, so a file offset
    // can serve directly as the entry address.
    optional.address_of_entry_point = protected_part_file_offset + efi_image_entry_offset;
    optional.base_of_code = pe_headers_size;
    optional.section_alignment = image_load_alignment;
    optional.file_alignment = pe_file_alignment;
    optional.size_of_image = memory_needed;
    optional.size_of_headers = pe_headers_size;
    optional.subsystem = pe_subsystem_efi_application;
    optional.number_of_rva_and_sizes = pe_data_directory_count;
    write_record(file, optional_header_offset, optional);

    auto section = [](const char* name, u32 virtual_size, u32 address, u32 raw_size, u32 raw_pointer, u32 flags) {
        pe_section_header s{};
        // strncpy fills the rest of the field with zeros, and leaves out the terminator if a name
        // takes up the whole field, as the PE format allows.
        std::strncpy(s.name, name, sizeof s.name);
        s.virtual_size = virtual_size;
        s.virtual_address = address;
        s.size_of_raw_data = raw_size;
        s.pointer_to_raw_data = raw_pointer;
        s.characteristics = flags;
        return s;
    };
    const u32 setup_size = reloc_block_offset - setup_area_offset;
    const u32 text_size = file_size - protected_part_file_offset;
    const pe_section_header sections[section_count] = {
        section(".setup", setup_size, setup_area_offset, setup_size, setup_area_offset, section_code),
        section(".reloc", reloc_block_size, reloc_block_offset, reloc_block_size, reloc_block_offset,
                section_discardable_data),
        section(".text", text_size, protected_part_file_offset, text_size, protected_part_file_offset, section_code),
        section(".bss", memory_needed - file_size, file_size, 0, 0, section_uninitialised_data),
    };
    for (u32 i = 0; i < section_count; ++i) {
        write_record(file, section_table_offset + i * sizeof(pe_section_header), sections[i]);
    }

    // The two bytes before the header; the first is the block's raw_copy_marker position.
    static_assert(offsetof(boot_parameter_block, raw_copy_marker) + 2 == protocol_header_offset);
    // The section table cannot reach these two bytes: the static_assert on section_table_end in
    // image_file.h keeps it at or below protocol_header_offset - 2.
    file[offsetof(boot_parameter_block, raw_copy_marker)] = 0xff;
    file[offsetof(boot_parameter_block, raw_copy_marker) + 1] = 0xff;
}

}  // namespace

// Works in three stages: check the inputs against each other, compute the distance and memory
// size, then fill the file. The CRC is written last because it covers the fields patched before
// it.
built_image build_image(const image_inputs& in) {
    const kernel_extent kernel = check_kernel(in.kernel);
    const protected_part part = load_protected_part(in.part);
    const part_symbols& sym = part.symbols;
    check_setup(in.setup);

    // The payload: the part's .payload section byte for byte, inflating to the kernel file exactly.
    const u64 section_bytes = sym.payload_end - sym.payload_start;
    // The sizes are compared first, so std::equal does not look at a section of another length.
    if (section_bytes != in.payload.size() ||
        !std::equal(in.payload.begin(), in.payload.end(),
                    part.bytes.begin() + static_cast<std::ptrdiff_t>(sym.payload_start))) {
        throw build_error(in.part.name + ": the .payload section (" + std::to_string(section_bytes) + " bytes at " +
                          hex(sym.payload_start) + ") differs from " + in.payload_name + " (" +
                          std::to_string(in.payload.size()) + " bytes)");
    }
    if (in.payload.size() > 0xffffffffull) throw build_error(in.payload_name + ": larger than 4 GiB");
    const inflated_member inflated = inflate_gzip_member(in.payload);
    // Compares the entire kernel file, so the extent that check_kernel computed also holds for
    // what the payload inflates to.
    if (inflated.data != in.kernel.bytes) {
        throw build_error(in.payload_name + ": does not inflate to the kernel " + in.kernel.name);
    }
    // For a payload ending at 0x12345 the code starts at 0x12350, and the 11 bytes between them
    // must be zero.
    const u64 code_start = align_up(sym.payload_end, code_alignment_after_payload);
    if (!std::all_of(part.bytes.begin() + static_cast<std::ptrdiff_t>(sym.payload_end),
                     part.bytes.begin() + static_cast<std::ptrdiff_t>(code_start), [](u8 b) { return b == 0; })) {
        throw build_error(in.part.name + ": bytes between payload_end and the next 16-byte boundary are not zero");
    }

    image_report report{};
    report.kernel = kernel;
    report.inflation = measure_inflation(in.payload, in.inflation_step);
    // The output length passed on is the larger of the inflated ELF file and the end of its
    // segments once copied. A 0x900000-byte file whose segments end at 0xa00000 counts as
    // 0xa00000.
    report.distance = compute_move_distance(
        report.inflation, {sym.payload_start, sym.payload_end, std::max<u64>(inflated.data.size(), kernel.destination_end)});
    report.memory_needed = compute_memory_needed(report.distance.distance, sym.identity_page_tables, kernel.memory_end);
    // The moved copy begins at the distance from the output address, and the tables keep their
    // offset within it.
    report.page_tables_end = report.distance.distance + sym.identity_page_tables + identity_page_tables_size;
    report.payload_start = sym.payload_start;
    report.payload_bytes = in.payload.size();
    report.part_bytes = sym.part_end;

    // The output address is at least kernel_link_base, and on the 32-bit road every address up to the
    // end of the page tables is computed in 32 bits.
    if (report.memory_needed > four_gib - kernel_link_base) {
        throw build_error("the image does not fit: memory_needed " + hex(report.memory_needed) +
                          " would reach beyond 4 GiB from the lowest output address " + hex(kernel_link_base));
    }
    const u64 file_size = protected_part_file_offset + sym.part_end;
    // This keeps the .bss size from wrapping, and as memory_needed is already bounded, it bounds
    // file_size for its cast to u32 as well.
    if (report.memory_needed < file_size) throw build_error("memory_needed is smaller than the file");

    // Gaps that nothing below writes, such as the padding after the setup's bytes, stay zero.
    byte_vector file(file_size, 0);
    write_first_sector(file, in.setup, static_cast<u32>(file_size), static_cast<u32>(report.memory_needed));

    boot_protocol_header header = header_image_values();
    // The first sector is not counted: with 512-byte sectors and the protected part at 0x4000,
    // this is 32 - 1 = 31.
    header.setup_sector_count = protected_part_file_offset / sector_size - 1;
    // The field counts units of 16 bytes, so a part_end of 0x123450 is stored as 0x12345.
    header.protected_part_paragraphs = static_cast<u32>(sym.part_end / 16);
    // The field is relative to the end of the first sector: with a setup area at 0x200, a text at
    // file offset 0x3200 is stored as 0x3000.
    header.version_string_offset = static_cast<u16>(in.setup.version_text_offset - setup_area_offset);
    header.setup_heap_end = in.setup.heap_end;
    header.payload_start = static_cast<u32>(sym.payload_start);
    header.payload_bytes = static_cast<u32>(in.payload.size());
    header.memory_needed = static_cast<u32>(report.memory_needed);
    write_record(file, protocol_header_offset, header);

    std::copy(in.setup.bytes.begin(), in.setup.bytes.end(), file.begin() + setup_entry_offset);

    write_le<u32>(file, reloc_block_offset, reloc_page_address);
    // These two words are 8 of the block's 10 bytes; the u16 entry of type 0 is already there as
    // zeros.
    write_le<u32>(file, reloc_block_offset + 4, reloc_block_bytes);

    std::copy(part.bytes.begin(), part.bytes.end(), file.begin() + protected_part_file_offset);
    // Must follow the copy of the part, which would overwrite the patched distance, and precede
    // the CRC, which covers it.
    write_le<u64>(file, protected_part_file_offset + sym.image_move_distance, report.distance.distance);

    const u64 trailer = protected_part_file_offset + sym.image_crc;
    // Covers every byte from the start of the file up to the trailer, so any change to those bytes
    // has to be made above this line.
    write_le<u32>(file, trailer, crc32_register(byte_view(file).first(trailer)));
    return {std::move(file), report};
}

}  // namespace mkimage
