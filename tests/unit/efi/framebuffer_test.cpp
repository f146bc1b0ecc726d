// The framebuffer description: GOP handles (console-out first), every pixel format, the UGA fallback.
#include <set>

#include "efi/boot_services.h"
#include "efi/framebuffer.h"
#include "tests/unit/efi/efi_fixture.h"

namespace {

using namespace fake_efi;

class Framebuffer : public EfiTest {
protected:
    void prepare() override {
        EfiTest::prepare();
        std::memset(&d, 0xcc, sizeof d);
    }
    void TearDown() override {
        EXPECT_TRUE(fw.pool.empty()) << "the handle lists are released";
        EfiTest::TearDown();
    }

    // A failing query_status keeps the protocol on the handle but makes its mode query fail. With
    // console_out the handle also carries the console-out protocol, which the probe prefers.
    u64 gop_handle(const fake_gop_mode& mode, bool console_out, u64 query_status = success) {
        const u64 h = fw.add_handle();
        fw.install(h, graphics_output, fw.add_gop(mode, query_status));
        if (console_out) fw.install(h, console_out_device, fw.allocate(8));
        return h;
    }
    u64 uga_handle(u32 horizontal, u32 vertical, bool pci, u64 status = success) {
        const u64 h = fw.add_handle();
        fw.install(h, uga_draw, fw.add_uga(horizontal, vertical, status));
        // PCI I/O goes on the same handle as the UGA protocol, which is what marks the display as
        // a PCI one.
        if (pci) fw.install(h, fake_efi::pci_io, fw.add_pci_io({}));
        return h;
    }
    // HandleProtocol for the given protocol fails on these handles.
    void refuse_protocol(const guid& protocol, std::vector<u64> handles) {
        // The protocol and the handle list are captured by value, because the intercept is still
        // used after this helper has returned.
        fw.intercept = [this, protocol, handles](const fake_call& c) -> std::optional<u64> {
            if (c.service != "HandleProtocol") return std::nullopt;
            // The call passes the protocol as a firmware address, so the 16 bytes are copied out
            // before they are compared.
            guid g;
            std::memcpy(g.data(), fw.bytes(c.args[1]), 16);
            for (u64 h : handles)
                if (h == c.args[0] && g == protocol) return unsupported;
            return std::nullopt;
        };
    }
    // LocateHandle calls for a protocol, in order.
    size_t locates_of(const guid& protocol) const {
        size_t n = 0;
        // The GUID is read back from firmware memory after the probe; each match adds one.
        for (const fake_call& c : fw.calls_to("LocateHandle"))
            n += std::memcmp(fw.bytes(c.args[1]), protocol.data(), 16) == 0;
        return n;
    }
    bool all_zero() const {
        const u8* p = reinterpret_cast<const u8*>(&d);
        for (size_t i = 0; i < sizeof d; ++i)
            if (p[i] != 0) return false;
        return true;
    }
    std::array<u8, 8> channels() const {
        return {d.red_bits,  d.red_shift,  d.green_bits,    d.green_shift,
                d.blue_bits, d.blue_shift, d.reserved_bits, d.reserved_shift};
    }
    screen_description d;
};
KORVU_EFI_WIDTHS(Framebuffer);

TEST_P(Framebuffer, NoDisplayLeavesTheDescriptionAllZero) {
    efi_probe_framebuffer(&d);
    EXPECT_TRUE(all_zero());
    EXPECT_EQ(locates_of(uga_draw), 1u) << "no GOP handle: the UGA part looks";
}

TEST_P(Framebuffer, GopSizeQueryAnsweringSuccessEndsTheProbe) {
    // This display would be found if the probe went on to UGA, so the all-zero result shows that
    // it does not.
    uga_handle(800, 600, true);
    fw.intercept = [](const fake_call& c) {
        return c.service == "LocateHandle" ? std::optional<u64>(success) : std::nullopt;
    };
    efi_probe_framebuffer(&d);
    EXPECT_TRUE(all_zero());
    EXPECT_EQ(fw.calls_to("LocateHandle").size(), 1u);
}

TEST_P(Framebuffer, FirstAnsweringConsoleOutHandleWinsAndEndsTheScan) {
    // Four handles in scan order: one that answers without console-out, one with console-out whose
    // query fails, the expected winner, and one that must not be reached.
    gop_handle({.width = 640, .height = 480, .frame_buffer_base = 0x80000000}, false);
    gop_handle({.width = 800, .height = 600}, true, device_error);
    gop_handle({.width = 1280, .height = 1024, .pixel_format = 0, .pixels_per_scan_line = 1280,
                .frame_buffer_base = 0xc0000000},
               true);
    gop_handle({.width = 1920, .height = 1080}, true);
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 1280);
    EXPECT_EQ(d.framebuffer_height, 1024);
    EXPECT_EQ(d.framebuffer_base, 0xc0000000u);
    EXPECT_EQ(d.framebuffer_line_bytes, 1280 * 4);
    EXPECT_EQ(fw.calls_to("QueryMode").size(), 3u) << "the fourth handle is never queried";
    EXPECT_EQ(locates_of(uga_draw), 0u);
}

