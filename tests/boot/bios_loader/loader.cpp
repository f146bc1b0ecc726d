// The BIOS test loader: a boot sector and a little 16-bit code that load the boot image from the disk
// they were booted from and start its real-mode setup by the boot protocol, in the ways of older or
// unusual loaders that QEMU's own loader does not take: the setup segment's own stack, no heap end
// (startup_flags bit 7 clear), the legacy command-line words, a chosen setup_heap_end, A20 closed.
//
// The disk (made by tests/boot/cases_bios.py): the loader's sectors, one parameter sector of text, then
// the image, the command line and the initrd at the sectors the parameters name. Parameters:
//   image=LBA,BYTES [setup=SEGMENT] [cmdline=LBA,BYTES] [cmdline_at=ADDRESS] [legacy=OFFSET]
//   [initrd=LBA,BYTES] [initrd_at=ADDRESS] [heap_end=VALUE | ancient] [stack=ds:SP] [a20=closed]
//   [probe=START-END] [setup_sectors=N] [video=VALUE] [hook=dirty|stack|direction]
// legacy: the command line goes to setup segment:OFFSET below the header's legacy_command_line_bound,
// else to 0x9000:OFFSET, and only the legacy words name it. ancient: neither startup_flags bit 7 nor
// setup_heap_end is written. stack=ds:SP enters with SS = the setup segment; otherwise the loader's own
// stack (SS 0). probe: START..END (linear, 8-byte aligned) gets the pattern of testkernel/sentinel.h.
// setup_sectors: load only that many of the setup sectors (a loader that loads too few).
// video: the header's video_mode_request. hook: the header's real_mode_exit_hook names a hook of the
// loader (boot_sector.S) that says "KB: exit hook" on COM1, disables interrupts and NMI as the setup would,
// and returns with ESP bits 31-16 set (SP as it was: stack), the direction flag set (direction), or both
// (dirty).
// Reports on COM1 as "KB: ..." lines, the last one before the hand-over its time-stamp counter
// ("KB: tsc"); on an error it ends QEMU with status 37.
#include "image/boot_protocol_header.h"
#include "image/image_layout.h"
#include "image/uart_16550.h"
#include "platform/real_mode.h"
#include "testkernel/sentinel.h"

// A register record of bios_interrupt (boot_sector.S depends on its layout).
struct [[gnu::packed]] bios_registers {
    u32 eax, ebx, ecx, edx, esi, edi;
    u16 es;
    u16 carry;
};
static_assert(sizeof(bios_registers) == 28);

// Between the assembly and the C++ code arguments go on the stack (boot_sector.S depends on it).
extern "C" {
extern u8 loader_bss_start[], loader_bss_end[];
extern char loader_parameters[];
KORVU_STACK_ARGUMENTS void bios_interrupt(u32 vector, bios_registers* registers);
[[noreturn]] KORVU_STACK_ARGUMENTS void enter_setup(u32 setup_segment, u32 stack_segment, u32 stack_pointer);
[[noreturn]] KORVU_STACK_ARGUMENTS void loader_main(u32 drive);
void dirty_exit_hook();  // far-called by the setup (segment 0), returns with lretw
extern u8 dirty_exit_hook_leaves;
}

