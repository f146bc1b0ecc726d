// EFI test loader: an EFI application for x64 firmware (PE32+) or ia32 firmware (PE32) that plays the
// EFI-aware loader of the image's handover entries. It reads its configuration and the image from its
// own boot volume, places the protected-mode part, fills a boot parameter block and calls the 64-bit
// handover entry (x64 build) or the 32-bit one (ia32 build), by default in the firmware's own processor
// state, as EFI-aware loaders call it (OVMF ia32 runs with paging on over an identity map).
//
// Configuration: \korvu-loader.cfg on the boot volume, one KEY=VALUE per line ('#' starts a comment):
//   image=PATH              the boot image (default \korvu.img)
//   start=handover|pe       call a handover entry (default), or start the whole image as an EFI
//                           application (LoadImage, StartImage; x64 firmware only) with the command line
//                           and " initrd=PATH" after it as its load options, from a volume that passes
//                           every file call on to the boot volume's and reports each Read as
//                           "KE: read asked N got M"; the other options but cmdline and initrd do not
//                           apply then
//   part=any|preferred|ADDR the protected-mode part's place: anywhere below 4 GiB (default), the header's
//                           preferred_load_address, or ADDR; memory_needed bytes are reserved there. An
//                           ADDR at or above 4 GiB (x64) leaves its low 32 bits in protected_entry_address,
//                           all that the field holds, as a loader that puts the part there does
//   preferred=part|ADDR     preferred_load_address in the block: the part's own address (so the part is
//                           already where it prefers to be) or ADDR (default: the image's value)
//   block=any|ADDR          the block's page (default anywhere below 4 GiB)
//   cmdline=TEXT            the kernel command line, the rest of the line (default none)
//   initrd=PATH             a file loaded as the initrd, below initrd_highest_address (default none)
//   record=yes|no           one linked record of the loader's own, first in the list (default yes)
//   hog=none|preferred|all  memory the loader takes itself: memory_needed bytes at preferred_load_address,
//                           before the part is placed; all: that, and after everything is placed every
//                           free range that could hold memory_needed bytes but its first MiB (or page
//                           less than memory_needed), so that the part fits nowhere (default none)
//   fill=BYTE               the reserved bytes behind the part's file bytes (default 0)
//   paging=firmware|off     the processor state of the 32-bit handover call: the firmware's own, paging and
//                           interrupts as it runs (default), or paging turned off and interrupts disabled
//                           first; the x64 build calls in the firmware's state only
//   final_map=yes|no        at ExitBootServices, the firmware's memory map the stub ends boot services with
//                           and the block's protected_entry_address then, reported on COM1 once boot
//                           services have ended (default no)
// Reports on the firmware console (OVMF copies it onto the serial line) as "KE: ..." lines: the image,
// where everything went, the displays, the memory map just before the hand-over and last the time-stamp
// counter (with final_map=yes, after the hand-over, the final map on COM1 itself). An error prints
// "KE: error ..." and ends QEMU with status 37 (isa-debug-exit).
#include "efi.h"
#include "image/boot_parameter_block.h"
#include "image/header_values.h"
#include "image/image_layout.h"
#include "image/x86.h"
#include "testkernel/crc32.h"
#include "testkernel/loader_record.h"
#include "testkernel/number_text.h"

extern "C" {
efi_status EFIAPI efi_main(efi_handle image, efi_system_table* table);
// The compiler may emit calls to these for copies and zeroing of records.
void* memset(void* destination, int value, size_t count);
void* memcpy(void* destination, const void* source, size_t count);
}

void* memset(void* destination, int value, size_t count) {
    void* d = destination;
    asm volatile("rep stosb" : "+D"(d), "+c"(count) : "a"(value) : "memory");
    return destination;
}

void* memcpy(void* destination, const void* source, size_t count) {
    void* d = destination;
    asm volatile("rep movsb" : "+D"(d), "+S"(source), "+c"(count) : : "memory");
    return destination;
}

