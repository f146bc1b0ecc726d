// image_move_distance and memory_needed: the rule applied to measured profiles, and measurements checked
// against in-place inflation replayed in host memory.
#include <gtest/gtest.h>

#include <limits>

#include "tests/tools/in_place_simulation.h"
#include "tests/tools/synthetic_inputs.h"
#include "tools/mkimage/gzip_member.h"
#include "tools/mkimage/move_distance.h"

namespace {

using namespace mkimage;

constexpr u64 payload_start = 0x3b4;

struct distance_case {
    const char* name;
    s64 largest_lead;
    u64 payload_bytes;
    u64 output_end;
    u64 distance;
    s64 in_place_margin;
    s64 code_margin;
};

// Payload at 0x3b4 with deflate data from byte 10: the in-place bound is lead - 0x3be; the output must
// end by the payload's end, 0x3b4 + payload_bytes (the code follows at the next 16-byte boundary).
const distance_case distance_cases[] = {
    {"in-place bound, rounded up", 0x3be + 0x10001, 0x1000, 0x8000, 0x11000, 0xfff, 0x11000 + 0x13b4 - 0x8000},
    {"in-place bound on a 4 KiB multiple", 0x3be + 0x5000, 0x1000, 0x5000, 0x5000, 0, 0x5000 + 0x13b4 - 0x5000},
    {"code bound", 0x3be + 0x1000, 0x100c, 0x20000, 0x1f000, 0x1e000, 0x1f000 + 0x13c0 - 0x20000},
    // At 0x1000 the output would end right at the code, but 4 bytes beyond the payload: another 4 KiB.
    {"code bound, reaching into the padding after the payload", 0x100, 0x1008, 0x23c0, 0x2000, 0x2000 + 0x3be - 0x100,
     0x2000 + 0x13bc - 0x23c0},
    {"nothing to move", 0x100, 0x2000, 0x1000, 0, 0x3be - 0x100, 0x23b4 - 0x1000},
};

TEST(MoveDistance, SmallestMultipleOf4KiBMeetingBothConditions) {
    for (const distance_case& c : distance_cases) {
        const inflation_profile profile{10, c.payload_bytes - 18, c.output_end, c.largest_lead};
        const move_distance d = compute_move_distance(profile, {payload_start, payload_start + c.payload_bytes, c.output_end});
        EXPECT_EQ(d.distance, c.distance) << c.name;
        EXPECT_EQ(d.in_place_margin, c.in_place_margin) << c.name;
        EXPECT_EQ(d.code_margin, c.code_margin) << c.name;
    }
}

// The end of a kernel segment at 0x8000000001000018 as a distance from 16 MiB, as the kernel's checks once
// let through: refused, where the signed arithmetic used to overflow.
TEST(MoveDistance, RefusesFiguresNoImageCanHold) {
    const inflation_profile profile{10, 0x1000, 0x6000, 0x100};
    EXPECT_THROW(compute_move_distance(profile, {payload_start, payload_start + 0x1000, 0x8000000000000018}), build_error);
    const inflation_profile runaway{10, 0x1000, 0x6000, std::numeric_limits<s64>::max()};
    EXPECT_THROW(compute_move_distance(runaway, {payload_start, payload_start + 0x1000, 0x6000}), build_error);
}

TEST(MoveDistance, MemoryNeededCoversKernelAndPageTables) {
    EXPECT_EQ(compute_memory_needed(0xd86000, 0x6a6000, 0x1b2f000), 0x1b2f000u);
    EXPECT_EQ(compute_memory_needed(0xd86000, 0x6a6000, 0x100000), 0xd86000u + 0x6a6000 + 0x6000);
    EXPECT_EQ(compute_memory_needed(0, 0x1000, 0x123401), 0x124000u);
}

// A profile and the distance for data inflated from a member placed at payload_start.
struct measured {
    std::vector<u8> data;
    std::vector<u8> member;
    inflation_profile profile;
    move_distance distance;
    synthetic::part part;
};

measured measure(std::vector<u8> data) {
    measured m{std::move(data), {}, {}, {}, {}};
    m.member = make_gzip_member(m.data);
    m.profile = measure_inflation(m.member);
    m.distance = compute_move_distance(m.profile, {payload_start, payload_start + m.member.size(), m.data.size()});
    m.part = synthetic::make_part(m.member);
    return m;
}

in_place::outcome replay(const measured& m, u64 distance) {
    return in_place::simulate(m.part.loaded, payload_start, m.member.size(), distance, m.data);
}

TEST(InPlaceReplay, IncompressibleDataNeedNoDistance) {
    // Stored blocks: the output never runs ahead of the input, and the copy is longer than its output.
    const measured m = measure(synthetic::pseudo_random_bytes(300000, 7));
    EXPECT_EQ(m.profile.inflated_bytes, m.data.size());
    EXPECT_EQ(m.profile.deflate_offset + m.profile.deflate_bytes + 8, m.member.size());
    EXPECT_LE(m.profile.largest_lead, 1);
    EXPECT_EQ(m.distance.distance, 0u);
    EXPECT_GE(m.distance.in_place_margin, 0);
    EXPECT_GE(m.distance.code_margin, 0);
    EXPECT_TRUE(replay(m, 0).ok()) << replay(m, 0).failure;
}

TEST(InPlaceReplay, CompressibleDataNeedAboutTheInflatedSizeBeyondThePayload) {
    std::vector<u8> data(4 << 20);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<u8>((i / 3) % 11);
    const measured m = measure(data);
    const u64 beyond_payload = data.size() - payload_start - m.member.size();
    EXPECT_GE(m.distance.distance, beyond_payload);
    EXPECT_LT(m.distance.distance, beyond_payload + 0x1000 + 64);
    EXPECT_EQ(m.distance.distance % 0x1000, 0u);
    EXPECT_TRUE(replay(m, m.distance.distance).ok()) << replay(m, m.distance.distance).failure;
    // One page less is too little.
    EXPECT_FALSE(replay(m, m.distance.distance - 0x1000).ok());
}

TEST(InPlaceReplay, InPlaceBoundIsTightOnDataThatRunAheadEarly) {
    // Zeros run far ahead of their input; the stored blocks behind them fall back a little, so the
    // in-place condition binds at the start of the random data, above the end-of-output condition.
    std::vector<u8> data(1 << 20, 0);
    const std::vector<u8> noise = synthetic::pseudo_random_bytes(1 << 20, 3);
    data.insert(data.end(), noise.begin(), noise.end());
    const measured m = measure(data);
    const u64 in_place_bound =
        static_cast<u64>(m.profile.largest_lead) - payload_start - m.profile.deflate_offset;
    const u64 code_bound = data.size() - (payload_start + m.member.size() + 15) / 16 * 16;
    EXPECT_GT(in_place_bound, code_bound);
    EXPECT_EQ(m.distance.distance, (in_place_bound + 0xfff) / 0x1000 * 0x1000);

    const in_place::outcome at_bound = replay(m, in_place_bound);
    EXPECT_TRUE(at_bound.inflated) << at_bound.failure;
    const in_place::outcome below_bound = replay(m, in_place_bound - 64);
    EXPECT_FALSE(below_bound.inflated) << "64 bytes short of the measured bound still inflated correctly";
}

TEST(MoveDistance, CoarseStepsOnlyEverOverestimate) {
    const measured m = measure(synthetic::sample_kernel());
    for (u64 step : {2, 16, 1000}) {
        const inflation_profile coarse = measure_inflation(m.member, step);
        EXPECT_GE(coarse.largest_lead, m.profile.largest_lead) << step;
        EXPECT_LE(coarse.largest_lead, m.profile.largest_lead + static_cast<s64>(step)) << step;
        EXPECT_EQ(coarse.inflated_bytes, m.profile.inflated_bytes);
    }
}

TEST(MoveDistance, RefusesDamagedDeflateData) {
    std::vector<u8> member = make_gzip_member(synthetic::sample_kernel());
    member.resize(member.size() / 2);
    EXPECT_THROW(measure_inflation(member), build_error);
}

}  // namespace
