// Report lines of the test kernel on COM1: "KT: <fact> [<observed>] ok|FAIL [expected <value>]".
#pragma once

#include "image/types.h"

void report_open();
void put_char(char c);
void put_string(const char* s);
void put_hex(u64 value, int digits);
// An address: 8 hex digits when it fits in 32 bits, else 16.
void put_address(u64 value);
void put_decimal(u64 value);
// Bytes in double quotes, with '"', '\' and unprintable bytes escaped (\xHH).
void put_quoted(const u8* bytes, u64 count);
void end_line();
// A memory range as "0xBASE 0xLENGTH TYPE" (16 hex digits each, the type in decimal).
void put_memory_range(u64 base, u64 length, u32 type);

// Starts a line with "KT: ".
void begin_line();
// Ends a checked fact: " ok" or " FAIL" (counted for the verdict), then the line end unless more
// detail follows.
void put_verdict(bool ok);
bool any_failure();
void count_failure();
