// The setup's early serial console: the "earlyprintk" and "console" options and 16550 programming (the twin
// of extractor/serial_console.h).
#pragma once

#include "image/types.h"

extern "C" {
// The I/O base of the early serial console, 0 = none; in the zeroed data.
extern u32 serial_base_port;
}

// Programs the UART at port for 8N1 at the nearest rate to baud and makes it the serial console.
void serial_setup(u32 port, s32 baud);
void serial_console_from_options();
