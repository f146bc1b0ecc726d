// The video drivers of the setup (VGA, VESA, BIOS): their table, their mode lists and what they share
// with the mode selection and the menu.
#pragma once

#include "image/types.h"
#include "setup/bios_call.h"

// One text mode a driver offers. Columns and rows of 0 mark an entry that is neither shown nor counted.
struct [[gnu::packed]] video_mode_entry {
    u16 mode_id;
    u16 mode_columns;
    u16 mode_rows;
    u16 mode_depth;  // 0 in every entry the drivers make
};
static_assert(sizeof(video_mode_entry) == 8);

// Mode ids: the VGA driver's own modes, BIOS mode m as 0x0100 + m, VESA mode m as 0x0200 + m.
enum : u16 {
    MODE_VGA_80x25 = 0x0f00,
    MODE_VGA_8x8_FONT = 0x0f01,  // 80x50 on VGA, 80x43 on EGA
    MODE_VGA_80x43 = 0x0f02,
    MODE_VGA_80x28 = 0x0f03,
    MODE_KEEP_CURRENT = 0x0f04,
    MODE_VGA_80x30 = 0x0f05,
    MODE_VGA_80x34 = 0x0f06,
    MODE_VGA_80x60 = 0x0f07,
    MODE_BIOS_FIRST = 0x0100,
    MODE_VESA_FIRST = 0x0200,
};

// When a driver's detect routine runs: when selection starts, or when the menu user asks for a scan.
enum : int { PROBE_AT_START = 0, PROBE_ON_REQUEST = 1, PROBE_CLASSES = 2 };

struct video_driver {
    const char* driver_name;                            // the menu's Type column
    int (*apply_mode)(const video_mode_entry& entry);  // 0 = set, -1 = not set
    int (*detect_modes)();                              // builds mode_list, returns its length
    const video_mode_entry* mode_list;                  // none until probed
    int mode_count;
    int probe_class;
    u16 first_extra_id;  // ids first_extra_id .. first_extra_id + extra_id_count - 1 reach apply_mode
    u16 extra_id_count;  // beyond the list; 0 = none
};

constexpr int video_driver_count = 3;
// In the order of listing, matching and probing: VGA, VESA, BIOS.
extern video_driver video_drivers[video_driver_count];
enum : int { DRIVER_VGA = 0, DRIVER_VESA = 1, DRIVER_BIOS = 2 };

// Set by every routine that switches the mode; the saved screen is then put back. Never cleared.
extern u8 screen_restore_pending;
// One flag per probe class: its drivers have been probed.
extern u8 video_probe_done[PROBE_CLASSES];

// A walk through every entry of every driver's list, in table order and list order.
struct mode_walk {
    const video_driver* driver = video_drivers;  // the driver of the entry last returned
    int index = -1;
};
// The next entry of the walk, or null after the last.
const video_mode_entry* next_mode(mode_walk& walk);
// An entry with columns and rows: the menu shows it, and it takes a position.
inline bool mode_shown(const video_mode_entry& e) { return e.mode_columns != 0 && e.mode_rows != 0; }

// Runs the detect routine of every driver of the class, once per boot.
void probe_video_drivers(int probe_class);
// Whether some driver's list holds an entry with this mode id.
bool mode_listed(u16 mode_id);

// The CRT controller's index port as the miscellaneous output register selects it (0x3d4 or 0x3b4).
u16 crtc_base_port();
// One 16-bit write to the index port: the register index in the low byte, the value in the high byte.
void crtc_write(u16 index_port, u8 index, u8 value);
// Selects the register and reads it from the data port.
u8 crtc_read(u16 index_port, u8 index);

// The register block of the video code's BIOS calls: fresh_video_registers clears it (clear_bios_registers)
// and sets AX, the caller sets what else its service reads, call_bios issues the interrupt, and the block
// then holds the registers the service returned.
extern bios_register_block video_registers;
bios_register_block& fresh_video_registers(u16 ax);
void call_bios(u8 vector);
// INT 10h from a fresh block with AX, BX and CX; returns the AX the service returned.
u16 video_call(u16 ax, u16 bx = 0, u16 cx = 0);

