// The recording of the text screen: cursor, mode, page, columns, rows and character height in the block.
#include <gtest/gtest.h>

#include "setup/video_mode.h"
#include "tests/unit/setup/setup_fixture.h"

namespace {

class VideoState : public setup_state::SetupTest {
protected:
    void reset() override {
        SetupTest::reset();
        const u16 columns = 80, height = 16;
        real_mode().store(0x44a, &columns, 2);
        real_mode().memory[0x484] = 49;
        real_mode().store(0x485, &height, 2);
    }
};

TEST_F(VideoState, RecordsTheScreenTheBiosLeft) {
    bios().cursor_column = 12;
    bios().cursor_row = 24;
    bios().video_mode = 0x83;  // bit 7 (screen not cleared) is not part of the mode
    bios().video_page = 1;
    record_video_state();
    const screen_description& s = setup_block.screen;
    EXPECT_EQ(s.cursor_column, 12);
    EXPECT_EQ(s.cursor_row, 24);
    EXPECT_EQ(s.cursor_flags, 0);
    EXPECT_EQ(s.video_mode, 3);
    EXPECT_EQ(s.video_page, 1);
    EXPECT_EQ(s.text_columns, 80);
    EXPECT_EQ(s.text_rows, 25);  // the adapter is not classified yet
    EXPECT_EQ(s.character_height, 16);
    EXPECT_EQ(text_buffer_segment, 0xb800);
    EXPECT_TRUE(bios().calls_to(0x10, 0x00).empty());
}

TEST_F(VideoState, MonochromeModeAndForcedOrClassifiedRows) {
    bios().video_mode = 7;
    display_adapter_kind = 1;
    record_video_state();
    EXPECT_EQ(text_buffer_segment, 0xb000);
    EXPECT_EQ(setup_block.screen.text_rows, 50);
    forced_rows = 43;
    forced_columns = 132;
    record_video_state();
    EXPECT_EQ(setup_block.screen.text_rows, 43);
    EXPECT_EQ(setup_block.screen.text_columns, 132);
}

TEST_F(VideoState, CursorFlagForAHiddenOrInvertedCursor) {
    struct cursor_case {
        u8 start, end;
        u8 flag;
    };
    for (const cursor_case c : {cursor_case{6, 7, 0}, {0x26, 7, 1}, {8, 7, 1}, {0x47, 0x47, 0}, {0x48, 0x27, 1}}) {
        SCOPED_TRACE(testing::Message() << "CH " << int(c.start) << " CL " << int(c.end));
        reset();
        bios().cursor_start_line = c.start;
        bios().cursor_end_line = c.end;
        record_cursor();
        EXPECT_EQ(setup_block.screen.cursor_flags, c.flag);
    }
    // Only ever set: a later visible cursor leaves the bit.
    bios().cursor_start_line = 6;
    record_cursor();
    EXPECT_EQ(setup_block.screen.cursor_flags, 1);
}

}  // namespace
