// What the setup's linker script places in the image, as host objects for the setup's host tests.
#include "setup/setup_memory.h"

legacy_command_line_words setup_legacy_command_line;
boot_protocol_header setup_protocol_header;
u8 setup_data_end[1];