namespace {

#if defined(__x86_64__)
constexpr const char* firmware_width = "x64";
#else
constexpr const char* firmware_width = "ia32";
#endif

constexpr const char* config_path = "\\korvu-loader.cfg";
constexpr u64 config_limit = 0x10000;
// Every place the loader chooses lies below 4 GiB: the handover entries take 32-bit addresses.
constexpr u64 below_4g = 0xffffffff;
// What hog=all leaves free at the start of each range it takes, at most: less than the part needs.
constexpr u64 hog_spare = 0x100000;

efi_system_table* system_table;
efi_boot_services* boot;
efi_handle image_handle;

// ---- Console output, one line at a time.

efi_char16 line[160];
u32 line_length;
// Set once boot services have ended: the firmware console is gone, lines go to COM1 directly.
bool console_gone;

void write_serial_line();

void flush() {
    line[line_length] = 0;
    if (console_gone)
        write_serial_line();
    else
        system_table->con_out->output_string(system_table->con_out, line);
    line_length = 0;
}

void put_char(char c) {
    if (line_length + 1 >= sizeof line / sizeof line[0]) flush();
    line[line_length++] = static_cast<u8>(c);
}

void put(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u64 value, int digits) { number_text::hex(put_char, value, digits); }

// An address as the test kernel prints one.
void put_address(u64 value) { number_text::address(put_char, value); }

void put_decimal(u32 value) { number_text::decimal(put_char, value); }

void end_line() {
    put("\r\n");
    flush();
}

// isa-debug-exit: a write of v ends QEMU with status 2v+1.
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_loader_error = 0x12;  // QEMU status 37

void begin_error() { put("KE: error "); }

[[noreturn]] void end_error(efi_status status = 0) {
    if (status) {
        put(" status ");
        put_hex(status, sizeof status * 2);
    }
    end_line();
    asm volatile("outb %0, %1" : : "a"(debug_exit_loader_error), "Nd"(debug_exit_port));
    for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* what, const char* detail = nullptr, efi_status status = 0) {
    begin_error();
    put(what);
    if (detail) {
        put(" ");
        put(detail);
    }
    end_error(status);
}

// ---- Bytes and text.

void copy(void* destination, const void* source, u64 count) { memcpy(destination, source, count); }

bool equal(const char* a, const char* b) {
    while (*a && *a == *b) ++a, ++b;
    return *a == *b;
}

u32 length_of(const char* s) {
    u32 n = 0;
    while (s[n]) ++n;
    return n;
}

// A whole text as an unsigned number, decimal or with 0x in hex.
bool parse_number(const char* s, u64& out) {
    u32 base = 10;
    if (s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s += 2;
    }
    if (!*s) return false;
    u64 value = 0;
    for (; *s; ++s) {
        u32 digit = 99;
        if (*s >= '0' && *s <= '9') digit = static_cast<u32>(*s - '0');
        if (*s >= 'a' && *s <= 'f') digit = static_cast<u32>(*s - 'a' + 10);
        if (*s >= 'A' && *s <= 'F') digit = static_cast<u32>(*s - 'A' + 10);
        if (digit >= base || value >> 59) return false;
        value = value * base + digit;
    }
    out = value;
    return true;
}

// ---- Memory: pages of EfiLoaderData, never given back.

u64 page_count(u64 bytes) { return (bytes + page_size - 1) / page_size; }

efi_status allocate_at(u64 address, u64 bytes) {
    efi_physical_address at = address;
    return boot->allocate_pages(efi_allocate_address, efi_loader_data, static_cast<efi_uintn>(page_count(bytes)), &at);
}

u64 allocate_below(const char* what, u64 bytes, u64 limit) {
    efi_physical_address at = limit;
    const efi_status status = boot->allocate_pages(efi_allocate_max_address, efi_loader_data,
                                                   static_cast<efi_uintn>(page_count(bytes)), &at);
    if (status != efi_success) fail("cannot allocate", what, status);
    return at;
}

// Anywhere below 4 GiB, or at a fixed address.
struct placement {
    bool anywhere;
    u64 address;
};

u64 place(const char* what, placement p, u64 bytes) {
    if (p.anywhere) return allocate_below(what, bytes, below_4g);
    const efi_status status = allocate_at(p.address, bytes);
    if (status != efi_success) {
        begin_error();
        put("cannot place the ");
        put(what);
        put(" at ");
        put_address(p.address);
        end_error(status);
    }
    return p.address;
}

// ---- Files of the boot volume.

efi_simple_file_system_protocol* boot_file_system;
efi_file_protocol* volume;

void open_volume() {
    efi_loaded_image_protocol* loaded = nullptr;
    efi_status status = boot->handle_protocol(image_handle, &efi_loaded_image_protocol_guid,
                                              reinterpret_cast<void**>(&loaded));
    if (status != efi_success) fail("no loaded image protocol", nullptr, status);
    status = boot->handle_protocol(loaded->device_handle, &efi_simple_file_system_protocol_guid,
                                   reinterpret_cast<void**>(&boot_file_system));
    if (status != efi_success) fail("no file system on the boot volume", nullptr, status);
    status = boot_file_system->open_volume(boot_file_system, &volume);
    if (status != efi_success) fail("cannot open the boot volume", nullptr, status);
}

struct open_file {
    efi_file_protocol* file;
    const char* path;
    u64 size;
};

open_file open_path(const char* path) {
    efi_char16 name[128];
    const u32 n = length_of(path);
    if (n >= sizeof name / sizeof name[0]) fail("path too long", path);
    for (u32 i = 0; i <= n; ++i) name[i] = path[i] == '/' ? '\\' : static_cast<u8>(path[i]);
    open_file f{nullptr, path, 0};
    efi_status status = volume->open(volume, &f.file, name, efi_file_mode_read, 0);
    if (status != efi_success) fail("cannot open", path, status);
    status = f.file->set_position(f.file, efi_file_position_end);
    if (status == efi_success) status = f.file->get_position(f.file, &f.size);
    if (status != efi_success) fail("cannot find the size of", path, status);
    return f;
}

void read_at(const open_file& f, u64 offset, void* destination, u64 bytes) {
    efi_status status = f.file->set_position(f.file, offset);
    u8* to = static_cast<u8*>(destination);
    while (status == efi_success && bytes) {
        efi_uintn chunk = static_cast<efi_uintn>(bytes > 0x1000000 ? 0x1000000 : bytes);
        status = f.file->read(f.file, &chunk, to);
        if (status == efi_success && chunk == 0) fail("short read of", f.path);
        to += chunk;
        bytes -= chunk;
    }
    if (status != efi_success) fail("cannot read", f.path, status);
}

// ---- Configuration.

enum class hog_kind { none, preferred, all };

struct loader_config {
    const char* image_path;
    bool start_pe;
    bool part_at_preferred;
    placement part;
    bool preferred_override;
    bool preferred_is_part;
    u64 preferred_address;
    placement block;
    const char* command_line;
    const char* initrd_path;
    bool record;
    hog_kind hog;
    u8 fill;
    bool paging_off;
    bool final_map;
};

placement parse_placement(const char* key, const char* value) {
    placement p{true, 0};
    if (equal(value, "any")) return p;
    p.anywhere = false;
    if (!parse_number(value, p.address) || p.address % page_size) fail("malformed option", key);
    return p;
}

bool parse_yes_no(const char* key, const char* value) {
    if (equal(value, "yes")) return true;
    if (!equal(value, "no")) fail("malformed option", key);
    return false;
}

void apply_option(loader_config& c, const char* key, const char* value) {
    u64 n = 0;
    if (equal(key, "image")) {
        c.image_path = value;
    } else if (equal(key, "start")) {
        c.start_pe = equal(value, "pe");
        if (!c.start_pe && !equal(value, "handover")) fail("malformed option", key);
    } else if (equal(key, "part")) {
        c.part_at_preferred = equal(value, "preferred");
        if (!c.part_at_preferred) c.part = parse_placement(key, value);
    } else if (equal(key, "preferred")) {
        c.preferred_override = true;
        c.preferred_is_part = equal(value, "part");
        if (!c.preferred_is_part && !parse_number(value, c.preferred_address)) fail("malformed option", key);
    } else if (equal(key, "block")) {
        c.block = parse_placement(key, value);
    } else if (equal(key, "cmdline")) {
        c.command_line = value;
    } else if (equal(key, "initrd")) {
        c.initrd_path = value;
    } else if (equal(key, "record")) {
        c.record = parse_yes_no(key, value);
    } else if (equal(key, "hog")) {
        if (equal(value, "none"))
            c.hog = hog_kind::none;
        else if (equal(value, "preferred"))
            c.hog = hog_kind::preferred;
        else if (equal(value, "all"))
            c.hog = hog_kind::all;
        else
            fail("malformed option", key);
    } else if (equal(key, "paging")) {
        c.paging_off = equal(value, "off");
        if (!c.paging_off && !equal(value, "firmware")) fail("malformed option", key);
#if defined(__x86_64__)
        if (c.paging_off) fail("malformed option", key);
#endif
    } else if (equal(key, "final_map")) {
        c.final_map = parse_yes_no(key, value);
    } else if (equal(key, "fill")) {
        if (!parse_number(value, n) || n > 0xff) fail("malformed option", key);
        c.fill = static_cast<u8>(n);
    } else {
        fail("unknown option", key);
    }
}

// Splits the file into lines in place; every value stays in the buffer, which is never released.
loader_config read_config() {
    loader_config c{};
    c.image_path = "\\korvu.img";
    c.part = placement{true, 0};
    c.block = placement{true, 0};
    c.record = true;
    const open_file f = open_path(config_path);
    if (f.size >= config_limit) fail("configuration too large", config_path);
    char* text = nullptr;
    const efi_status status =
        boot->allocate_pool(efi_loader_data, static_cast<efi_uintn>(f.size + 1), reinterpret_cast<void**>(&text));
    if (status != efi_success) fail("cannot allocate", "the configuration", status);
    read_at(f, 0, text, f.size);
    text[f.size] = 0;
    f.file->close(f.file);
    for (char* at = text; *at;) {
        char* end = at;
        while (*end && *end != '\n') ++end;
        char* next = *end ? end + 1 : end;
        *end = 0;
        if (end > at && end[-1] == '\r') end[-1] = 0;
        if (*at && *at != '#') {
            char* equals = at;
            while (*equals && *equals != '=') ++equals;
            if (!*equals) fail("malformed line", at);
            *equals = 0;
            apply_option(c, at, equals + 1);
        }
        at = next;
    }
    return c;
}

// ---- Facts the stub will describe too.

void report_displays() {
    efi_uintn size = 0;
    efi_status status = boot->locate_handle(efi_by_protocol, &efi_graphics_output_protocol_guid, nullptr, &size, nullptr);
    if (status != efi_buffer_too_small) {
        put("KE: gop none");
        end_line();
        return;
    }
    efi_handle* handles = nullptr;
    status = boot->allocate_pool(efi_loader_data, size, reinterpret_cast<void**>(&handles));
    if (status == efi_success)
        status = boot->locate_handle(efi_by_protocol, &efi_graphics_output_protocol_guid, nullptr, &size, handles);
    if (status != efi_success) fail("cannot list the displays", nullptr, status);
    for (u32 i = 0; i < size / sizeof(efi_handle); ++i) {
        efi_graphics_output_protocol* gop = nullptr;
        if (boot->handle_protocol(handles[i], &efi_graphics_output_protocol_guid, reinterpret_cast<void**>(&gop)) !=
            efi_success)
            continue;
        void* console = nullptr;
        const bool console_out = boot->handle_protocol(handles[i], &efi_console_out_device_guid, &console) == efi_success;
        const efi_graphics_output_mode_information& info = *gop->mode->info;
        put("KE: gop ");
        put_decimal(i);
        put(" ");
        put_decimal(info.horizontal_resolution);
        put("x");
        put_decimal(info.vertical_resolution);
        put(" format ");
        put_decimal(info.pixel_format);
        put(" masks ");
        put_hex(info.red_mask, 8);
        put(" ");
        put_hex(info.green_mask, 8);
        put(" ");
        put_hex(info.blue_mask, 8);
        put(" ");
        put_hex(info.reserved_mask, 8);
        put(" stride ");
        put_decimal(info.pixels_per_scan_line);
        put(" base ");
        put_address(gop->mode->frame_buffer_base);
        put(console_out ? " console_out 1" : " console_out 0");
        end_line();
    }
    boot->free_pool(handles);
}

struct memory_map {
    u8* buffer;
    efi_uintn size;
    efi_uintn descriptor_size;
    u32 version;

