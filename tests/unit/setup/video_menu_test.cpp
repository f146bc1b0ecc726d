// The video mode menu: the first prompt's wait on the clock, the listing with its keys and columns, the
// input line with its echo and folding, and the scan on request.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/unit/setup/video_fixture.h"

namespace {

const std::string first_prompt = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\r\n";
const std::string input_prompt = "Enter a video mode or \"scan\" to scan for additional modes: ";
const std::string header = "Mode: Resolution:  Type: ";

class Menu : public VideoTest {
protected:
    void reset() override {
        VideoTest::reset();
        setup_block.screen.video_mode = 3;
        probe_video_drivers(PROBE_AT_START);
    }

    // A VESA list of n modes (132 columns, 25 + i rows) held by the test.
    void vesa_list(u32 n) {
        vesa_modes.clear();
        for (u32 i = 0; i < n; ++i) vesa_modes.push_back({u16(0x0200 + i), 132, u16(25 + i), 0});
        video_drivers[DRIVER_VESA].mode_list = vesa_modes.data();
        video_drivers[DRIVER_VESA].mode_count = int(n);
    }

    // What the menu showed after the first prompt and before the input prompt.
    static std::string listing() {
        const std::string& t = bios().teletype;
        const size_t start = t.find(first_prompt) + first_prompt.size();
        const size_t end = t.find(input_prompt, start);
        return t.substr(start, end - start);
    }
    // What the input line echoed, up to its line end.
    static std::string echo() {
        const std::string& t = bios().teletype;
        const size_t start = t.rfind(input_prompt) + input_prompt.size();
        return t.substr(start, t.find("\r\n", start) - start);
    }

