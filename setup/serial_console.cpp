// The setup's early serial console: the shared option grammar over the setup's lookup and port I/O. A twin
// by design of extractor/serial_console.cpp, which runs the same grammar in the extractor.
#include "setup/serial_console.h"

#include "platform/port_io.h"
#include "setup/option_lookup.h"
#include "shared_logic/serial_console_options.h"

u32 serial_base_port;

namespace {

// What the shared console code reaches in the setup.
struct setup_serial_env {
    static int find_option_value(const char* name, char* buffer, int size) {
        return ::find_option_value(name, buffer, size);
    }
    static u8 port_read8(u16 port) { return ::port_read8(port); }
    static void port_write8(u16 port, u8 value) { ::port_write8(port, value); }
    static u32& serial_base_port() { return ::serial_base_port; }
};

}  // namespace

void serial_setup(u32 port, s32 baud) { program_serial_port<setup_serial_env>(port, baud); }

void serial_console_from_options() { serial_console_from_option_values<setup_serial_env>(); }
