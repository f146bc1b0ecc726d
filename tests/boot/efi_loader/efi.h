// The few UEFI declarations the EFI test loader uses, in the firmware's native widths (UEFI
// Specification 2.10: 4.3 System Table, 4.4 Boot Services, 7.2 Memory Allocation Services,
// 9.1 Loaded Image Protocol, 12.4 Simple Text Output, 12.9 Graphics Output Protocol, 13.4 Simple File
// System and 13.5 File Protocol). Members the loader never calls are kept as placeholders so that the
// ones it calls lie at their specified offsets.
#pragma once

#include <stddef.h>
#include <stdint.h>

#if defined(__x86_64__)
// x64 firmware takes its arguments in the Microsoft registers (rcx, rdx, r8, r9), not in those of
// the System V convention. A function pointer declared without this would pass them in the wrong
// places.
#define EFIAPI __attribute__((ms_abi))
#elif defined(__i386__)
#define EFIAPI __attribute__((cdecl))
#else
#error "the EFI test loader is built for x64 or ia32 firmware"
#endif

using efi_uintn = uintptr_t;
using efi_status = efi_uintn;
using efi_handle = void*;
using efi_char16 = uint16_t;
using efi_physical_address = uint64_t;

// Error codes have the top bit of the native width set (Appendix D).
constexpr efi_status efi_error_bit = efi_status(1) << (sizeof(efi_status) * 8 - 1);
constexpr efi_status efi_success = 0;
// The same code differs by width: 0x8000000000000005 on x64, 0x80000005 on ia32. Compare against
// these constants, not against the bare number.
constexpr efi_status efi_buffer_too_small = efi_error_bit | 5;
constexpr efi_status efi_not_found = efi_error_bit | 14;

// The first three fields are little-endian integers in memory (0x01020304 is stored as 04 03 02
// 01), while data4 keeps its written order. The 16 bytes have no padding.
struct efi_guid {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};