TEST_P(Framebuffer, WithoutConsoleOutHandleTheFirstAnsweringOneWins) {
    gop_handle({.width = 640, .height = 480, .frame_buffer_base = 0x80000000}, false);
    gop_handle({.width = 800, .height = 600, .frame_buffer_base = 0x90000000}, false);
    const u64 failing = gop_handle({.width = 1024, .height = 768}, false);
    // The third handle offers no GOP interface when asked, and this must not disturb the first
    // one, already described.
    refuse_protocol(graphics_output, {failing});
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 640);
    EXPECT_EQ(d.framebuffer_base, 0x80000000u);
    EXPECT_EQ(locates_of(uga_draw), 0u) << "a described GOP display is never replaced";
}

struct layout_case {
    const char* name;
    u32 pixel_format;
    std::array<u32, 4> masks;
    u16 depth, line_bytes;
    std::array<u8, 8> channels;  // red, green, blue, reserved: bits then shift
};

TEST_P(Framebuffer, EveryPixelFormatIsDescribed) {
    // For a bit mask the depth is the sum of the channel widths: 5 + 6 + 5 = 16 bits, and 1024
    // pixels take 2048 bytes. The last two formats have no channels, so their line length comes
    // from the width instead, 800 x 4 / 8 = 400, and the mask given with the unknown format is
    // ignored.
    const layout_case cases[] = {
        {"red green blue", 0, {}, 32, 1024 * 4, {8, 0, 8, 8, 8, 16, 8, 24}},
        {"blue green red", 1, {}, 32, 1024 * 4, {8, 16, 8, 8, 8, 0, 8, 24}},
        {"bit mask", 2, {0xff0000, 0xff00, 0xff, 0}, 24, 3 * 1024, {8, 16, 8, 8, 8, 0, 0, 0}},
        {"bit mask 5-6-5", 2, {0xf800, 0x7e0, 0x1f, 0}, 16, 2 * 1024, {5, 11, 6, 5, 5, 0, 0, 0}},
        {"blt only", 3, {}, 4, 800 / 2, {}},
        {"unknown format", 9, {0xff, 0, 0, 0}, 4, 800 / 2, {}},
    };
    for (const layout_case& c : cases) {
        SCOPED_TRACE(c.name);
        // The scan line of 1024 pixels is longer than the visible 800, so a mix-up of the two
        // would show in the line length.
        const u64 h = gop_handle({.width = 800, .height = 600, .pixel_format = c.pixel_format, .masks = c.masks,
                                  .pixels_per_scan_line = 1024, .frame_buffer_base = 0xd0000000},
                                 true);
        efi_probe_framebuffer(&d);
        EXPECT_EQ(d.display_kind, 0x70);
        EXPECT_EQ(d.framebuffer_width, 800);
        EXPECT_EQ(d.framebuffer_height, 600);
        EXPECT_EQ(d.framebuffer_depth, c.depth);
        EXPECT_EQ(d.framebuffer_line_bytes, c.line_bytes);
        EXPECT_EQ(channels(), c.channels);
        EXPECT_EQ(d.framebuffer_base, 0xd0000000u);
        EXPECT_EQ(d.framebuffer_size, 600u * c.line_bytes);
        EXPECT_EQ(d.framebuffer_word_32, 1);
        EXPECT_EQ(d.framebuffer_flags, 1u);
        EXPECT_EQ(d.video_mode | d.text_columns | d.text_rows | d.cursor_column, 0) << "no text screen";
        // Without the removal the next case would find this handle first and describe the wrong
        // mode.
        fw.remove(h);
    }
}