namespace {

constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_loader_error = 0x12;  // status 37
constexpr u32 protected_part_address = 0x100000;
// A 64 KiB bounce buffer below 1 MiB for the disk reads, and the default places of what the loader loads.
constexpr u32 bounce_address = 0x30000;
constexpr u32 bounce_sectors = 64;
constexpr u32 default_setup_segment = 0x1000;
constexpr u32 default_command_line_address = 0x20000;
constexpr u32 default_initrd_address = 0x8000000;
constexpr u16 default_heap_end = 0xfe00;
// The segment of a legacy command line at or above the bound.
constexpr u32 legacy_high_segment = 0x9000;
// The loader's own stack: below the boot sector.
constexpr u16 loader_stack_pointer = 0x7c00;
// What dirty_exit_hook leaves (boot_sector.S depends on the values): ESP bits 31-16 set, the direction flag.
constexpr u8 dirty_hook_stack = 1;
constexpr u8 dirty_hook_direction = 2;

u32 boot_drive;

void port_write8(u16 port, u8 value) { asm volatile("outb %0, %1" : : "a"(value), "Nd"(port)); }

void put_char(char c) { port_write8(uart_port_com1 + uart_transmit_holding, u8(c)); }

void put_string(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u32 value) {
    put_string("0x");
    bool started = false;
    for (int shift = 28; shift >= 0; shift -= 4) {
        const u32 digit = (value >> shift) & 0xf;
        started = started || digit || shift == 0;
        if (started) put_char("0123456789abcdef"[digit]);
    }
}

[[noreturn]] void fail(const char* what) {
    put_string("KB: error ");
    put_string(what);
    put_string("\r\n");
    port_write8(debug_exit_port, debug_exit_loader_error);
    for (;;) asm volatile("cli; hlt");
}

// Bytes of linear memory below 1 MiB, through FS.
void far_write8(u32 linear, u8 value) {
    asm volatile("movw %w0, %%fs\n\tmovb %b2, %%fs:(%k1)" : : "r"(linear >> 4), "r"(linear & 0xf), "q"(value) : "memory");
}

void far_write16(u32 linear, u16 value) {
    asm volatile("movw %w0, %%fs\n\tmovw %w2, %%fs:(%k1)" : : "r"(linear >> 4), "r"(linear & 0xf), "r"(value) : "memory");
}

void far_write32(u32 linear, u32 value) {
    asm volatile("movw %w0, %%fs\n\tmovl %2, %%fs:(%k1)" : : "r"(linear >> 4), "r"(linear & 0xf), "r"(value) : "memory");
}

u8 far_read8(u32 linear) {
    u8 value;
    asm volatile("movw %w1, %%fs\n\tmovb %%fs:(%k2), %b0" : "=q"(value) : "r"(linear >> 4), "r"(linear & 0xf) : "memory");
    return value;
}

u32 far_read32(u32 linear) {
    u32 value;
    asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%k2), %0" : "=r"(value) : "r"(linear >> 4), "r"(linear & 0xf) : "memory");
    return value;
}

// ---- Disk reads (INT 13h AH=42h) and moves to any address (INT 15h AH=87h).

struct [[gnu::packed]] disk_address_packet {
    u8 size, reserved;
    u16 sectors;
    u16 offset, segment;
    u64 lba;
};

void read_sectors(u32 lba, u32 count, u32 linear) {
    disk_address_packet packet{sizeof packet, 0, u16(count), u16(linear & 0xf), u16(linear >> 4), lba};
    bios_registers r{};
    r.eax = 0x4200;
    r.edx = boot_drive;
    r.esi = u32(reinterpret_cast<uintptr_t>(&packet));
    bios_interrupt(0x13, &r);
    if (r.carry) fail("disk read failed");
}

// A descriptor of the move's table (IBM PC AT BIOS, INT 15h AH=87h): 64 KiB, base, data read/write.
struct [[gnu::packed]] move_descriptor {
    u16 limit;
    u16 base_low;
    u8 base_middle;
    u8 access;
    u8 flags;
    u8 base_high;
};

void move_bytes(u32 destination, u32 source, u32 bytes) {
    move_descriptor table[6]{};
    table[2] = {0xffff, u16(source), u8(source >> 16), 0x93, 0, u8(source >> 24)};
    table[3] = {0xffff, u16(destination), u8(destination >> 16), 0x93, 0, u8(destination >> 24)};
    bios_registers r{};
    r.eax = 0x8700;
    r.ecx = (bytes + 1) / 2;
    r.esi = u32(reinterpret_cast<uintptr_t>(table));
    bios_interrupt(0x15, &r);
    if (r.carry) fail("INT 15h AH=87h failed");
}

// bytes from the disk, from sector lba on, to any linear address.
void load(u32 lba, u32 bytes, u32 destination) {
    while (bytes) {
        const u32 sectors = (bytes + sector_size - 1) / sector_size < bounce_sectors
                                ? (bytes + sector_size - 1) / sector_size
                                : bounce_sectors;
        const u32 chunk = sectors * sector_size < bytes ? sectors * sector_size : bytes;
        read_sectors(lba, sectors, bounce_address);
        move_bytes(destination, bounce_address, chunk);
        lba += sectors;
        destination += chunk;
        bytes -= chunk;
    }
}

// ---- Parameters.

struct file_extent {
    u32 lba, bytes;
};