    u32 count() const { return static_cast<u32>(size / descriptor_size); }
    const efi_memory_descriptor& at(u32 i) const {
        return *reinterpret_cast<const efi_memory_descriptor*>(buffer + i * descriptor_size);
    }
};

// The firmware's current map; its buffer (pool memory) is kept.
memory_map fetch_memory_map() {
    memory_map m{nullptr, 0, 0, 0};
    efi_uintn key = 0;
    efi_status status = boot->get_memory_map(&m.size, nullptr, &key, &m.descriptor_size, &m.version);
    for (int attempt = 0; attempt < 8 && status == efi_buffer_too_small; ++attempt) {
        if (m.buffer) boot->free_pool(m.buffer);
        m.buffer = nullptr;
        m.size += 8 * m.descriptor_size;  // room for what the allocation itself adds
        status = boot->allocate_pool(efi_loader_data, m.size, reinterpret_cast<void**>(&m.buffer));
        if (status != efi_success) break;
        status = boot->get_memory_map(&m.size, reinterpret_cast<efi_memory_descriptor*>(m.buffer), &key,
                                      &m.descriptor_size, &m.version);
    }
    if (status != efi_success || m.descriptor_size < sizeof(efi_memory_descriptor))
        fail("cannot read the memory map", nullptr, status);
    return m;
}

// One line per descriptor: the prefix, its type, its first address and its page count.
void report_descriptors(const memory_map& m, const char* prefix) {
    for (u32 i = 0; i < m.count(); ++i) {
        const efi_memory_descriptor& d = m.at(i);
        put(prefix);
        put_decimal(d.type);
        put(" ");
        put_hex(d.physical_start, 16);
        put(" ");
        put_hex(d.number_of_pages, 16);
        end_line();
    }
}

void report_memory_map(const memory_map& m) {
    put("KE: memory map ");
    put_decimal(m.count());
    put(" descriptors of ");
    put_decimal(static_cast<u32>(m.descriptor_size));
    put(" bytes, version ");
    put_decimal(m.version);
    end_line();
    report_descriptors(m, "KE: map ");
}

void report_range(const char* what, u64 start, u64 bytes) {
    put("KE: ");
    put(what);
    put(" ");
    put_address(start);
    put("-");
    put_address(start + bytes);
    end_line();
}

// Takes memory_needed bytes at the preferred address, when they are free.
void hog_preferred(u64 preferred, u64 needed) {
    if (allocate_at(preferred, needed) == efi_success) {
        report_range("hog", preferred, page_count(needed) * page_size);
        return;
    }
    put("KE: hog ");
    put_address(preferred);
    put(" not free");
    end_line();
}

// Takes every free range that could hold memory_needed bytes, all but its first MiB (or page less than
// memory_needed), so that the part fits nowhere while small allocations still succeed.
void hog_free_ranges(u64 needed) {
    const memory_map m = fetch_memory_map();
    const u64 spare = needed > hog_spare ? hog_spare : needed - page_size;
    for (u32 i = 0; i < m.count(); ++i) {
        const efi_memory_descriptor& d = m.at(i);
        const u64 bytes = d.number_of_pages * page_size;
        if (d.type != efi_conventional_memory || bytes < needed) continue;
        const efi_status taken = allocate_at(d.physical_start + spare, bytes - spare);
        if (taken != efi_success) fail("cannot take a free range", nullptr, taken);
        report_range("hog", d.physical_start + spare, bytes - spare);
    }
}

// ---- final_map=yes: the map the stub ends boot services with, as the firmware holds it then.

// COM1 as the firmware left it set up (16550: transmit holding register, line status bit 5 = empty).
constexpr u16 com1_data = 0x3f8;
constexpr u16 com1_line_status = com1_data + 5;
constexpr u8 transmit_empty = 0x20;

void write_serial_line() {
    for (u32 i = 0; line[i]; ++i) {
        u8 ready = 0;
        while (!(ready & transmit_empty)) asm volatile("inb %1, %0" : "=a"(ready) : "Nd"(com1_line_status));
        asm volatile("outb %0, %1" : : "a"(static_cast<u8>(line[i])), "Nd"(com1_data));
    }
}

efi_status(EFIAPI* firmware_exit_boot_services)(efi_handle image, efi_uintn map_key);
const boot_parameter_block* handed_block;
// Room for the map without a pool allocation, which would change the map and its key.
alignas(8) u8 final_map_buffer[0x10000];

// Takes the boot services' place: reads the map (the key unchanged), ends boot services, then reports.
efi_status EFIAPI exit_boot_services_reporting(efi_handle image, efi_uintn map_key) {
    memory_map m{final_map_buffer, sizeof final_map_buffer, 0, 0};
    efi_uintn key = 0;
    const efi_status read = boot->get_memory_map(&m.size, reinterpret_cast<efi_memory_descriptor*>(m.buffer), &key,
                                                 &m.descriptor_size, &m.version);
    const efi_status status = firmware_exit_boot_services(image, map_key);
    if (status != efi_success) return status;  // the stub fetches the map again and calls once more
    console_gone = true;
    put("KE: final part ");
    put_address(handed_block->protocol_header.protected_entry_address);
    end_line();
    if (read != efi_success || key != map_key || m.descriptor_size < sizeof(efi_memory_descriptor)) {
        put("KE: final map not read");
        end_error(read);
    }
    put("KE: final map ");
    put_decimal(m.count());
    put(" descriptors");
    end_line();
    report_descriptors(m, "KE: final ");
    return status;
}

u64 read_tsc() {
    u32 low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    return static_cast<u64>(high) << 32 | low;
}

// ---- start=pe: the image as an EFI application, on a volume whose Reads are reported.

#if defined(__x86_64__)
// A file of the boot volume as the image sees it: every call passed on to the firmware's file, each Read
// reported. The protocol comes first, so that the file's address is the protocol's.
struct reported_file {
    efi_file_protocol protocol;
    efi_file_protocol* inner;
};

efi_file_protocol* inner_of(efi_file_protocol* self) { return reinterpret_cast<reported_file*>(self)->inner; }

efi_file_protocol* reported(efi_file_protocol* inner);

efi_status EFIAPI reported_open(efi_file_protocol* self, efi_file_protocol** new_handle, const efi_char16* name,
                                uint64_t mode, uint64_t attributes) {
    efi_file_protocol* file = nullptr;
    const efi_status status = inner_of(self)->open(inner_of(self), &file, name, mode, attributes);
    if (status == efi_success) *new_handle = reported(file);
    return status;
}

efi_status EFIAPI reported_close(efi_file_protocol* self) {
    efi_file_protocol* inner = inner_of(self);
    boot->free_pool(self);
    return inner->close(inner);
}

efi_status EFIAPI reported_delete(efi_file_protocol* self) {
    efi_file_protocol* inner = inner_of(self);
    boot->free_pool(self);
    return inner->delete_file(inner);
}

efi_status EFIAPI reported_read(efi_file_protocol* self, efi_uintn* size, void* buffer) {
    const efi_uintn asked = *size;
    const efi_status status = inner_of(self)->read(inner_of(self), size, buffer);
    put("KE: read asked ");
    put_address(asked);
    put(" got ");
    put_address(*size);
    if (status != efi_success) {
        put(" status ");
        put_hex(status, sizeof status * 2);
    }
    end_line();
    return status;
}

efi_status EFIAPI reported_write(efi_file_protocol* self, efi_uintn* size, const void* buffer) {
    return inner_of(self)->write(inner_of(self), size, buffer);
}

efi_status EFIAPI reported_get_position(efi_file_protocol* self, uint64_t* position) {
    return inner_of(self)->get_position(inner_of(self), position);
}

efi_status EFIAPI reported_set_position(efi_file_protocol* self, uint64_t position) {
    return inner_of(self)->set_position(inner_of(self), position);
}

efi_status EFIAPI reported_get_info(efi_file_protocol* self, const efi_guid* type, efi_uintn* size, void* buffer) {
    return inner_of(self)->get_info(inner_of(self), type, size, buffer);
}

efi_status EFIAPI reported_set_info(efi_file_protocol* self, const efi_guid* type, efi_uintn size, const void* buffer) {
    return inner_of(self)->set_info(inner_of(self), type, size, buffer);
}

efi_status EFIAPI reported_flush(efi_file_protocol* self) { return inner_of(self)->flush(inner_of(self)); }

efi_file_protocol* reported(efi_file_protocol* inner) {
    reported_file* f = nullptr;
    const efi_status status = boot->allocate_pool(efi_loader_data, sizeof *f, reinterpret_cast<void**>(&f));
    if (status != efi_success) fail("cannot allocate", "a reported file", status);
    f->protocol = {efi_file_protocol_revision, reported_open,     reported_close,
                   reported_delete,            reported_read,     reported_write,
                   reported_get_position,      reported_set_position, reported_get_info,
                   reported_set_info,          reported_flush};
    f->inner = inner;
    return &f->protocol;
}

efi_status EFIAPI reported_open_volume(efi_simple_file_system_protocol*, efi_file_protocol** root) {
    efi_file_protocol* inner = nullptr;
    const efi_status status = boot_file_system->open_volume(boot_file_system, &inner);
    if (status == efi_success) *root = reported(inner);
    return status;
}

efi_simple_file_system_protocol reported_file_system = {0x00010000, reported_open_volume};

[[noreturn]] void start_as_application(const loader_config& config, const open_file& image_file) {
    void* image = nullptr;
    efi_status status = boot->allocate_pool(efi_loader_data, static_cast<efi_uintn>(image_file.size), &image);
    if (status != efi_success) fail("cannot allocate", config.image_path, status);
    read_at(image_file, 0, image, image_file.size);
    image_file.file->close(image_file.file);

    efi_handle device = nullptr;
    status = boot->install_protocol_interface(&device, &efi_simple_file_system_protocol_guid, efi_native_interface,
                                              &reported_file_system);
    if (status != efi_success) fail("cannot install the reported volume", nullptr, status);
    efi_handle child = nullptr;
    status = boot->load_image(0, image_handle, nullptr, image, static_cast<efi_uintn>(image_file.size), &child);
    if (status != efi_success) fail("cannot load", config.image_path, status);
    efi_loaded_image_protocol* loaded = nullptr;
    status = boot->handle_protocol(child, &efi_loaded_image_protocol_guid, reinterpret_cast<void**>(&loaded));
    if (status != efi_success) fail("no loaded image protocol on", config.image_path, status);

    // The load options: the command line, then " initrd=PATH" as firmware that loads a named initrd adds it.
    const char* const parts[] = {config.command_line ? config.command_line : "",
                                 config.initrd_path ? " initrd=" : "", config.initrd_path ? config.initrd_path : ""};
    u32 units = 1;
    for (const char* part : parts) units += length_of(part);
    efi_char16* options = nullptr;
    status = boot->allocate_pool(efi_loader_data, units * sizeof *options, reinterpret_cast<void**>(&options));
    if (status != efi_success) fail("cannot allocate", "the load options", status);
    u32 at = 0;
    for (const char* part : parts)
        for (const char* c = part; *c; ++c) options[at++] = static_cast<u8>(*c);
    options[at] = 0;
    loaded->device_handle = device;
    loaded->load_options = options;
    loaded->load_options_size = units * sizeof *options;
    put("KE: starting ");
    put(config.image_path);
    put(" as an EFI application, load options of ");
    put_decimal(units);
    put(" units");
    end_line();
    status = boot->start_image(child, nullptr, nullptr);
    fail("the image returned", nullptr, status);
}
#else
[[noreturn]] void start_as_application(const loader_config&, const open_file&) { fail("start=pe needs x64 firmware"); }
#endif

// ---- The hand-over.

[[noreturn]] void hand_over(u64 part, const boot_parameter_block* block, [[maybe_unused]] bool paging_off) {
    const u64 entry_32 = part + block->protocol_header.firmware_entry_offset;
#if defined(__x86_64__)
    const u64 entry = entry_32 + (efi_loader_entry_64_offset - efi_loader_entry_32_offset);
    put("KE: entering the 64-bit handover entry at ");
    put_address(entry);
    end_line();
    // Under QEMU's -icount the counter counts guest instructions; the kernel reports its own reading.
    put("KE: tsc ");
    put_hex(read_tsc(), 16);
    end_line();
    using handover_entry_64 = void(__attribute__((sysv_abi))*)(efi_handle, efi_system_table*, const void*);
    reinterpret_cast<handover_entry_64>(entry)(image_handle, system_table, block);
#else
    constexpr u32 eflags_interrupt = 0x200;
    const u32 entry = static_cast<u32>(entry_32);
    const u32 handle = reinterpret_cast<u32>(image_handle);
    const u32 table = reinterpret_cast<u32>(system_table);
    const u32 block_address = reinterpret_cast<u32>(block);
    u32 cr0, cr4, eflags;
    asm volatile("movl %%cr0, %0" : "=r"(cr0));
    asm volatile("movl %%cr4, %0" : "=r"(cr4));
    asm volatile("pushfl; popl %0" : "=r"(eflags));
    if (paging_off) {
        cr0 &= ~cr0_paging;
        eflags &= ~eflags_interrupt;
    }
    put("KE: entering the 32-bit handover entry at ");
    put_address(entry);
    put(cr0 & cr0_paging ? " with paging on" : " with paging off");
    put(eflags & eflags_interrupt ? ", interrupts on" : ", interrupts off");
    put(", cr0 ");
    put_hex(cr0, 8);
    put(" cr4 ");
    put_hex(cr4, 8);
    end_line();
    put("KE: tsc ");
    put_hex(read_tsc(), 16);
    end_line();
    if (!paging_off) {
        // As the firmware runs: OVMF ia32 with paging on over its identity map, interrupts enabled.
        using handover_entry_32 = void (*)(u32 handle, u32 table, u32 block);
        reinterpret_cast<handover_entry_32>(entry)(handle, table, block_address);
    } else {
        // Paging off keeps every address, the firmware's map being the identity; interrupts go off first.
        u32 handle_word = handle, table_word = table;
        asm volatile(
            "pushfl\n\t"
            "cli\n\t"
            "movl %%cr0, %%esi\n\t"
            "movl %%esi, %%eax\n\t"
            "andl %[no_paging], %%eax\n\t"
            "movl %%eax, %%cr0\n\t"
            "pushl %[block]\n\t"
            "pushl %[table]\n\t"
            "pushl %[handle]\n\t"
            "calll *%[entry]\n\t"
            "addl $12, %%esp\n\t"
            "movl %%esi, %%cr0\n\t"
            "popfl"
            : [handle] "+c"(handle_word), [table] "+d"(table_word)
            : [block] "b"(block_address), [entry] "D"(entry), [no_paging] "i"(~cr0_paging)
            : "eax", "esi", "memory", "cc");
    }
#endif
    fail("the handover entry returned");
}

}  // namespace

