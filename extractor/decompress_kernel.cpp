// decompress_kernel: tidies the block, opens the consoles, checks the addresses, inflates the payload
// and lays out the kernel's load segments.
#include "extractor/decompress_kernel.h"

#include "runtime/bytes.h"
#include "extractor/console.h"
#include "extractor/elf_segments.h"
#include "extractor/globals.h"
#include "extractor/gunzip.h"
#include "extractor/serial_console.h"
#include "image/image_layout.h"
#include "image/text_screen.h"

namespace {

// Block ranges cleared when the block was filled by copying the image's first sectors raw (the image
// holds a non-zero byte at raw_copy_marker).
struct block_range {
    u32 start;
    u32 bytes;
};
constexpr block_range block_bytes_between(u32 start, u32 end) { return {start, end - start}; }
constexpr block_range raw_copy_clean_up[] = {
    // high address halves and unused bytes up to firmware_info
    block_bytes_between(offsetof(boot_parameter_block, initrd_address_high),
                        offsetof(boot_parameter_block, firmware_info)),
    // keyboard_flags, unused bytes, raw_copy_marker itself
    block_bytes_between(offsetof(boot_parameter_block, keyboard_flags), protocol_header_offset),
    {offsetof(boot_parameter_block, unused_268), 0x28},  // unused bytes behind the header copy
    {offsetof(boot_parameter_block, unused_cd0), 0x30},  // unused bytes behind memory_ranges
    {0xeec, 0x114},                                      // unused bytes at the end of the block
};
static_assert(raw_copy_clean_up[2].bytes <= sizeof(boot_parameter_block::unused_268));
static_assert(raw_copy_clean_up[4].start + raw_copy_clean_up[4].bytes == sizeof(boot_parameter_block));

// The output address must be a multiple of 2 MiB, and the heap (a fixed distance above it) below 2^46.
constexpr u64 output_alignment_mask = 0x1fffff;
constexpr u64 highest_heap_address = 0x3fffffffffff;

}  // namespace

u64 decompress_kernel(boot_parameter_block* block, void* heap, const void* input, u64 input_length, u64 output) {
    boot_block_global() = block;
    block->protocol_header.startup_flags &= u8(~startup_flag_bit1);

    if (block->raw_copy_marker != 0) {
        u8* bytes = reinterpret_cast<u8*>(block);
        for (const block_range& range : raw_copy_clean_up) fill_range(bytes + range.start, 0, range.bytes);
    }

    const bool monochrome = block->screen.video_mode == video_mode_monochrome;
    screen_memory = monochrome ? text_buffer_monochrome : text_buffer_color;
    screen_index_port = monochrome ? crt_index_monochrome : crt_index_color;
    screen_rows = block->screen.text_rows;
    screen_columns = block->screen.text_columns;

    serial_console_from_options();
    console_put_string("early console in decompress_kernel\n");

    const u64 heap_address = reinterpret_cast<u64>(heap);
    heap_start_global() = heap_address;
    heap_end_global() = heap_address + stub_heap_size;

    if (output & output_alignment_mask) halt_with_message("Destination address inappropriately aligned");
    if (heap_address > highest_heap_address) halt_with_message("Destination address too large");

    console_put_string("\nDecompressing Korvu... ");
    // The moved image's code follows the payload: the output buffer ends where the payload ends.
    const u64 buffer_end = reinterpret_cast<u64>(input) + input_length;
    const u64 room = buffer_end > output ? buffer_end - output : 0;
    const u64 inflated = gunzip_to_memory(static_cast<const u8*>(input), s64(input_length), output, room);
    load_elf_segments(output, inflated, buffer_end);
    console_put_string("done.\nBooting the kernel.\n");
    return output;
}
