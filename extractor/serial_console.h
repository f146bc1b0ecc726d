// The extractor's early serial console: the "earlyprintk" and "console" options and 16550 programming (the
// twin of setup/serial_console.h).
#pragma once

#include "image/types.h"

void serial_setup(u32 port, s32 baud);
void serial_console_from_options();
