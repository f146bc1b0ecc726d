// The early serial console: the "earlyprintk" and "console" options and 16550 programming.
#pragma once

#include "image/types.h"

void serial_setup(u32 port, s32 baud);
void serial_console_from_options();
