// The early serial console: reads "earlyprintk" or "console" and programs a 16550 for 8N1 at the rate asked.
// A twin by design of setup/serial_console.cpp: both run shared_logic/serial_console_options.h, each over
// its own stage's option lookup, port I/O and serial port variable.
#include "extractor/serial_console.h"

#include "extractor/globals.h"
#include "extractor/option_lookup.h"
#include "platform/port_io.h"
#include "shared_logic/serial_console_options.h"

namespace {

// What the shared console code reaches in the extractor.
struct extractor_serial_env {
    static int find_option_value(const char* name, char* buffer, int size) {
        return ::find_option_value(name, buffer, size);
    }
    static u8 port_read8(u16 port) { return ::port_read8(port); }
    static void port_write8(u16 port, u8 value) { ::port_write8(port, value); }
    static u32& serial_base_port() { return serial_port_global(); }
};

}  // namespace

// 8 data bits, no parity, one stop bit, no interrupts, FIFOs off, DTR and RTS on, at the nearest rate the
// divisor latch can give.
void serial_setup(u32 port, s32 baud) { program_serial_port<extractor_serial_env>(port, baud); }

void serial_console_from_options() { serial_console_from_option_values<extractor_serial_env>(); }