    std::vector<video_mode_entry> vesa_modes;
};

TEST_F(Menu, TheWaitEndsAfterThirtyChangesOfTheSeconds) {
    EXPECT_EQ(read_key_timeout(), 0);
    EXPECT_EQ(video().clock_changes, 30u);

    // A key that comes with the 29th change is read; one that comes with the 30th is too late.
    struct boundary_case {
        u32 at_change;
        int result;
    };
    for (const boundary_case c : {boundary_case{29, 'k'}, {30, 0}}) {
        SCOPED_TRACE(c.at_change);
        start(adapter_kind::vga);
        video().type("k", c.at_change);
        EXPECT_EQ(read_key_timeout(), c.result);
        EXPECT_EQ(video().clock_changes, c.at_change);
    }

    // A clock that never changes: the wait lasts until a key comes.
    start(adapter_kind::vga);
    video().clock_stopped = true;
    video().buffer.push_back('q');
    EXPECT_EQ(read_key_timeout(), 'q');
}

TEST_F(Menu, KeyRoutinesDropTheScanCodeAndDrainTheBuffer) {
    video().buffer = {0x3b00, 0x1e61, 0x1c0d};
    EXPECT_TRUE(key_waiting());
    EXPECT_EQ(read_key(), 0);  // a function key has no character code
    EXPECT_EQ(read_key(), 'a');
    drain_keys();
    EXPECT_TRUE(video().buffer.empty());
    EXPECT_FALSE(key_waiting());
    video().seconds = 0x42;
    EXPECT_EQ(rtc_seconds(), 0x42);
}

TEST_F(Menu, FirstPromptKeepsTheCurrentModeOnTimeOutSpaceOrAKeyWithoutCharacter) {
    struct prompt_case {
        const char* what;
        std::vector<u16> keys;  // typed with the first change of the clock
        u32 changes;            // of the clock when the menu returns
        std::string shown;
    };
    const prompt_case cases[] = {
        {"no key", {}, 30, first_prompt},
        {"space", {' '}, 1, first_prompt},
        {"function key", {0x3b00}, 1, first_prompt},
        {"a letter: BEL and a fresh wait", {'x'}, 31, first_prompt + "\a"},
        {"two letters", {'x', 'y'}, 31, first_prompt + "\a\a"},
    };
    for (const prompt_case& c : cases) {
        SCOPED_TRACE(c.what);
        reset();
        for (u16 k : c.keys) video().typed.push_back({1, k});
        EXPECT_EQ(video_mode_menu(), 0x0f04);
        EXPECT_EQ(video().clock_changes, c.changes);
        EXPECT_EQ(bios().teletype, c.shown);
    }
}

TEST_F(Menu, KeysTypedBeforeThePromptAreDiscarded) {
    video().type("\r1\r", 0);  // in the buffer before the prompt appears
    EXPECT_EQ(video_mode_menu(), 0x0f04);
    EXPECT_EQ(video().clock_changes, 30u);
    EXPECT_EQ(bios().teletype, first_prompt);
}

TEST_F(Menu, OneColumnListing) {
    video().type("\r\r");
    EXPECT_EQ(video_mode_menu(), 0x0f04);  // an empty line keeps the current mode
    const std::string expected = header + "\r\n" +
                                 "0 F00   80x25      VGA   \r\n"
                                 "1 F01   80x50      VGA   \r\n"
                                 "2 F02   80x43      VGA   \r\n"
                                 "3 F03   80x28      VGA   \r\n"
                                 "4 F05   80x30      VGA   \r\n"
                                 "5 F06   80x34      VGA   \r\n"
                                 "6 F07   80x60      VGA   \r\n";
    EXPECT_EQ(listing(), expected);
    EXPECT_EQ(bios().teletype, first_prompt + expected + input_prompt + "\r\n");
}

TEST_F(Menu, ThreeColumnsFromTwentyEntriesHiddenOnesCounted) {
    // 7 VGA and 12 VESA modes: 19 entries, one column.
    vesa_list(12);
    video().type("\r\r");
    video_mode_menu();
    EXPECT_EQ(listing().substr(0, header.size() + 2), header + "\r\n");
    EXPECT_NE(listing().find("0 F00   80x25      VGA   \r\n1 F01"), std::string::npos);

    // A 13th VESA mode with no rows: 20 entries, three columns, although it is not shown and takes no key.
    reset();
    vesa_list(13);
    vesa_modes[5].mode_rows = 0;
    video().type("\r\r");
    video_mode_menu();
    const std::string shown = listing();
    EXPECT_EQ(shown.substr(0, 3 * header.size() + 2), header + header + header + "\r\n");
    std::vector<std::string> lines;
    for (size_t at = 3 * header.size() + 2; at < shown.size();) {
        const size_t end = shown.find("\r\n", at);
        lines.push_back(shown.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 7u);  // 19 shown entries: six full lines and one of one entry
    EXPECT_EQ(lines[0], "0 F00   80x25      VGA   1 F01   80x50      VGA   2 F02   80x43      VGA   ");
    EXPECT_EQ(lines[2], "6 F07   80x60      VGA   7 200  132x25      VESA  8 201  132x26      VESA  ");
    // The hidden entry 0x205 is skipped: 0x204 has key b, 0x206 has key c.
    EXPECT_EQ(lines[4], "c 206  132x31      VESA  d 207  132x32      VESA  e 208  132x33      VESA  ");
    EXPECT_EQ(shown.find("205"), std::string::npos);
    EXPECT_EQ(lines[6], "i 20C  132x37      VESA  ");
}

TEST_F(Menu, KeysRunFromDigitsToLettersToSpaces) {
    vesa_list(33);  // 40 entries
    video().type("\r\r");
    video_mode_menu();
    std::string keys;
    const std::string shown = listing();
    for (size_t at = 3 * header.size() + 2; at < shown.size(); at += 25) {
        if (shown.compare(at, 2, "\r\n") == 0) at += 2;
        if (at < shown.size()) keys.push_back(shown[at]);
    }
    EXPECT_EQ(keys, "0123456789abcdefghijklmnopqrstuvwxyz    ");
    EXPECT_NE(shown.find("  21F  132x56      VESA  "), std::string::npos);  // the 37th and later by id only
}

TEST_F(Menu, LinesWithDepthAndWithoutId) {
    const video_mode_entry special[] = {{0x0000, 100, 40, 0}, {0x0230, 640, 480, 16}};
    video_drivers[DRIVER_VESA].mode_list = special;
    video_drivers[DRIVER_VESA].mode_count = 2;
    video().type("\r\r");
    video_mode_menu();
    EXPECT_NE(listing().find("7 2864  100x40      VESA  \r\n"), std::string::npos);  // the resolution code
    EXPECT_NE(listing().find("8 230  640x480x16  VESA  \r\n"), std::string::npos);
}

TEST_F(Menu, InputLineFoldsWhatWasTyped) {
    struct input_case {
        const char* typed;
        u16 result;
        const char* echoed;
    };
    const input_case cases[] = {
        {"0", 0, "0"},
        {"a", 10, "a"},
        {"A", 10, "A"},
        {"f00", 0x0f00, "f00"},
        {"F00", 0x0f00, "F00"},
        {"g", 16, "g"},
        {"10", 16, "10"},
        {"ffff", 0xffff, "ffff"},
        {"fff f", 0xffff, "ffff"},  // the space is ignored
        {"zzzz", 0x5553, "zzzz"},   // folds to 0x25553
        {"12345", 0x1234, "1234"},
        {"12345\b", 0x123, "1234\b \b"},
        {"\b\b5", 5, "5"},  // nothing to erase
        {"5-+!.", 5, "5"},
        {"\b", 0x0f04, ""},
    };
    for (const input_case& c : cases) {
        SCOPED_TRACE(c.typed);
        reset();
        video().type("\r");
        video().type(std::string(c.typed) + "\r");
        EXPECT_EQ(video_mode_menu(), c.result);
        EXPECT_EQ(echo(), c.echoed);
        EXPECT_TRUE(video().typed.empty());
    }
}

TEST_F(Menu, ScanProbesTheBiosModesOnceAndListsAgain) {
    video().modes[0x54] = {132, 43, false, 0};
    for (const char* word : {"scan", "SCAN", "rsb7"}) {
        SCOPED_TRACE(word);
        reset();
        video().modes[0x54] = {132, 43, false, 0};
        video().type("\r");
        video().type(std::string(word) + "\r" + "scan\r" + "7\r");
        EXPECT_EQ(video_mode_menu(), 7);
        // One scan: 108 candidates, the way back from 0x54 and the final return to mode 3.
        EXPECT_EQ(mode_sets().size(), 108u + 2);
        const std::string& t = bios().teletype;
        const std::string bios_line = "7 154  132x43      BIOS  \r\n";
        size_t listings = 0;
        for (size_t at = t.find(bios_line); at != std::string::npos; at = t.find(bios_line, at + 1)) ++listings;
        EXPECT_EQ(listings, 2u);  // after the first and after the second scan request
        EXPECT_EQ(t.find(first_prompt, first_prompt.size()), std::string::npos);  // shown once
    }
}

}  // namespace