TEST(PixelLayout, ChannelIsTheRunFromTheLowestSetBit) {
    screen_description d{};
    // In 0xf0f0 the lowest set bit is 4 and the run ends at bit 7, giving 4 bits at shift 4; the
    // upper run is ignored. An empty mask gives zero for both values.
    efi_fill_pixel_layout(&d, 100, {0x0000f0f0, 0xffffffff, 0, 0x80000000}, 2);
    EXPECT_EQ(d.red_bits, 4);
    EXPECT_EQ(d.red_shift, 4);
    EXPECT_EQ(d.green_bits, 32);
    EXPECT_EQ(d.green_shift, 0);
    EXPECT_EQ(d.blue_bits, 0);
    EXPECT_EQ(d.blue_shift, 0);
    EXPECT_EQ(d.reserved_bits, 1);
    EXPECT_EQ(d.reserved_shift, 31);
    // 4 + 32 + 0 + 1 bits. A line of 100 pixels is then 3700 / 8 = 462 bytes, rounded down.
    EXPECT_EQ(d.framebuffer_depth, 37);
    EXPECT_EQ(d.framebuffer_line_bytes, 37 * 100 / 8);
    // The line length is multiplied in 32 bits and stored in 16.
    efi_fill_pixel_layout(&d, 0x10000000, {0xff, 0xff00, 0xff0000, 0xff000000}, 2);
    // 32 x 0x10000000 is 2^33, whose low 32 bits are zero, so the line length is zero before the
    // division.
    EXPECT_EQ(d.framebuffer_line_bytes, u16(u32(32u * 0x10000000u) / 8));
}

TEST_P(Framebuffer, ValuesKeepTheirLow16And32Bits) {
    gop_handle({.width = 65536 + 800, .height = 65536 + 600, .pixel_format = 0, .pixels_per_scan_line = 16384,
                .frame_buffer_base = 0x120000000},
               false);
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 800);
    EXPECT_EQ(d.framebuffer_height, 600);
    EXPECT_EQ(d.framebuffer_line_bytes, 0) << "16384 x 4 keeps its low 16 bits";
    // The size uses the line length already cut to 16 bits, so it becomes zero as well.
    EXPECT_EQ(d.framebuffer_size, 0u);
    EXPECT_EQ(d.framebuffer_base, 0x20000000u) << "a framebuffer at 4.5 GiB is described at 0.5 GiB";
}

TEST_P(Framebuffer, GopListingFailuresFallBackToUga) {
    gop_handle({}, true);
    uga_handle(800, 600, false);
    struct failing_call {
        const char* service;
        int nth;
    };
    // The GOP display itself works, but its list cannot be obtained: either the buffer allocation
    // fails or the second LocateHandle, the one after the size query. Later calls succeed, so the
    // UGA listing gets through.
    for (const failing_call f : {failing_call{"AllocatePool", 1}, failing_call{"LocateHandle", 2}}) {
        SCOPED_TRACE(f.service);
        int seen = 0;
        fw.intercept = [&](const fake_call& c) -> std::optional<u64> {
            // The counter advances only for the chosen service, so exactly its nth call fails.
            if (c.service == f.service && ++seen == f.nth) return device_error;
            return std::nullopt;
        };
        efi_probe_framebuffer(&d);
        EXPECT_EQ(d.framebuffer_width, 800);
        EXPECT_EQ(d.framebuffer_depth, 32);
        EXPECT_EQ(d.framebuffer_base, 0u);
        EXPECT_EQ(d.framebuffer_word_32, 0);
    }
}