struct parameters {
    file_extent image, command_line, initrd;
    u32 setup_segment = default_setup_segment;
    u32 command_line_address = default_command_line_address;
    bool legacy;
    u32 legacy_offset;
    u32 initrd_address = default_initrd_address;
    bool ancient;
    u32 heap_end = default_heap_end;
    bool stack_in_setup_segment;
    u32 stack_pointer;
    bool a20_closed;
    u32 probe_start, probe_end;
    u32 setup_sectors;  // 0: as many as the header names
    bool has_video_request;
    u32 video_request;
    u8 dirty_hook;  // 0: no hook; else what it leaves (dirty_hook_* bits)
};

bool is_space(char c) { return c == ' ' || c == '\n' || c == '\r' || c == '\t'; }

bool starts(const char* s, const char* prefix) {
    while (*prefix)
        if (*s++ != *prefix++) return false;
    return true;
}

// A number at s (decimal, or hexadecimal after 0x) up to a character of stops; s moves past it.
u32 number(const char*& s) {
    u32 base = 10, value = 0;
    if (s[0] == '0' && s[1] == 'x') {
        base = 16;
        s += 2;
    }
    for (;; ++s) {
        const char c = *s;
        u32 d;
        if (c >= '0' && c <= '9') d = u32(c - '0');
        else if (base == 16 && c >= 'a' && c <= 'f') d = u32(c - 'a' + 10);
        else break;
        value = value * base + d;
    }
    return value;
}

void expect(const char*& s, char c) {
    if (*s != c) fail("malformed parameters");
    ++s;
}

file_extent extent(const char*& s) {
    file_extent e{};
    e.lba = number(s);
    expect(s, ',');
    e.bytes = number(s);
    return e;
}

parameters parse(const char* s) {
    parameters p{};
    while (*s) {
        if (is_space(*s)) {
            ++s;
            continue;
        }
        const char* word = s;
        if (starts(s, "image=")) s += 6, p.image = extent(s);
        else if (starts(s, "cmdline=")) s += 8, p.command_line = extent(s);
        else if (starts(s, "initrd=")) s += 7, p.initrd = extent(s);
        else if (starts(s, "setup=")) s += 6, p.setup_segment = number(s);
        else if (starts(s, "cmdline_at=")) s += 11, p.command_line_address = number(s);
        else if (starts(s, "legacy=")) s += 7, p.legacy = true, p.legacy_offset = number(s);
        else if (starts(s, "initrd_at=")) s += 10, p.initrd_address = number(s);
        else if (starts(s, "heap_end=")) s += 9, p.heap_end = number(s);
        else if (starts(s, "ancient")) s += 7, p.ancient = true;
        else if (starts(s, "stack=ds:")) s += 9, p.stack_in_setup_segment = true, p.stack_pointer = number(s);
        else if (starts(s, "a20=closed")) s += 10, p.a20_closed = true;
        else if (starts(s, "setup_sectors=")) s += 14, p.setup_sectors = number(s);
        else if (starts(s, "video=")) s += 6, p.has_video_request = true, p.video_request = number(s);
        else if (starts(s, "hook=dirty")) s += 10, p.dirty_hook = dirty_hook_stack | dirty_hook_direction;
        else if (starts(s, "hook=stack")) s += 10, p.dirty_hook = dirty_hook_stack;
        else if (starts(s, "hook=direction")) s += 14, p.dirty_hook = dirty_hook_direction;
        else if (starts(s, "probe=")) {
            s += 6;
            p.probe_start = number(s);
            expect(s, '-');
            p.probe_end = number(s);
        }
        if (s == word || (*s && !is_space(*s))) fail("unknown parameter");
    }
    if (!p.image.bytes) fail("no image");
    return p;
}

// ---- A20 (INT 15h AX=2400h disables it) and its wrap-around test at 0:0x200 and 0xffff:0x210.

bool a20_open() {
    const u32 low = 0x200, alias = 0x100200;
    const u32 saved = far_read32(low);
    bool open = false;
    for (u32 k = 1; k <= 16 && !open; ++k) {
        far_write32(low, saved + k);
        u32 value;
        asm volatile("movw %w1, %%fs\n\tmovl %%fs:(%k2), %0" : "=r"(value) : "r"(0xffffu), "r"(alias - 0xffff0) : "memory");
        open = value != saved + k;
    }
    far_write32(low, saved);
    return open;
}

void close_a20() {
    bios_registers r{};
    r.eax = 0x2400;
    bios_interrupt(0x15, &r);
    if (a20_open()) fail("A20 did not close");
}

}  // namespace

