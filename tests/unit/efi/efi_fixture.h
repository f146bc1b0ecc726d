// The fixture of the EFI stub's host tests: a fake firmware of the test's width (the test parameter),
// the service record of that width prepared as an entry prepares it, and filled.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "efi/firmware_call.h"
#include "efi/service_record.h"
#include "image/boot_parameter_block.h"
#include "tests/fakes/fake_firmware.h"
#include "tests/fakes/fake_platform.h"

class EfiTest : public ::testing::TestWithParam<bool> {
protected:
    EfiTest() : fw(GetParam()) {}

    void SetUp() override { prepare(); }
    void TearDown() override { report_misuse(); }

    // What every test starts from: the record of the firmware's width prepared and filled. Fixtures
    // extend it with their own arrangement.
    virtual void prepare() {
        record = prepare_record();
        ASSERT_TRUE(efi_fill_service_record(record));
    }

    // The next case of a table starts as a new test does: the misuse of what ran before reported, the
    // firmware as constructed, then prepare().
    void reset() {
        report_misuse(" before this reset");
        fw.reset();
        prepare();
    }

    void report_misuse(const char* when = "") {
        for (const std::string& m : fw.misuse) ADD_FAILURE() << "firmware misuse" << when << ": " << m;
        fw.misuse.clear();
    }

    bool wide() const { return fw.is_64bit; }

    // What an entry does: the handle and system table into the record of the firmware's width, which
    // becomes the active one. The calling routine is the fake's already (a host address).
    efi_service_record* prepare_record() {
        efi_service_record* r = &efi_service_records[fw.is_64bit ? efi_record_64bit : efi_record_32bit];
        const u64 routine = r->call_routine;
        const u8 width = r->firmware_is_64bit;
        std::memset(static_cast<void*>(r), 0, sizeof *r);
        r->call_routine = routine;
        r->firmware_is_64bit = width;
        r->image_handle = fw.image_handle;
        r->system_table = fw.system_table;
        active_service_record = efi_address(r);
        return r;
    }

    // A zeroed block at a physical address below 4 GiB.
    boot_parameter_block* map_block(u64 address = block_address) {
        return reinterpret_cast<boot_parameter_block*>(machine().map_physical(address, sizeof(boot_parameter_block)));
    }

    // Host memory at a physical address, filled with bytes.
    u8* map_bytes(u64 address, const std::vector<u8>& bytes) {
        u8* p = machine().map_physical(address, bytes.size());
        std::memcpy(p, bytes.data(), bytes.size());
        return p;
    }

    // A message as the console receives it: a carriage return before each line feed.
    static std::string on_console(const std::string& text) {
        std::string out;
        for (char c : text) {
            if (c == '\n') out += '\r';
            out += c;
        }
        return out;
    }

    static std::vector<u8> pattern(size_t n, u8 seed = 1) {
        std::vector<u8> v(n);
        for (size_t i = 0; i < n; ++i) v[i] = static_cast<u8>(seed + i * 7 + (i >> 8));
        return v;
    }

    static constexpr u64 block_address = 0x90000;
    fake_firmware fw;
    efi_service_record* record = nullptr;
};

inline std::string firmware_width_name(const ::testing::TestParamInfo<bool>& info) {
    return info.param ? "firmware64" : "firmware32";
}

// Runs the tests of a fixture on 64-bit and on 32-bit firmware.
#define KORVU_EFI_WIDTHS(fixture) \
    INSTANTIATE_TEST_SUITE_P(widths, fixture, ::testing::Values(true, false), firmware_width_name)

// Runs the tests of a fixture on 64-bit firmware only: the PE road's own code runs on no other.
#define KORVU_EFI_64BIT_ONLY(fixture) \
    INSTANTIATE_TEST_SUITE_P(pe_road, fixture, ::testing::Values(true), firmware_width_name)

// A conventional range of size bytes at start.
inline fake_memory_descriptor conventional(u64 start, u64 size) {
    return {fake_efi::conventional_memory, start, size / 4096};
}
inline fake_memory_descriptor typed(u32 type, u64 start, u64 size) { return {type, start, size / 4096}; }
