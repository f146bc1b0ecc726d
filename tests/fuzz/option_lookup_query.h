// What the two option-lookup fuzz targets (the extractor's scans and the setup's) share: the query they
// decode from the input after their own leading bytes, the value buffer that ends at a guard page, the word
// model's answer and the checks of what the scans returned against it.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

#include "image/types.h"
#include "tests/fuzz/fuzz_support.h"
#include "tests/fuzz/option_model.h"

namespace option_lookup_fuzz {

constexpr u8 value_sentinel = 0xee;

// The buffer size (-4 to 76: both stages ask with 32 and 64), then the name's length and bytes, the name
// taken as a C string (up to its first NUL).
struct query {
    int buffer_size;
    std::string name;

    // The bytes of the value buffer: none for a size of 0 or below.
    size_t stored() const { return buffer_size > 0 ? size_t(buffer_size) : 0; }
};

inline query read_query(fuzz::input_reader& in) {
    query q;
    q.buffer_size = int(in.byte() % 81) - 4;
    const size_t name_length = in.byte() % 16;
    for (size_t i = 0; i < name_length; ++i) q.name.push_back(char(in.byte()));
    q.name = q.name.c_str();
    return q;
}

// The value buffer: the last stored() bytes before a guard page, in a page filled with the sentinel, so
// that a byte written before the buffer shows and one written behind it faults.
struct value_buffer {
    const u8* page;
    char* bytes;
};

inline value_buffer fresh_value_buffer(const query& q) {
    static fuzz::guarded_region region(fuzz::page);
    std::memset(region.begin(), value_sentinel, fuzz::page);
    return {region.begin(), reinterpret_cast<char*>(region.tail(q.stored()))};
}

// The model's answer: the value lookup as it leaves the buffer, and the word's position (0 for an empty
// name, which the scans never find).
struct answer {
    option_model::value_lookup value;
    int word;
};

inline answer model_answer(const std::vector<option_model::word>& words, const query& q) {
    return {option_model::option_value(words, q.name, q.buffer_size, std::string(q.stored(), char(value_sentinel))),
            q.name.empty() ? 0 : option_model::option_word(words, q.name)};
}

// The scans' results against the model's answer; what names the input in each message.
inline void check_against(const answer& expected, const query& q, const value_buffer& buffer, int value_result,
                          int word_result, const std::string& what) {
    FUZZ_CHECK(value_result == expected.value.result,
               what + ": value " + std::to_string(value_result) + ", model " + std::to_string(expected.value.result));
    FUZZ_CHECK(std::memcmp(buffer.bytes, expected.value.buffer.data(), q.stored()) == 0, what + ": the value buffer");
    for (const u8* p = buffer.page; p < reinterpret_cast<const u8*>(buffer.bytes); ++p)
        FUZZ_CHECK(*p == value_sentinel, what + ": a byte written before the value buffer");
    FUZZ_CHECK(word_result == expected.word,
               what + ": word " + std::to_string(word_result) + ", model " + std::to_string(expected.word));
}

}  // namespace option_lookup_fuzz
