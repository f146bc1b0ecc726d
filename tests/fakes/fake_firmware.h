// A fake UEFI firmware for host tests of the EFI stub, of either width: 64-bit firmware (8-byte pointers,
// handles and natural words) or 32-bit firmware (4-byte ones, every address below 4 GiB). Its tables,
// protocol instances and pool live in its own physical address space, mapped to host memory through the
// fake platform (tests/fakes/fake_platform.h), so the stub reads them with the same code as in the image.
// Function pointers in its tables are addresses that the fake's calling routines (efi_call_native64 and
// efi_call_mixed32, defined here) dispatch to the fake's services; tests can answer any call themselves.
//
// The layouts are written down here from the UEFI specification on their own, not taken from the stub.
#pragma once

#include <array>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "image/types.h"

namespace fake_efi {

constexpr u64 success = 0;
constexpr u64 error = u64(1) << 63;
constexpr u64 invalid_parameter = error | 2;
constexpr u64 unsupported = error | 3;
constexpr u64 buffer_too_small = error | 5;
constexpr u64 device_error = error | 7;
constexpr u64 out_of_resources = error | 9;
constexpr u64 not_found = error | 14;

using guid = std::array<u8, 16>;
guid make_guid(u32 d1, u16 d2, u16 d3, std::array<u8, 8> d4);
extern const guid graphics_output;
extern const guid uga_draw;
extern const guid pci_io;
extern const guid console_out_device;
extern const guid loaded_image;
extern const guid simple_file_system;
extern const guid file_info;

// UEFI memory types used by the tests.
enum : u32 {
    reserved_memory = 0,
    loader_code = 1,
    loader_data = 2,
    boot_services_code = 3,
    boot_services_data = 4,
    runtime_services_code = 5,
    runtime_services_data = 6,
    conventional_memory = 7,
    unusable_memory = 8,
    acpi_reclaim_memory = 9,
    acpi_memory_nvs = 10,
    memory_mapped_io = 11,
    memory_mapped_io_port_space = 12,
    pal_code = 13,
    persistent_memory = 14,
};

}  // namespace fake_efi

struct fake_memory_descriptor {
    u32 type;
    u64 start;
    u64 pages;
    u64 attribute = 0;
};

// One call the stub made: the service's name and its argument words.
struct fake_call {
    std::string service;
    std::array<u64, 5> args;
};

// The current mode of one GOP instance.
struct fake_gop_mode {
    u32 width = 1024;
    u32 height = 768;
    u32 pixel_format = 1;
    std::array<u32, 4> masks = {0, 0, 0, 0};  // red, green, blue, reserved
    u32 pixels_per_scan_line = 1024;
    u64 frame_buffer_base = 0x80000000;
    u32 mode_number = 3;
};

// One PCI device behind a PCI I/O instance.
struct fake_pci_device {
    u16 vendor = 0x1234;
    u16 device_id = 0x1111;
    u64 segment = 0, bus = 0, device = 2, function = 0;
    std::vector<u8> rom;       // the ROM image; empty gives RomSize 0
    bool rom_image_null = false;
    std::optional<u64> rom_size_override;  // RomSize as the firmware reports it, when not rom.size()
    u64 attributes_status = fake_efi::success;
    u64 vendor_read_status = fake_efi::success;
    u64 device_id_read_status = fake_efi::success;
    u64 location_status = fake_efi::success;
};

// A file of the fake boot volume, and how the firmware answers for it.
struct fake_volume_file {
    std::string content{};
    std::optional<u64> file_size{};  // FileSize as GetInfo reports it, when not content.size()
    u64 open_status = fake_efi::success;
    u64 size_query_status = fake_efi::buffer_too_small;  // the answer of GetInfo without a buffer
    u32 bigger_buffer_requests = 0;  // GetInfo with a buffer then asks for a larger one this many times
    u64 info_status = fake_efi::success;
    u64 read_status = fake_efi::success;
    u64 read_limit = ~u64(0);  // the most bytes one Read delivers
};

// One EFI_FILE_PROTOCOL instance the firmware handed out.
struct fake_open_file {
    std::u16string name{};  // as Open received it (empty for the root directory and add_file's files)
    fake_volume_file file{};
    bool is_root = false;
    u64 position = 0;
    u64 info_need = 0;  // the EFI_FILE_INFO size GetInfo asks for
    u32 bigger_left = 0;
    bool closed = false;
};

// The EFI_LOADED_IMAGE_PROTOCOL fields the stub reads.
struct fake_loaded_image {
    u64 device_handle = 0;
    u64 load_options = 0;
    u32 load_options_size = 0;
    u64 image_base = 0;
};

struct fake_firmware {
    // Maps a fresh fake machine (reset_machine) and builds the system table, boot services and console in
    // arena_bytes of firmware memory (fuzz targets that serve the pool themselves take a small one, so
    // that a fresh firmware per input costs little).
    static constexpr u64 default_arena_bytes = 16 << 20;
    explicit fake_firmware(bool is_64bit, u64 arena_bytes = default_arena_bytes);
    ~fake_firmware();
    fake_firmware(const fake_firmware&) = delete;
    fake_firmware& operator=(const fake_firmware&) = delete;
    // Starts again as constructed: a fresh machine, tables, handles and settings.
    void reset();

