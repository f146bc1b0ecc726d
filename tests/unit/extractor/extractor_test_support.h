// Shared set-up of the extractor's unit tests: a fresh fake machine and cleared globals around each test, a
// zeroed parameter block as boot_block, and the serial transcripts of calls that halt.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "extractor/globals.h"
#include "tests/fakes/fake_platform.h"
#include "tests/support/extractor_state.h"

namespace extractor_test {

constexpr u16 com1 = 0x3f8;

// What halt_with_message sends: the message between blank lines, then the halt line.
inline std::string halt_frame(const std::string& message) {
    return "\r\n\r\n" + message + "\r\n\r\n -- System halted";
}

// Everything sent so far on the serial line at base.
inline std::string serial(u16 base = com1) { return machine().uart(base).transmitted; }

// The serial transcript of a call that must halt; a failure when it returns instead.
template <typename F>
std::string halt_transcript(F&& call, u16 base = com1) {
    try {
        call();
    } catch (const halted&) {
        return serial(base);
    }
    ADD_FAILURE() << "the call returned instead of halting";
    return serial(base);
}

// Points the block's command-line address, in its two halves, at address.
inline void set_command_line_address(boot_parameter_block& block, u64 address) {
    block.protocol_header.command_line_address = u32(address);
    block.command_line_address_high = u32(address >> 32);
}

// A fresh fake machine and every extractor global cleared before each test; the globals cleared again after it.
// reset() is that start: a table of cases calls it before each case, and fixtures extend it.
class FreshExtractor : public testing::Test {
protected:
    void SetUp() override { reset(); }
    virtual void reset() {
        reset_machine();
        extractor_state::reset_globals();
    }
    void TearDown() override { extractor_state::reset_globals(); }
};

// As FreshExtractor, with a zeroed block as boot_block: no text screen and no command line.
class ExtractorWithBlock : public FreshExtractor {
protected:
    void reset() override {
        FreshExtractor::reset();
        block = boot_parameter_block{};
        boot_block = &block;
    }

    // Gives the block a command line: a copy of text that lives as long as the fixture.
    void set_command_line(const std::string& text) {
        command_line = text;
        set_command_line_address(block, reinterpret_cast<u64>(command_line.c_str()));
    }

    boot_parameter_block block{};
    std::string command_line;
};

}  // namespace extractor_test