efi_status EFIAPI efi_main(efi_handle image, efi_system_table* table) {
    image_handle = image;
    system_table = table;
    boot = table->boot_services;
    boot->set_watchdog_timer(0, 0, 0, nullptr);
    put("KE: korvu efi test loader on ");
    put(firmware_width);
    put(" firmware, image handle ");
    put_address(reinterpret_cast<uintptr_t>(image));
    put(", system table ");
    put_address(reinterpret_cast<uintptr_t>(table));
    end_line();

    open_volume();
    const loader_config config = read_config();

    // The image: its header, then the protected-mode part straight into its place.
    const open_file image_file = open_path(config.image_path);
    if (config.start_pe) start_as_application(config, image_file);
    u8 head[0x400];
    if (image_file.size < sizeof head) fail("image too short", config.image_path);
    read_at(image_file, 0, head, sizeof head);
    boot_protocol_header header;
    copy(&header, head + protocol_header_offset, sizeof header);
    for (u32 i = 0; i < sizeof boot_protocol_magic; ++i)
        if (header.header_magic[i] != boot_protocol_magic[i]) fail("no boot protocol header in", config.image_path);
    const u64 part_offset = (static_cast<u64>(header.setup_sector_count) + 1) * sector_size;
    if (image_file.size <= part_offset) fail("image too short", config.image_path);
    const u64 part_bytes = image_file.size - part_offset;
    const u64 needed = header.memory_needed;
    if (part_bytes > needed) fail("the protected-mode part is larger than memory_needed in", config.image_path);
    put("KE: image ");
    put(config.image_path);
    put(" ");
    put_address(image_file.size);
    put(" bytes, protected-mode part at file offset ");
    put_address(part_offset);
    end_line();
    put("KE: header version ");
    put_hex(header.protocol_version, 4);
    put(" preferred ");
    put_address(header.preferred_load_address);
    put(" memory_needed ");
    put_address(needed);
    put(" alignment ");
    put_address(header.load_alignment);
    put(" entry_offset ");
    put_address(header.firmware_entry_offset);
    end_line();

    if (config.hog != hog_kind::none) hog_preferred(header.preferred_load_address, needed);

    const placement part_place =
        config.part_at_preferred ? placement{false, header.preferred_load_address} : config.part;
    const u64 part = place("part", part_place, needed);
    u8* const part_bytes_at = reinterpret_cast<u8*>(static_cast<uintptr_t>(part));
    read_at(image_file, part_offset, part_bytes_at, part_bytes);
    memset(part_bytes_at + part_bytes, config.fill, static_cast<size_t>(needed - part_bytes));
    image_file.file->close(image_file.file);
    put("KE: protected-mode part ");
    put_address(part_bytes);
    put(" bytes at ");
    put_address(part);
    put(", reserved ");
    put_address(page_count(needed) * page_size);
    end_line();

    const u64 block_address = place("block", config.block, sizeof(boot_parameter_block));
    auto* block = reinterpret_cast<boot_parameter_block*>(static_cast<uintptr_t>(block_address));
    memset(block, 0, sizeof *block);
    copy(&block->protocol_header, &header, sizeof header);
    block->protocol_header.protected_entry_address = static_cast<u32>(part);
    if (config.preferred_override)
        block->protocol_header.preferred_load_address = config.preferred_is_part ? part : config.preferred_address;
    put("KE: block ");
    put_address(block_address);
    put(" preferred ");
    put_address(block->protocol_header.preferred_load_address);
    end_line();

    if (config.command_line) {
        const u32 n = length_of(config.command_line);
        const u64 at = allocate_below("the command line", n + 1, below_4g);
        copy(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), config.command_line, n + 1);
        block->protocol_header.command_line_address = static_cast<u32>(at);
        put("KE: cmdline ");
        put_address(at);
        put(" length ");
        put_decimal(n);
        end_line();
    }

    if (config.initrd_path) {
        const open_file f = open_path(config.initrd_path);
        const u64 at = allocate_below("the initrd", f.size ? f.size : 1, header.initrd_highest_address);
        const u8* bytes = reinterpret_cast<const u8*>(static_cast<uintptr_t>(at));
        read_at(f, 0, reinterpret_cast<void*>(static_cast<uintptr_t>(at)), f.size);
        f.file->close(f.file);
        block->protocol_header.initrd_address = static_cast<u32>(at);
        block->protocol_header.initrd_size = static_cast<u32>(f.size);
        put("KE: initrd ");
        put_address(at);
        put(" size ");
        put_decimal(static_cast<u32>(f.size));
        put(" crc32 ");
        put_hex(crc32_update(0, bytes, f.size), 8);
        end_line();
    }

    if (config.record) {
        linked_record* record = nullptr;
        const efi_status status = boot->allocate_pool(efi_loader_data, sizeof(linked_record) + loader_record_length,
                                                      reinterpret_cast<void**>(&record));
        if (status != efi_success) fail("cannot allocate", "the loader record", status);
        record->next_record = 0;
        record->record_type = loader_record_type;
        record->record_length = loader_record_length;
        copy(record->record_data, loader_record_body, loader_record_length);
        block->protocol_header.linked_record_list = reinterpret_cast<uintptr_t>(record);
        put("KE: record ");
        put_address(reinterpret_cast<uintptr_t>(record));
        put(" type ");
        put_hex(loader_record_type, 8);
        put(" length ");
        put_decimal(loader_record_length);
        put(" crc32 ");
        put_hex(crc32_update(0, record->record_data, loader_record_length), 8);
        end_line();
    }

    if (config.hog == hog_kind::all) hog_free_ranges(needed);
    report_displays();
    report_memory_map(fetch_memory_map());
    if (config.final_map) {
        handed_block = block;
        firmware_exit_boot_services = boot->exit_boot_services;
        boot->exit_boot_services = exit_boot_services_reporting;
    }
    hand_over(part, block, config.paging_off);
}
