// The video mode menu and the keyboard and clock routines it waits with.
#pragma once

#include "image/types.h"

// The first prompt with its 30-second wait, the mode lists with a key for each entry, and the line the user
// types; returns MODE_KEEP_CURRENT or the low 16 bits of the number typed ("scan" probes the BIOS modes
// and lists again).
u16 video_mode_menu();

// INT 16h AH=01h: a key is waiting (it stays in the buffer).
bool key_waiting();
// INT 16h AH=00h: waits for a key and returns its character code (0 for keys without one).
int read_key();
// The real-time clock's seconds byte (INT 1Ah AH=02h), BCD as the firmware gives it.
u8 rtc_seconds();
// A key's character code, or 0 when none came during 30 changes of the clock's seconds.
int read_key_timeout();
// Discards every waiting key.
void drain_keys();
