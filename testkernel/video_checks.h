// The test kernel's checks of the text screen that the real-mode setup's video mode selection left: the
// mode, the request it wrote back, the character height, the CRT controller's vertical display end, and
// the screen's rows as text, read from kt.* words of the kernel command line (parsed with the other kt.
// words).
#pragma once

#include "image/boot_parameter_block.h"

struct kt_video_expectations {
    bool has_video_mode;
    u64 video_mode;  // kt.video_mode=N: the block's video_mode
    bool has_video_request;
    u64 video_request;  // kt.video_request=N: the header's video_mode_request as the setup wrote it back
    bool has_character_height;
    u64 character_height;  // kt.character_height=N
    bool has_display_end;
    u64 display_end;  // kt.display_end=N: the CRT controller's vertical display end (registers 12h, 07h)
    bool print_text;  // kt.text=print: every row of the text screen, "KT: text_row N "..."" each
};

// One kt. option of these checks. known is false when the name is none of theirs; the result is false
// when the value does not parse.
bool apply_video_option(const u8* name, u64 name_length, const u8* value, u64 value_length, bool has_value,
                        kt_video_expectations& e, bool& known);

// The checks that e selects.
void check_video(const boot_parameter_block& b, const kt_video_expectations& e);
