// gunzip_to_memory: checks the gzip member header and drives zlib's raw inflate over the whole payload.
#include "extractor/gunzip.h"

#include <zlib.h>

#include "runtime/bytes.h"
#include "extractor/console.h"
#include "extractor/heap.h"
#include "image/gzip.h"
#include "platform/physical_memory.h"

namespace {

constexpr u64 input_buffer_size = 0x4000;
// Raw deflate (no zlib or gzip wrapper) with the 32 KiB window size declared.
constexpr int raw_deflate_window_bits = -15;

// The heap hands out 4-byte-aligned blocks; the stream record comes first from stub_heap, which starts on
// an 8-byte boundary, and its size keeps the inflater's state behind it on the 8-byte boundary zlib needs.
static_assert(sizeof(z_stream) % 8 == 0);

constexpr u64 count_field_max = uInt(-1);
static_assert(count_field_max == 0xffffffff);

}  // namespace

s64 no_more_input(u8*, u64) { return -1; }

void* zalloc(void*, u32 items, u32 size) { return stub_alloc(u64(items) * size); }

void zfree(void*, void* address) { stub_free(address); }

u64 gunzip_to_memory(const u8* input, s64 input_length, u64 output, u64 output_bytes) {
    if (output == 0) halt_with_message("Out of memory while allocating output buffer");

    // zlib's next_in is not const-qualified; given input is only read.
    u8* in = const_cast<u8*>(input);
    u8* input_buffer = nullptr;
    if (in == nullptr) {
        input_buffer = static_cast<u8*>(stub_alloc(input_buffer_size));
        if (input_buffer == nullptr) halt_with_message("Out of memory while allocating input buffer");
        input_length = 0;
        in = input_buffer;
    }

    auto* stream = static_cast<z_stream*>(stub_alloc(sizeof(z_stream)));
    if (stream == nullptr) halt_with_message("Out of memory while allocating z_stream");
    fill_range(stream, 0, sizeof(z_stream));
    stream->zalloc = zalloc;
    stream->zfree = zfree;
    // The only allocation of the initialisation is the inflater's state; it fails only when the heap
    // cannot hold it.
    if (inflateInit2(stream, raw_deflate_window_bits) != Z_OK)
        halt_with_message("Out of memory while allocating workspace");

    if (input_length == 0) input_length = no_more_input(in, input_buffer_size);
    if (input_length < s64(gzip_header_bytes) || in[0] != gzip_id1 || in[1] != gzip_id2 || in[2] != gzip_method_deflate)
        halt_with_message("Not a gzip file");

    stream->next_in = in + gzip_header_bytes;
    const u64 remaining = u64(input_length) - gzip_header_bytes;
    stream->avail_in = uInt(remaining < count_field_max ? remaining : count_field_max);
    if (in[3] & gzip_flag_name) {
        for (;;) {
            if (stream->avail_in == 0) halt_with_message("header error");
            const u8 byte = *stream->next_in++;
            --stream->avail_in;
            if (byte == 0) break;
        }
    }

    // The whole output buffer at once, as far as the 32-bit count field reaches. Back-references are
    // then copied from the output buffer itself.
    stream->next_out = physical_bytes(output);
    stream->avail_out = uInt(output_bytes < count_field_max ? output_bytes : count_field_max);

    // With all input and the whole buffer, one call with Z_FINISH inflates an intact stream to its end,
    // and zlib then never allocates a window. A stream that fills the buffer with input left over wants
    // more room than there is: zlib stops at the buffer's end, and that is damaged data here.
    for (;;) {
        if (stream->avail_in == 0) {
            const s64 refill = no_more_input(in, input_buffer_size);
            if (refill < 0) halt_with_message("read error");
            stream->next_in = in;
            stream->avail_in = uInt(refill);
        }
        const int result = inflate(stream, Z_FINISH);
        if (result == Z_STREAM_END) break;
        // All input consumed before the end of the stream: the stream was cut short. zlib reports it
        // as a buffer error, or as a memory error when the window it then wants does not fit the heap.
        if ((result == Z_BUF_ERROR || result == Z_MEM_ERROR) && stream->avail_in == 0) continue;
        halt_with_message("uncompression error");
    }

    const u64 inflated = stream->total_out;
    inflateEnd(stream);  // releases the state memory through zfree
    stub_free(stream);
    if (input_buffer != nullptr) stub_free(input_buffer);
    return inflated;
}
