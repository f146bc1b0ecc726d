// The extractor's bump heap: alignment, the refusal at the heap's last byte, live counting and recycling.
#include <gtest/gtest.h>

#include <vector>

#include "extractor/globals.h"
#include "extractor/heap.h"
#include "tests/unit/extractor/extractor_test_support.h"

namespace {

// The heap is only address arithmetic until a caller writes a block, so any address serves.
constexpr u64 heap_base = 0x2000000;
constexpr u64 heap_bytes = 0x8000;

class StubHeap : public extractor_test::FreshExtractor {
protected:
    void reset() override {
        FreshExtractor::reset();
        use_heap(heap_base);
    }

    static void use_heap(u64 start) { extractor_state::use_heap(start, heap_bytes); }

    static u64 alloc(u64 size) { return reinterpret_cast<u64>(stub_alloc(size)); }
};

TEST_F(StubHeap, BlocksFollowEachOtherOnFourByteBoundaries) {
    struct step {
        u64 size;
        u64 offset;  // of the block from the heap start
    } steps[] = {{1, 0}, {2, 4}, {3, 8}, {4, 12}, {5, 16}, {0, 24}, {8, 24}, {0x13, 32}, {1, 52}};
    for (const auto& s : steps) EXPECT_EQ(alloc(s.size), heap_base + s.offset) << "size " << s.size;
    EXPECT_EQ(stub_heap_live, s32(std::size(steps)));
    EXPECT_EQ(stub_heap_next, heap_base + 53);
}

TEST_F(StubHeap, AnUnalignedHeapStartGivesTheNextFourByteBoundary) {
    for (u64 misalignment : {1, 2, 3}) {
        use_heap(heap_base + misalignment);
        EXPECT_EQ(alloc(7), heap_base + 4) << "start + " << misalignment;
    }
}

TEST_F(StubHeap, AZeroByteRequestReturnsTheAlignedPositionAndCountsAsLive) {
    EXPECT_EQ(alloc(3), heap_base);
    EXPECT_EQ(alloc(0), heap_base + 4);
    EXPECT_EQ(stub_heap_live, 2);
    EXPECT_EQ(alloc(1), heap_base + 4) << "a zero-byte block takes no room";
}

TEST_F(StubHeap, ARequestEndingOnTheHeapEndIsRefusedOneByteShorterIsGranted) {
    struct limit_case {
        u64 first;     // an earlier block's size, 0: none
        u64 size;
        bool granted;
    } cases[] = {
        {0, heap_bytes, false},     {0, heap_bytes - 1, true},
        {6, heap_bytes - 8, false},  // the second block starts at 8 after alignment
        {6, heap_bytes - 9, true},   {0, heap_bytes + 1, false},
        {0, ~u64(0), false},         // so large that the end would wrap around
        {5, ~u64(0) - 4, false},
    };
    for (const auto& c : cases) {
        use_heap(heap_base);
        s32 live = 0;
        if (c.first) {
            ASSERT_NE(alloc(c.first), 0u);
            live = 1;
        }
        const u64 block = alloc(c.size);
        EXPECT_EQ(block != 0, c.granted) << "first " << c.first << " size 0x" << std::hex << c.size;
        EXPECT_EQ(stub_heap_live, live + (c.granted ? 1 : 0)) << "a refusal is not a live block";
    }
}

TEST_F(StubHeap, TheWholeHeapIsRecycledOnceEveryBlockIsReleasedInAnyOrder) {
    const u64 a = alloc(16), b = alloc(16), c = alloc(16);
    EXPECT_EQ(c, heap_base + 32);
    stub_free(reinterpret_cast<void*>(b));
    stub_free(reinterpret_cast<void*>(a));
    EXPECT_EQ(stub_heap_live, 1);
    EXPECT_EQ(alloc(4), heap_base + 48) << "nothing is reclaimed while a block is live";
    stub_free(reinterpret_cast<void*>(c));
    stub_free(nullptr);  // the address is not used
    EXPECT_EQ(stub_heap_live, 0);
    EXPECT_EQ(stub_heap_next, heap_base);
    EXPECT_EQ(alloc(heap_bytes - 1), heap_base) << "the recycled heap has all its room again";
}

TEST_F(StubHeap, TheHeapStartsAtItsStartWhenNothingWasAllocatedYet) {
    EXPECT_EQ(stub_heap_next, 0u);
    EXPECT_EQ(alloc(10), heap_base);
    EXPECT_EQ(stub_heap_next, heap_base + 10);
}

}  // namespace