TEST_P(Framebuffer, GopHandlesThatAllFailFallBackToUga) {
    gop_handle({}, true, device_error);
    uga_handle(1024, 768, false);
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.display_kind, 0x70);
    EXPECT_EQ(d.framebuffer_width, 1024);
    EXPECT_EQ(d.framebuffer_height, 768);
    EXPECT_EQ(d.framebuffer_depth, 32);
    EXPECT_EQ(channels(), (std::array<u8, 8>{8, 16, 8, 8, 8, 0, 8, 24}));
    // UGA reports no framebuffer address or layout in memory, so these fields stay zero although
    // the size and channels are set.
    EXPECT_EQ(d.framebuffer_line_bytes | d.framebuffer_size | d.framebuffer_flags | d.framebuffer_word_32, 0u);
}

TEST_P(Framebuffer, UgaPrefersAPciDisplay) {
    // The plain display is taken first, then replaced by the PCI one behind it. The third handle
    // is not asked for its mode.
    uga_handle(1024, 768, false);
    uga_handle(800, 600, true);
    uga_handle(640, 480, true);
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 800);
    EXPECT_EQ(d.framebuffer_height, 600);
    EXPECT_EQ(fw.calls_to("GetMode").size(), 2u) << "a taken PCI display ends the scan";
}

TEST_P(Framebuffer, UgaPciDisplayFirstEndsTheScanAtOnce) {
    uga_handle(800, 600, true);
    uga_handle(1024, 768, false);
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 800);
    EXPECT_EQ(fw.calls_to("GetMode").size(), 1u);
}

TEST_P(Framebuffer, UgaModeZeroByZeroWritesNothing) {
    uga_handle(0, 0, true);
    efi_probe_framebuffer(&d);
    EXPECT_TRUE(all_zero());
}

TEST_P(Framebuffer, ListWithoutAWholeHandleEndsTheProbe) {
    gop_handle({}, true);
    uga_handle(800, 600, true);
    const u64 partial = fw.word_size() / 2;
    fw.intercept = [this, partial](const fake_call& c) -> std::optional<u64> {
        if (c.service != "LocateHandle") return std::nullopt;
        fw.store_word(c.args[3], partial);
        return c.args[4] ? success : buffer_too_small;
    };
    efi_probe_framebuffer(&d);
    EXPECT_TRUE(all_zero());
    EXPECT_EQ(fw.calls_to("LocateHandle").size(), 2u) << "no UGA part";
}

// A list size that is no multiple of the handle size: two whole handles and half of a third. The probe
// asks only about the whole ones: the third, a console-out display, would otherwise win.
TEST_P(Framebuffer, AListSizeCountsOnlyItsWholeHandles) {
    const std::vector<u64> handles = {gop_handle({.width = 640, .height = 480}, false),
                                      gop_handle({.width = 800, .height = 600}, false),
                                      gop_handle({.width = 1024, .height = 768}, true)};
    const u64 w = fw.word_size();
    const u64 size = 2 * w + w / 2;
    fw.intercept = [this, handles, w, size](const fake_call& c) -> std::optional<u64> {
        if (c.service != "LocateHandle") return std::nullopt;
        fw.store_word(c.args[3], size);
        if (c.args[4] == 0) return buffer_too_small;
        u8 list[3 * 8];
        for (size_t i = 0; i < handles.size(); ++i) std::memcpy(list + i * w, &handles[i], w);
        std::memcpy(fw.bytes(c.args[4]), list, size);
        return success;
    };
    efi_probe_framebuffer(&d);
    EXPECT_EQ(d.framebuffer_width, 640);
    EXPECT_EQ(d.framebuffer_height, 480);
    std::set<u64> asked;
    for (const fake_call& c : fw.calls_to("HandleProtocol")) asked.insert(c.args[0]);
    EXPECT_EQ(asked, (std::set<u64>{handles[0], handles[1]}));
    EXPECT_EQ(fw.calls_to("QueryMode").size(), 2u);
}

}  // namespace