extern "C" [[noreturn]] void loader_main(u32 drive) {
    for (u8* b = loader_bss_start; b < loader_bss_end; ++b) *b = 0;
    boot_drive = drive;
    put_string("KB: bios test loader\r\n");
    const parameters p = parse(loader_parameters);

    // The setup: as many sectors as its header names, after the first.
    const u32 setup_base = p.setup_segment * 16;
    read_sectors(p.image.lba, 1, setup_base);
    const u32 setup_bytes = (far_read8(setup_base + protocol_header_offset) + 1u) * sector_size;
    if (setup_bytes >= p.image.bytes) fail("the image is shorter than its setup");
    load(p.image.lba, p.setup_sectors ? (p.setup_sectors + 1) * sector_size : setup_bytes, setup_base);
    load(p.image.lba + setup_bytes / sector_size, p.image.bytes - setup_bytes, protected_part_address);

    auto header = [&](u32 offset) { return setup_base + offset; };
    far_write32(header(offsetof(boot_protocol_header, protected_entry_address) + protocol_header_offset),
                protected_part_address);
    if (p.command_line.bytes) {
        u32 address = p.command_line_address;
        if (p.legacy) {
            const u16 bound = u16(far_read8(header(protocol_header_offset + offsetof(boot_protocol_header,
                                                                                      legacy_command_line_bound))) |
                                  far_read8(header(protocol_header_offset +
                                                   offsetof(boot_protocol_header, legacy_command_line_bound) + 1))
                                      << 8);
            address = (p.legacy_offset < bound ? setup_base : legacy_high_segment * 16) + p.legacy_offset;
            far_write16(header(legacy_command_line_signature_offset), legacy_command_line_signature);
            far_write16(header(legacy_command_line_offset_offset), u16(p.legacy_offset));
        } else {
            far_write32(header(protocol_header_offset + offsetof(boot_protocol_header, command_line_address)), address);
        }
        load(p.command_line.lba, p.command_line.bytes, address);
        put_string("KB: command line at ");
        put_hex(address);
        put_string("\r\n");
    }
    if (p.initrd.bytes) {
        load(p.initrd.lba, p.initrd.bytes, p.initrd_address);
        far_write32(header(protocol_header_offset + offsetof(boot_protocol_header, initrd_address)), p.initrd_address);
        far_write32(header(protocol_header_offset + offsetof(boot_protocol_header, initrd_size)), p.initrd.bytes);
    }
    if (!p.ancient) {
        const u32 flags = header(protocol_header_offset + offsetof(boot_protocol_header, startup_flags));
        far_write8(flags, u8(far_read8(flags) | startup_flag_heap_end_valid));
        far_write16(header(protocol_header_offset + offsetof(boot_protocol_header, setup_heap_end)), u16(p.heap_end));
    }
    if (p.has_video_request)
        far_write16(header(protocol_header_offset + offsetof(boot_protocol_header, video_mode_request)),
                    u16(p.video_request));
    dirty_exit_hook_leaves = p.dirty_hook;
    if (p.dirty_hook)  // segment 0, so the far pointer is the offset
        far_write32(header(protocol_header_offset + offsetof(boot_protocol_header, real_mode_exit_hook)),
                    u32(reinterpret_cast<uintptr_t>(&dirty_exit_hook)));
    for (u32 at = p.probe_start; at < p.probe_end; at += sentinel_alignment) {
        const u64 word = sentinel_word(at);
        far_write32(at, u32(word));
        far_write32(at + 4, u32(word >> 32));
    }
    if (p.a20_closed) close_a20();

    const u32 stack_segment = p.stack_in_setup_segment ? p.setup_segment : 0;
    const u32 stack_pointer = p.stack_in_setup_segment ? p.stack_pointer : loader_stack_pointer;
    put_string("KB: entering the setup at ");
    put_hex(p.setup_segment + 0x20);
    put_string(":0 with SS:SP ");
    put_hex(stack_segment);
    put_char(':');
    put_hex(stack_pointer);
    put_string(p.a20_closed ? ", A20 closed\r\n" : "\r\n");
    u32 tsc_low, tsc_high;
    asm volatile("rdtsc" : "=a"(tsc_low), "=d"(tsc_high));
    put_string("KB: tsc 0x");
    for (int shift = 60; shift >= 0; shift -= 4)
        put_char("0123456789abcdef"[((shift >= 32 ? tsc_high >> (shift - 32) : tsc_low >> shift)) & 0xf]);
    put_string("\r\n");
    enter_setup(p.setup_segment, stack_segment, stack_pointer);
}