    const bool is_64bit;
    u64 image_handle = 0;
    u64 system_table = 0;
    u64 boot_services = 0;
    u64 console_out = 0;

    // The memory map GetMemoryMap reports; AllocatePages grants only pages inside its conventional ranges
    // that no earlier allocation holds, and maps them to host memory.
    std::vector<fake_memory_descriptor> memory_map;
    u32 descriptor_size = 48;
    u32 descriptor_version = 1;
    u64 map_key = 0x4000;

    // Live pool allocations (address -> size) and pages granted (address -> pages). Pool memory is handed
    // out filled with pool_fill, as firmware pool is not zeroed.
    std::map<u64, u64> pool;
    std::map<u64, u64> pages;
    u8 pool_fill = 0xa5;

    // Every call in order, the console text, and misuse: calls that firmware would reject or that the stub
    // must not make (a wrong calling routine, a call after ExitBootServices, an unknown FreePool ...).
    std::vector<fake_call> calls;
    std::u16string console;
    std::vector<std::string> misuse;
    // The address of each AllocatePages call (read when the call is made), in order.
    std::vector<u64> page_requests;

    // Called before each service runs; a status returned answers the call in place of the service.
    std::function<std::optional<u64>(const fake_call&)> intercept;
    // ExitBootServices refuses this many calls (each refusal changes the map key).
    u32 exit_boot_refusals = 0;
    bool exited = false;
    // Bytes efi_part_copy_size() reports in host tests, and the run address efi_part_address() reports.
    u64 part_copy_size = 0x2000;
    u64 part_address = 0x5000000;

    // The firmware's own memory (tables, instances, pool); address below 4 GiB on 32-bit firmware.
    u64 allocate(u64 size, u64 alignment = 16);
    u8* bytes(u64 address) const;

    // Handle database, in creation order.
    u64 add_handle();
    void install(u64 handle, const fake_efi::guid& protocol, u64 interface);
    void remove(u64 handle);
    u64 add_gop(const fake_gop_mode& mode, u64 query_status = fake_efi::success);
    u64 add_uga(u32 horizontal, u32 vertical, u64 status = fake_efi::success);
    u64 add_pci_io(const fake_pci_device& device);
    // An open EFI_FILE_PROTOCOL outside any volume, whose Read serves content in order.
    u64 add_file(const std::string& content);
    // The boot volume: a new handle with EFI_SIMPLE_FILE_SYSTEM_PROTOCOL, whose OpenVolume gives a root
    // directory whose Open finds the files of volume by the name as the firmware receives it.
    u64 add_volume();
    std::map<std::u16string, fake_volume_file> volume;
    u64 open_volume_status = fake_efi::success;
    // EFI_LOADED_IMAGE_PROTOCOL on image_handle; returns the instance.
    u64 add_loaded_image(const fake_loaded_image& image);
    // Every file instance by interface, every name Open received, the byte count of every Read; in order.
    std::map<u64, fake_open_file> files;
    std::vector<std::u16string> opened;
    std::vector<u64> read_requests;
    // The file instances that are open, but the root directories.
    std::vector<u64> open_files() const;

    // The address of the (first) function of that name in the fake's tables.
    u64 function_address(const std::string& name) const;
    // Calls of one service, in order.
    std::vector<fake_call> calls_to(const std::string& service) const;
    // The console text as 8-bit characters (units above 0xff as '?').
    std::string console_text() const;

    // The calling routine the stub used must match the width.
    u64 dispatch(bool native64, u64 function, const std::array<u64, 5>& args);

    u32 word_size() const { return is_64bit ? 8 : 4; }
    u64 load_word(u64 address) const;
    void store_word(u64 address, u64 value);

private:
    using service = std::function<u64(const std::array<u64, 5>&)>;
    u64 add_function(const std::string& name, service handler);
    void build_tables();
    u64 locate_handle(const std::array<u64, 5>& a);
    u64 handle_protocol(const std::array<u64, 5>& a);
    u64 get_memory_map(const std::array<u64, 5>& a);
    u64 allocate_pages(const std::array<u64, 5>& a);

    struct function_entry {
        std::string name;
        service handler;
    };
    std::map<u64, function_entry> functions;
    struct gop_instance {
        fake_gop_mode mode;
        u64 query_status;
        u64 information;
    };
    struct uga_instance {
        u32 horizontal, vertical;
        u64 status;
    };
    std::map<u64, gop_instance> gops;
    std::map<u64, uga_instance> ugas;
    std::map<u64, fake_pci_device> pci_devices;
    u64 make_file(fake_open_file file);
    u64 file_open(u64 self, const std::array<u64, 5>& a);
    u64 file_get_info(u64 self, const std::array<u64, 5>& a);
    u64 file_read(u64 self, const std::array<u64, 5>& a);
    const u64 arena_bytes;
    u64 arena_base = 0, arena_size = 0, arena_next = 0;
    u64 code_next = 0;
    std::vector<std::pair<u64, std::vector<std::pair<fake_efi::guid, u64>>>> handles;
};

// The fake firmware the calling routines dispatch to (the one constructed last).
fake_firmware& firmware();