constexpr efi_guid efi_loaded_image_protocol_guid = {
    0x5b1b31a1, 0x9562, 0x11d2, {0x8e, 0x3f, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid efi_simple_file_system_protocol_guid = {
    0x964e5b22, 0x6459, 0x11d2, {0x8e, 0x39, 0x00, 0xa0, 0xc9, 0x69, 0x72, 0x3b}};
constexpr efi_guid efi_graphics_output_protocol_guid = {
    0x9042a9de, 0x23dc, 0x4a38, {0x96, 0xfb, 0x7a, 0xde, 0xd0, 0x80, 0x51, 0x6a}};
constexpr efi_guid efi_console_out_device_guid = {
    0xd3b36f2c, 0xd551, 0x11d4, {0x9a, 0x46, 0x00, 0x90, 0x27, 0x3f, 0xc1, 0x4d}};

// 24 bytes in both widths, so the first member after it starts at offset 24 in either table.
struct efi_table_header {
    uint64_t signature;
    uint32_t revision;
    uint32_t header_size;
    uint32_t crc32;
    uint32_t reserved;
};

struct efi_simple_text_output_protocol {
    // Placeholder that keeps output_string in the second slot.
    void* reset;
    // The text is 16-bit characters ending in a zero one; a narrow string literal does not fit.
    efi_status(EFIAPI* output_string)(efi_simple_text_output_protocol* self, const efi_char16* text);
};

// The fixed 32-bit underlying type gives the enumerations the size the firmware expects, both as
// arguments and as structure members.
enum efi_allocate_type : uint32_t {
    efi_allocate_any_pages = 0,
    efi_allocate_max_address = 1,
    efi_allocate_address = 2,
};

enum efi_memory_type : uint32_t {
    efi_loader_code = 1,
    efi_loader_data = 2,
    efi_conventional_memory = 7,
};

enum efi_locate_search_type : uint32_t {
    efi_by_protocol = 2,
};

enum efi_interface_type : uint32_t {
    efi_native_interface = 0,
};

// On ia32 the compiler may align a 64-bit member to only 4 bytes, so the padding is spelled out to
// hold physical_start at offset 8 in both widths. Step through a memory map by the descriptor size
// the firmware returns, which may exceed the size of this structure.
struct efi_memory_descriptor {
    uint32_t type;
    uint32_t padding;
    efi_physical_address physical_start;
    uint64_t virtual_start;
    // In pages of 4 KiB: 16 pages are 64 KiB.
    uint64_t number_of_pages;
    uint64_t attribute;
};

struct efi_boot_services {
    efi_table_header header;
    void* raise_tpl;
    void* restore_tpl;
    efi_status(EFIAPI* allocate_pages)(efi_allocate_type type, efi_memory_type memory_type, efi_uintn pages,
                                       efi_physical_address* memory);
    efi_status(EFIAPI* free_pages)(efi_physical_address memory, efi_uintn pages);
    efi_status(EFIAPI* get_memory_map)(efi_uintn* map_size, efi_memory_descriptor* map, efi_uintn* map_key,
                                       efi_uintn* descriptor_size, uint32_t* descriptor_version);
    efi_status(EFIAPI* allocate_pool)(efi_memory_type pool_type, efi_uintn size, void** buffer);
    efi_status(EFIAPI* free_pool)(void* buffer);
    void* create_event;
    void* set_timer;
    void* wait_for_event;
    void* signal_event;
    void* close_event;
    void* check_event;
    efi_status(EFIAPI* install_protocol_interface)(efi_handle* handle, const efi_guid* protocol,
                                                   efi_interface_type interface_type, void* interface);
    void* reinstall_protocol_interface;
    void* uninstall_protocol_interface;
    efi_status(EFIAPI* handle_protocol)(efi_handle handle, const efi_guid* protocol, void** interface);
    void* reserved;
    void* register_protocol_notify;
    efi_status(EFIAPI* locate_handle)(efi_locate_search_type search_type, const efi_guid* protocol,
                                      void* search_key, efi_uintn* buffer_size, efi_handle* buffer);
    void* locate_device_path;
    void* install_configuration_table;
    efi_status(EFIAPI* load_image)(uint8_t boot_policy, efi_handle parent_image, void* device_path, void* source_buffer,
                                   efi_uintn source_size, efi_handle* image);
    efi_status(EFIAPI* start_image)(efi_handle image, efi_uintn* exit_data_size, efi_char16** exit_data);
    void* exit;
    void* unload_image;
    efi_status(EFIAPI* exit_boot_services)(efi_handle image, efi_uintn map_key);
    void* get_next_monotonic_count;
    void* stall;
    efi_status(EFIAPI* set_watchdog_timer)(efi_uintn timeout, uint64_t watchdog_code, efi_uintn data_size,
                                           const efi_char16* watchdog_data);
};

struct efi_system_table {
    efi_table_header header;
    efi_char16* firmware_vendor;
    // On x64 four bytes of padding follow, which puts console_in_handle at 40; on ia32 it comes
    // directly after, at 32.
    uint32_t firmware_revision;
    efi_handle console_in_handle;
    void* con_in;
    efi_handle console_out_handle;
    efi_simple_text_output_protocol* con_out;
    efi_handle standard_error_handle;
    efi_simple_text_output_protocol* std_err;
    void* runtime_services;
    efi_boot_services* boot_services;
    efi_uintn number_of_table_entries;
    void* configuration_table;
};

struct efi_loaded_image_protocol {
    uint32_t revision;
    efi_handle parent_handle;
    efi_system_table* system_table;
    // The device the image was loaded from, the handle on which to ask for the file system holding
    // its neighbouring files.
    efi_handle device_handle;
    void* file_path;
    void* reserved;
    // In bytes, not in characters.
    uint32_t load_options_size;
    void* load_options;
    void* image_base;
    uint64_t image_size;
    efi_memory_type image_code_type;
    efi_memory_type image_data_type;
    void* unload;
};

constexpr uint64_t efi_file_mode_read = 1;
// SetPosition to this value moves to the end of the file (13.5 EFI_FILE_PROTOCOL.SetPosition()).
constexpr uint64_t efi_file_position_end = ~uint64_t(0);

struct efi_file_protocol {
    uint64_t revision;
    efi_status(EFIAPI* open)(efi_file_protocol* self, efi_file_protocol** new_handle, const efi_char16* file_name,
                             uint64_t open_mode, uint64_t attributes);
    efi_status(EFIAPI* close)(efi_file_protocol* self);
    efi_status(EFIAPI* delete_file)(efi_file_protocol* self);
    efi_status(EFIAPI* read)(efi_file_protocol* self, efi_uintn* buffer_size, void* buffer);
    efi_status(EFIAPI* write)(efi_file_protocol* self, efi_uintn* buffer_size, const void* buffer);
    efi_status(EFIAPI* get_position)(efi_file_protocol* self, uint64_t* position);
    efi_status(EFIAPI* set_position)(efi_file_protocol* self, uint64_t position);
    efi_status(EFIAPI* get_info)(efi_file_protocol* self, const efi_guid* information_type, efi_uintn* buffer_size,
                                 void* buffer);
    efi_status(EFIAPI* set_info)(efi_file_protocol* self, const efi_guid* information_type, efi_uintn buffer_size,
                                 const void* buffer);
    efi_status(EFIAPI* flush)(efi_file_protocol* self);
};

// The first revision of the file protocol: the members above and no others (13.5).
constexpr uint64_t efi_file_protocol_revision = 0x00010000;

struct efi_simple_file_system_protocol {
    uint64_t revision;
    efi_status(EFIAPI* open_volume)(efi_simple_file_system_protocol* self, efi_file_protocol** root);
};

struct efi_graphics_output_mode_information {
    uint32_t version;
    uint32_t horizontal_resolution;
    uint32_t vertical_resolution;
    uint32_t pixel_format;
    uint32_t red_mask;
    uint32_t green_mask;
    uint32_t blue_mask;
    uint32_t reserved_mask;
    // May exceed the visible width, so rows are found with this value: at 1376 pixels per line and
    // 4 bytes per pixel a row takes 5504 bytes, even if only 1366 pixels show.
    uint32_t pixels_per_scan_line;
};

struct efi_graphics_output_protocol_mode {
    uint32_t max_mode;
    uint32_t mode;
    efi_graphics_output_mode_information* info;
    efi_uintn size_of_info;
    // A 64-bit address also on ia32, unlike the pointers around it.
    efi_physical_address frame_buffer_base;
    efi_uintn frame_buffer_size;
};

struct efi_graphics_output_protocol {
    void* query_mode;
    void* set_mode;
    void* blt;
    // A pointer to data, not a function; the three placeholders before it stand for the protocol's
    // functions.
    efi_graphics_output_protocol_mode* mode;
};

// Offsets the firmware relies on, in each width.
#if defined(__x86_64__)
static_assert(offsetof(efi_system_table, con_out) == 64);
static_assert(offsetof(efi_system_table, boot_services) == 96);
static_assert(offsetof(efi_boot_services, allocate_pages) == 40);
static_assert(offsetof(efi_boot_services, handle_protocol) == 152);
static_assert(offsetof(efi_boot_services, locate_handle) == 176);
static_assert(offsetof(efi_boot_services, set_watchdog_timer) == 256);
static_assert(offsetof(efi_boot_services, install_protocol_interface) == 128);
static_assert(offsetof(efi_boot_services, load_image) == 200);
static_assert(offsetof(efi_boot_services, start_image) == 208);
static_assert(offsetof(efi_loaded_image_protocol, load_options_size) == 48);
static_assert(offsetof(efi_loaded_image_protocol, load_options) == 56);
static_assert(offsetof(efi_loaded_image_protocol, device_handle) == 24);
static_assert(offsetof(efi_graphics_output_protocol_mode, frame_buffer_base) == 24);
#else
static_assert(offsetof(efi_system_table, con_out) == 44);
static_assert(offsetof(efi_system_table, boot_services) == 60);
static_assert(offsetof(efi_boot_services, allocate_pages) == 32);
static_assert(offsetof(efi_boot_services, handle_protocol) == 88);
static_assert(offsetof(efi_boot_services, locate_handle) == 100);
static_assert(offsetof(efi_boot_services, set_watchdog_timer) == 140);
static_assert(offsetof(efi_boot_services, install_protocol_interface) == 76);
static_assert(offsetof(efi_boot_services, load_image) == 112);
static_assert(offsetof(efi_boot_services, start_image) == 116);
static_assert(offsetof(efi_loaded_image_protocol, load_options_size) == 24);
static_assert(offsetof(efi_loaded_image_protocol, load_options) == 28);
static_assert(offsetof(efi_loaded_image_protocol, device_handle) == 12);
static_assert(offsetof(efi_graphics_output_protocol_mode, frame_buffer_base) == 16);
#endif
static_assert(offsetof(efi_file_protocol, read) == 8 + 3 * sizeof(void*));
static_assert(offsetof(efi_file_protocol, flush) == 8 + 9 * sizeof(void*));
static_assert(offsetof(efi_memory_descriptor, physical_start) == 8);
static_assert(offsetof(efi_memory_descriptor, number_of_pages) == 24);
static_assert(offsetof(efi_graphics_output_mode_information, pixels_per_scan_line) == 32);