// A run of INT 10h calls given as (AX, BX, CX), up to an AX of 0xffff.
struct video_service {
    u16 ax, bx, cx;
};
constexpr u16 video_services_end = 0xffff;
void video_calls(const video_service* services);

// Mode lists in the setup heap: a list starts at the next even heap offset, and an entry is added only
// while 8 bytes of heap remain (heap_list_full is false).
video_mode_entry* heap_list_start();
bool heap_list_full();
void heap_list_add(u16 mode_id, u16 columns, u16 rows);

// VGA ports (IBM VGA technical reference): the miscellaneous output register (bit 0 selects the colour
// CRT controller addresses), the attribute controller's index/data and read ports, the graphics
// controller's index and data ports.
constexpr u16 vga_misc_output_write = 0x3c2;
constexpr u16 vga_misc_output_read = 0x3cc;
constexpr u16 vga_attribute_index = 0x3c0;
constexpr u16 vga_attribute_read = 0x3c1;
constexpr u16 vga_graphics_index = 0x3ce;
constexpr u16 vga_graphics_data = 0x3cf;
constexpr u8 vga_attribute_mode_control = 0x10;  // bit 0: graphics
constexpr u8 vga_graphics_miscellaneous = 0x06;  // bit 0: graphics

// CRT controller registers: overflow (bit 1 = bit 8, bit 6 = bit 9 of the vertical display end), vertical
// retrace end (bit 7 protects registers 0-7), vertical display end (bits 0-7).
constexpr u8 crtc_overflow = 0x07;
constexpr u8 crtc_vertical_retrace_end = 0x11;
constexpr u8 crtc_vertical_display_end = 0x12;

// The BIOS data area (segment 0) words and bytes of the text screen.
constexpr u16 bios_data_columns = 0x44a;          // u16
constexpr u16 bios_data_rows_minus_one = 0x484;   // byte
constexpr u16 bios_data_character_height = 0x485;  // byte, and u16

// The drivers' detect and apply routines.
int vga_detect_adapter();
int vga_apply_mode(const video_mode_entry& entry);
int vesa_list_text_modes();
int vesa_apply_mode(const video_mode_entry& entry);
int bios_scan_modes();
int bios_apply_mode(const video_mode_entry& entry);
// Sets BIOS mode m; 0 when the BIOS now runs it, else -1 (and the recorded mode is set again if needed).
int bios_try_mode(u8 mode);

// The ROM fonts and their cursor shapes.
void vga_font_8x8();
void vga_font_8x14();

// The VBE 2.0 controller information (function 4F00h) in its 256-byte form, as far as the setup reads it.
struct [[gnu::packed]] vbe_controller_information {
    u32 signature;  // "VESA"
    u16 version;
    u8 unused_06[8];
    u16 mode_list_offset;  // far pointer to the mode numbers, ending with 0xffff
    u16 mode_list_segment;
    u8 unused_12[0xee];
};
KORVU_FIELD_AT(vbe_controller_information, version, 0x04);
KORVU_FIELD_AT(vbe_controller_information, mode_list_offset, 0x0e);
KORVU_FIELD_AT(vbe_controller_information, mode_list_segment, 0x10);
static_assert(sizeof(vbe_controller_information) == 256);

// The VBE mode information (function 4F01h), as far as the setup reads it.
struct [[gnu::packed]] vbe_mode_information {
    u16 attributes;  // bit 0 supported, bit 2 TTY output, bit 4 graphics
    u8 unused_02[0x10];
    u16 x_resolution;  // characters in a text mode
    u16 y_resolution;
    u8 unused_16[0xea];
};
KORVU_FIELD_AT(vbe_mode_information, x_resolution, 0x12);
KORVU_FIELD_AT(vbe_mode_information, y_resolution, 0x14);
static_assert(sizeof(vbe_mode_information) == 256);

// The VBE buffers for functions 4F00h and 4F01h (zeroed data).
extern vbe_controller_information vbe_controller_info;
extern vbe_mode_information vbe_mode_info;
