// Boot-test loader: started by QEMU as a multiboot kernel, it loads module 0 (an ELF64 kernel, or the
// whole boot image) as its command line asks, fills a boot parameter block and enters the 64-bit
// kernel, or the image's 32-bit or 64-bit entry. Module 1, when given, becomes the initrd.
//
// Command line (QEMU puts the loader's file name first; it is skipped):
//   mode=elf64|image32|image64|cpucheck [block=ADDR] [run=ADDR] [output=ADDR] [screen=COLSxROWS]
//   [video_mode=N] [flags=BYTE] [keepsegs] [rawcopy[=nomarker]] [sentinel=START-END]
//   [outfill=START-END] [check=OFFSET] [-- KERNEL COMMAND LINE]
// rawcopy (image modes): the block starts as a raw copy of the file's first 4 KiB, as a loader that reads
// the first sectors straight into the block leaves it; nomarker clears its raw_copy_marker again.
// sentinel: START..END (exclusive, 8-byte aligned, in usable memory that nothing here uses) is filled
// with the pattern of testkernel/sentinel.h just before the hand-over; kt.sentinel= checks it.
// outfill (image modes): output + START .. output + END, inside the image's memory but clear of the part
// as loaded, is filled with the same pattern just before the hand-over (where the image will put its
// moved copy's data area, say).
// cpucheck: the part is placed as for image32, then the 32-bit CPU check at part offset check= is called
// twice with chosen EFLAGS, the trap flag among them, and what it did with them is reported; then the
// run ends with status 33.
// Reports on COM1 as "KL: ..." lines, the last one before a hand-over its time-stamp counter ("KL: tsc");
// on an error it ends QEMU with status 37.
#include "image/boot_parameter_block.h"
#include "image/elf64.h"
#include "image/header_values.h"
#include "image/image_layout.h"
#include "image/uart_16550.h"
#include "image/x86.h"
#include "testkernel/sentinel.h"

struct [[gnu::packed]] descriptor_register {
    u16 limit;
    u32 base;
};

extern "C" {
// From the linker script.
extern u8 loader_image_start[], loader_image_end[];
// entry.S: the two hand-overs.
[[noreturn]] void enter_flat32(u32 entry, u32 block, const descriptor_register* gdtr, u32 data_selector);
[[noreturn]] void enter_long64(u32 entry, u32 block, const descriptor_register* gdtr, u32 level4_table);
[[noreturn]] void loader_main(u32 magic, u32 info_address);

// entry.S: calls function with EFLAGS = eflags and ESI, EBP from registers; stores them back, and
// EFLAGS right after the return; returns EAX.
struct cpu_check_registers {
    u32 esi;
    u32 ebp;
    u32 flags_after;
};
u32 cpu_check_traced(u32 function, u32 eflags, cpu_check_registers* registers);
extern u8 cpu_check_traced_return[];  // the instruction after the call
extern u8 debug_trap_entry[], unexpected_exception_entry[];
void record_debug_trap(u32 ip, u32 flags);
[[noreturn]] void unexpected_exception();
}
static_assert(offsetof(cpu_check_registers, esi) == 0 && offsetof(cpu_check_registers, ebp) == 4 &&
              offsetof(cpu_check_registers, flags_after) == 8);

namespace {

// ---- Multiboot (version 1) records handed over by QEMU.

constexpr u32 multiboot_loader_magic = 0x2badb002;
constexpr u32 multiboot_flag_cmdline = 1u << 2;
constexpr u32 multiboot_flag_modules = 1u << 3;
constexpr u32 multiboot_flag_mmap = 1u << 6;

struct [[gnu::packed]] multiboot_info {
    u32 flags;
    u32 mem_lower;
    u32 mem_upper;  // KiB above 1 MiB
    u32 boot_device;
    u32 cmdline;
    u32 mods_count;
    u32 mods_addr;
    u32 syms[4];
    u32 mmap_length;
    u32 mmap_addr;
};

struct [[gnu::packed]] multiboot_module {
    u32 mod_start;
    u32 mod_end;
    u32 string;
    u32 reserved;
};

struct [[gnu::packed]] multiboot_mmap_entry {
    u32 size;  // of the rest of the entry
    u64 base;
    u64 length;
    u32 type;
};

// ---- Output on COM1 and the end of a run.

constexpr u16 com1 = uart_port_com1;
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_loader_error = 0x12;  // QEMU status 37
constexpr u8 debug_exit_loader_done = 0x10;   // QEMU status 33: a probe mode has reported

void out8(u16 port, u8 v) { asm volatile("outb %0, %1" : : "a"(v), "Nd"(port)); }
u8 in8(u16 port) {
    u8 v;
    asm volatile("inb %1, %0" : "=a"(v) : "Nd"(port));
    return v;
}

void serial_open() {
    out8(com1 + uart_interrupt_enable, 0);
    out8(com1 + uart_line_control, line_control_divisor_latch);
    out8(com1 + uart_divisor_low, 1);  // 115200 baud
    out8(com1 + uart_divisor_high, 0);
    out8(com1 + uart_line_control, line_control_8n1);
    out8(com1 + uart_fifo_control, fifo_control_enable_clear);
    out8(com1 + uart_modem_control, modem_control_dtr_rts);
}

void put_char(char c) {
    for (int i = 0; i < 100000 && !(in8(com1 + uart_line_status) & line_status_transmit_ready); ++i) {
    }
    out8(com1, static_cast<u8>(c));
}

void put(const char* s) {
    while (*s) put_char(*s++);
}

void put_hex(u64 v) {
    put("0x");
    const int digits = v >> 32 ? 16 : 8;
    for (int i = digits - 1; i >= 0; --i) put_char("0123456789abcdef"[(v >> (4 * i)) & 0xf]);
}

void end_line() { put("\r\n"); }

// The time-stamp counter, read for the last line before a hand-over: under QEMU's -icount it counts
// guest instructions, and the entered code reports its own reading. Only this line's output (a few
// hundred instructions) lies between the reading and the jump.
void report_tsc() {
    u32 low, high;
    asm volatile("rdtsc" : "=a"(low), "=d"(high));
    put("KL: tsc ");
    put_hex(static_cast<u64>(high) << 32 | low);
    end_line();
}

// Ends the run after a "KL: error ..." line.
[[noreturn]] void end_with_error() {
    out8(debug_exit_port, debug_exit_loader_error);
    for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* message, u64 value = ~0ull) {
    put("KL: error ");
    put(message);
    if (value != ~0ull) {
        put(" ");
        put_hex(value);
    }
    end_line();
    end_with_error();
}

// ---- Byte helpers (the loader has no library).

constexpr u64 paragraph_size = 16;  // the unit of protected_part_paragraphs

void copy(u64 destination, u64 source, u64 n) {
    auto* d = reinterpret_cast<u8*>(static_cast<uintptr_t>(destination));
    const auto* s = reinterpret_cast<const u8*>(static_cast<uintptr_t>(source));
    if (d < s) {
        for (u64 i = 0; i < n; ++i) d[i] = s[i];
    } else {
        for (u64 i = n; i > 0; --i) d[i - 1] = s[i - 1];
    }
}

void zero(u64 destination, u64 n) {
    auto* d = reinterpret_cast<u8*>(static_cast<uintptr_t>(destination));
    for (u64 i = 0; i < n; ++i) d[i] = 0;
}

template <typename T>
T read(u64 address) {
    T v;
    copy(reinterpret_cast<uintptr_t>(&v), address, sizeof v);
    return v;
}

// ---- Command line.

enum class load_mode { none, elf64, image32, image64, cpucheck };

struct loader_options {
    load_mode mode = load_mode::none;
    u64 block = 0x90000;
    u64 run = 0x100000;
    u64 output = kernel_link_base;
    bool screen = false;
    u8 columns = 0;
    u8 rows = 0;
    u8 video_mode = 3;
    u8 flags = 0;
    bool keep_segments = false;
    bool raw_copy = false;
    bool raw_copy_marker_cleared = false;
    bool sentinel = false;
    u64 sentinel_start = 0;
    u64 sentinel_end = 0;
    bool output_fill = false;
    u64 output_fill_start = 0;  // offsets from the output address
    u64 output_fill_end = 0;
    bool has_check = false;
    u64 check = 0;  // cpucheck: offset of the CPU check in the part
    bool has_kernel_command_line = false;
};

struct word {
    const char* text;
    u32 length;

    bool is(const char* literal) const {
        u32 i = 0;
        for (; literal[i]; ++i)
            if (i >= length || text[i] != literal[i]) return false;
        return i == length;
    }
    // The value after "name=", or a null text when the word is not that option.
    word value_of(const char* name) const {
        u32 i = 0;
        for (; name[i]; ++i)
            if (i >= length || text[i] != name[i]) return {nullptr, 0};
        if (i >= length || text[i] != '=') return {nullptr, 0};
        return {text + i + 1, length - i - 1};
    }
};

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

u64 number(word w) {
    if (!w.text || w.length == 0) fail("option without a value");
    u32 i = 0;
    u64 base = 10, v = 0;
    if (w.length > 2 && w.text[0] == '0' && (w.text[1] == 'x' || w.text[1] == 'X')) {
        base = 16;
        i = 2;
    }
    for (; i < w.length; ++i) {
        const char c = w.text[i];
        u64 d = 99;
        if (c >= '0' && c <= '9') d = static_cast<u64>(c - '0');
        if (c >= 'a' && c <= 'f') d = static_cast<u64>(c - 'a' + 10);
        if (c >= 'A' && c <= 'F') d = static_cast<u64>(c - 'A' + 10);
        if (d >= base) fail("bad number in an option");
        v = v * base + d;
        if (v > 0xffffffffu) fail("number above 4 GiB in an option");
    }
    return v;
}

char kernel_command_line[4096];

// START-END of a fill: 8-byte aligned, not empty.
void fill_range(word w, u64& start, u64& end) {
    u32 dash = 0;
    while (dash < w.length && w.text[dash] != '-') ++dash;
    if (dash == w.length) fail("a fill range needs START-END");
    start = number({w.text, dash});
    end = number({w.text + dash + 1, w.length - dash - 1});
    if (start >= end) fail("fill range empty");
    if ((start | end) % sentinel_alignment) fail("fill range not 8-byte aligned");
}

loader_options parse_command_line(const char* line) {
    loader_options o;
    u32 i = 0;
    bool first = true;
    for (;;) {
        while (line[i] && is_space(line[i])) ++i;
        if (!line[i]) break;
        const u32 start = i;
        while (line[i] && !is_space(line[i])) ++i;
        const word w{line + start, i - start};
        if (first) {  // the loader's own file name
            first = false;
            continue;
        }
        if (w.is("--")) {
            while (line[i] && is_space(line[i])) ++i;
            u32 n = 0;
            while (line[i + n]) {
                if (n + 1 >= sizeof kernel_command_line) fail("kernel command line too long");
                kernel_command_line[n] = line[i + n];
                ++n;
            }
            kernel_command_line[n] = 0;
            o.has_kernel_command_line = true;
            break;
        }
        if (word v = w.value_of("mode"); v.text) {
            if (v.is("elf64"))
                o.mode = load_mode::elf64;
            else if (v.is("image32"))
                o.mode = load_mode::image32;
            else if (v.is("image64"))
                o.mode = load_mode::image64;
            else if (v.is("cpucheck"))
                o.mode = load_mode::cpucheck;
            else
                fail("unknown mode");
        } else if (word b = w.value_of("block"); b.text) {
            o.block = number(b);
        } else if (word r = w.value_of("run"); r.text) {
            o.run = number(r);
        } else if (word out = w.value_of("output"); out.text) {
            o.output = number(out);
        } else if (word s = w.value_of("screen"); s.text) {
            u32 x = 0;
            while (x < s.length && s.text[x] != 'x') ++x;
            const u64 columns = number({s.text, x});
            const u64 rows = number({s.text + x + 1, x < s.length ? s.length - x - 1 : 0});
            if (columns > 255 || rows > 255) fail("screen size out of range");
            o.screen = true;
            o.columns = static_cast<u8>(columns);
            o.rows = static_cast<u8>(rows);
        } else if (word m = w.value_of("video_mode"); m.text) {
            o.video_mode = static_cast<u8>(number(m));
        } else if (word f = w.value_of("flags"); f.text) {
            const u64 flags = number(f);
            if (flags > 0xff) fail("flags above 0xff");
            o.flags = static_cast<u8>(flags);
        } else if (w.is("keepsegs")) {
            o.keep_segments = true;
        } else if (w.is("rawcopy")) {
            o.raw_copy = true;
        } else if (word c = w.value_of("rawcopy"); c.text) {
            if (!c.is("nomarker")) fail("rawcopy takes no value but nomarker");
            o.raw_copy = o.raw_copy_marker_cleared = true;
        } else if (word r = w.value_of("sentinel"); r.text) {
            fill_range(r, o.sentinel_start, o.sentinel_end);
            o.sentinel = true;
        } else if (word r = w.value_of("outfill"); r.text) {
            fill_range(r, o.output_fill_start, o.output_fill_end);
            o.output_fill = true;
        } else if (word c = w.value_of("check"); c.text) {
            o.check = number(c);
            o.has_check = true;
        } else {
            fail("unknown loader option");
        }
    }
    if (o.mode == load_mode::none) fail("no mode= given");
    if (o.keep_segments && o.mode != load_mode::image32) fail("keepsegs needs mode=image32");
    if (o.raw_copy && o.mode == load_mode::elf64) fail("rawcopy needs an image mode");
    if (o.output_fill && (o.mode == load_mode::elf64 || o.mode == load_mode::cpucheck))
        fail("outfill needs mode=image32 or mode=image64");
    if (o.has_check != (o.mode == load_mode::cpucheck)) fail("check= goes with mode=cpucheck, and only there");
    if (o.block & 0xf) fail("block not 16-byte aligned", o.block);
    return o;
}

// ---- Memory the loader must not overwrite.

struct region {
    u64 start;
    u64 end;
};

struct claimed_region {
    const char* what;
    u64 start;
    u64 end;
};

constexpr u32 claims_capacity = 32;

struct memory_plan {
    region loader;  // the loader and what QEMU put behind it: the module list, command lines, modules
    u64 ram_end;    // end of the RAM above 1 MiB
    // Usable ranges of the memory map, when the multiboot information has one.
    bool has_memory_map;
    region usable[memory_range_capacity];
    u32 usable_count;
    // What else is in use: the multiboot records in low memory, then every claim below.
    claimed_region claimed[claims_capacity];
    u32 claimed_count;
};

memory_plan plan;

bool overlaps(u64 start, u64 end, u64 other_start, u64 other_end) { return start < other_end && other_start < end; }

void put_range(const char* what, u64 start, u64 end) {
    put("KL: ");
    put(what);
    put(" ");
    put_hex(start);
    put("..");
    put_hex(end);
}

void note_in_use(const char* what, u64 start, u64 end) {
    if (plan.claimed_count == claims_capacity) fail("too many claims");
    plan.claimed[plan.claimed_count++] = {what, start, end};
}

// Takes start..start + size for what, or ends the run when that memory is not free: beyond the RAM,
// outside every usable range of the memory map, or on the loader, its records or an earlier claim.
void claim(const char* what, u64 start, u64 size) {
    const u64 end = start + size;
    if (end > plan.ram_end) {
        put("KL: ");
        put(what);
        put(" ends at ");
        put_hex(end);
        put(", above the RAM end ");
        put_hex(plan.ram_end);
        end_line();
        fail("not enough memory (raise QEMU's -m)");
    }
    bool usable = !plan.has_memory_map;
    for (u32 i = 0; i < plan.usable_count; ++i)
        if (plan.usable[i].start <= start && end <= plan.usable[i].end) usable = true;
    if (!usable) {
        put_range(what, start, end);
        end_line();
        fail("not inside one usable range of the memory map");
    }
    if (overlaps(start, end, plan.loader.start, plan.loader.end)) {
        put_range(what, start, end);
        end_line();
        fail("overlaps the loader and its modules, ending at", plan.loader.end);
    }
    for (u32 i = 0; i < plan.claimed_count; ++i) {
        const claimed_region& c = plan.claimed[i];
        if (!overlaps(start, end, c.start, c.end)) continue;
        put_range(what, start, end);
        put(" overlaps ");
        put_hex(c.start);
        put("..");
        put_hex(c.end);
        end_line();
        put("KL: error overlaps the ");
        put(c.what);
        end_line();
        end_with_error();
    }
    note_in_use(what, start, end);
}

void fill_with_pattern(const char* what, u64 start, u64 end) {
    for (u64 at = start; at < end; at += sizeof(u64))
        *reinterpret_cast<volatile u64*>(static_cast<uintptr_t>(at)) = sentinel_word(at);
    put("KL: ");
    put(what);
    put(" ");
    put_hex(start);
    put("..");
    put_hex(end);
    put(" filled");
    end_line();
}

// The last writes before a hand-over: the sentinel range, claimed with everything else, and the
// output fill inside the image's memory.
void fill_sentinel(const loader_options& o, u64 output = 0) {
    if (o.sentinel) fill_with_pattern("sentinel", o.sentinel_start, o.sentinel_end);
    if (o.output_fill) fill_with_pattern("outfill", output + o.output_fill_start, output + o.output_fill_end);
}

// ---- The block.

alignas(page_size) u64 page_tables[identity_page_table_pages][512];
// The loader's 2 MiB pages: present, writable, page size.
constexpr u64 large_page_present_writable = 0x83;


// Flat descriptors: 32-bit code, 64-bit code, data; the same with the present bit clear.
constexpr u64 descriptor_code32 = 0x00cf9a000000ffffull;
constexpr u64 descriptor_code64 = 0x00af9a000000ffffull;
constexpr u64 descriptor_data = 0x00cf92000000ffffull;
constexpr u64 descriptor_present = 1ull << 47;
// Selector of the loader's own flat data when descriptor 0x18 is withheld (keepsegs).
constexpr u32 selector_alternate_data = 0x28;

u64 gdt32[6] = {0, 0, descriptor_code32, descriptor_data, 0, descriptor_data};
u64 gdt64[4] = {0, 0, descriptor_code64, descriptor_data};
descriptor_register gdt32_register;
descriptor_register gdt64_register;

boot_parameter_block& block_at(u64 address) {
    return *reinterpret_cast<boot_parameter_block*>(static_cast<uintptr_t>(address));
}

void fill_common_block_fields(boot_parameter_block& b, const loader_options& o, const multiboot_info& mbi) {
    b.protocol_header.startup_flags = static_cast<u8>(b.protocol_header.startup_flags | o.flags);
    if (o.has_kernel_command_line)
        b.protocol_header.command_line_address = static_cast<u32>(reinterpret_cast<uintptr_t>(kernel_command_line));
    if (o.screen) {
        // The cursor where the BIOS left it (BIOS data area 0x450: column, row of page 0).
        b.screen.cursor_column = read<u8>(0x450);
        b.screen.cursor_row = read<u8>(0x451);
        b.screen.video_mode = o.video_mode;
        b.screen.text_columns = o.columns;
        b.screen.text_rows = o.rows;
    }
    if (mbi.mods_count >= 2) {
        const auto initrd = read<multiboot_module>(mbi.mods_addr + sizeof(multiboot_module));
        b.protocol_header.initrd_address = initrd.mod_start;
        b.protocol_header.initrd_size = initrd.mod_end - initrd.mod_start;
    }
    if (mbi.flags & multiboot_flag_mmap) {
        u32 count = 0;
        const u64 end = static_cast<u64>(mbi.mmap_addr) + mbi.mmap_length;
        for (u64 at = mbi.mmap_addr; at < end && count < memory_range_capacity;) {
            const auto e = read<multiboot_mmap_entry>(at);
            b.memory_ranges[count++] = memory_range_entry{e.base, e.length, e.type};
            at += e.size + sizeof e.size;
        }
        b.memory_range_count = static_cast<u8>(count);
    }
}

u32 build_identity_page_tables() {
    zero(reinterpret_cast<uintptr_t>(page_tables), sizeof page_tables);
    page_tables[0][0] = reinterpret_cast<uintptr_t>(page_tables[1]) | page_table_link_flags;
    for (int i = 0; i < 4; ++i)
        page_tables[1][i] = reinterpret_cast<uintptr_t>(page_tables[2 + i]) | page_table_link_flags;
    for (u64 i = 0; i < identity_level2_entries; ++i)
        page_tables[2 + i / 512][i % 512] = i * large_page_size | large_page_present_writable;
    return static_cast<u32>(reinterpret_cast<uintptr_t>(page_tables[0]));
}

[[noreturn]] void go_long(const loader_options& o, u64 entry, u64 block, u64 output = 0) {
    gdt64_register = {sizeof gdt64 - 1, static_cast<u32>(reinterpret_cast<uintptr_t>(gdt64))};
    const u32 level4 = build_identity_page_tables();
    fill_sentinel(o, output);
    put("KL: entering ");
    put_hex(entry);
    put(" in long mode, block ");
    put_hex(block);
    end_line();
    report_tsc();
    enter_long64(static_cast<u32>(entry), static_cast<u32>(block), &gdt64_register, level4);
}

// ---- mode=elf64: the kernel's load segments at p_paddr (moved by output - 0x1000000).

// ELF identification (System V ABI): EI_CLASS, the first byte after the magic, and e_machine.
constexpr u8 elf_class_64 = 2;
constexpr u16 elf_machine_x86_64 = 62;

[[noreturn]] void load_elf64(const loader_options& o, const multiboot_module& m, const multiboot_info& mbi) {
    const u64 file = m.mod_start, size = m.mod_end - m.mod_start;
    if (size < sizeof(elf64_file_header) || read<u32>(file) != elf_magic) fail("module 0 is not an ELF file");
    const auto header = read<elf64_file_header>(file);
    if (header.ident_rest[0] != elf_class_64 || header.e_machine != elf_machine_x86_64)
        fail("module 0 is not an ELF64 x86-64 file");
    const u64 entry = header.e_entry, phoff = header.e_phoff;
    const u16 phentsize = header.e_phentsize, phnum = header.e_phnum;
    if (phentsize < sizeof(elf64_program_header)) fail("program header entries too small");
    if (phoff + static_cast<u64>(phnum) * phentsize > size) fail("program headers beyond the file");
    if (entry < kernel_link_base) fail("entry below 0x1000000", entry);
    const u64 bias = o.output - kernel_link_base;

    claim("block", o.block, sizeof(boot_parameter_block));
    for (u16 i = 0; i < phnum; ++i) {
        const auto ph = read<elf64_program_header>(file + phoff + static_cast<u64>(i) * phentsize);
        if (ph.p_type != elf_segment_load) continue;
        const u64 offset = ph.p_offset, paddr = ph.p_paddr, filesz = ph.p_filesz, memsz = ph.p_memsz;
        if (paddr < kernel_link_base) fail("segment below 0x1000000", paddr);
        if (offset + filesz > size || filesz > memsz) fail("segment beyond the file");
        const u64 destination = paddr + bias;
        put("KL: segment ");
        put_hex(destination);
        put(" size ");
        put_hex(memsz);
        end_line();
        claim("segment", destination, memsz);
        copy(destination, file + offset, filesz);
        zero(destination + filesz, memsz - filesz);
    }

    boot_parameter_block& b = block_at(o.block);
    zero(o.block, sizeof b);
    for (int i = 0; i < 4; ++i) b.protocol_header.header_magic[i] = boot_protocol_magic[i];
    b.protocol_header.protocol_version = boot_protocol_version;
    fill_common_block_fields(b, o, mbi);
    go_long(o, entry + bias, o.block);
}

// ---- mode=cpucheck: the part's 32-bit CPU check called with chosen EFLAGS.
//
// The chosen flags hold the trap flag, so every instruction raises a debug exception (vector 1) until the
// check clears it: the last one before the return shows the EFLAGS the check runs with. The check's own
// restoring POPF sets the trap flag again, so its return raises one more; the harness reads the flags
// it left right after the return.

struct trap_step {
    u32 ip;
    u32 flags;
};

// Filled by record_debug_trap while the check runs.
struct cpu_check_trace {
    u32 steps;            // debug exceptions before the return
    trap_step first;      // the first one: the call has landed in the check
    trap_step last;       // the last one before the return
    bool returned;        // the check's RET has raised its debug exception
};

cpu_check_trace trace;

}  // namespace

// entry.S's debug_trap_entry: ip and flags of the interrupted instruction stream.
extern "C" void record_debug_trap(u32 ip, u32 flags) {
    if (trace.returned) return;  // the harness's own instructions after the return
    const trap_step step{ip, flags};
    if (ip == reinterpret_cast<uintptr_t>(cpu_check_traced_return)) {
        trace.returned = true;
        return;
    }
    if (trace.steps++ == 0) trace.first = step;
    trace.last = step;
}

extern "C" [[noreturn]] void unexpected_exception() { fail("exception during the CPU check"); }

namespace {

struct [[gnu::packed]] idt_gate32 {
    u16 offset_low;
    u16 selector;
    u8 zero;
    u8 type;  // 0x8e: present, ring 0, 32-bit interrupt gate
    u16 offset_high;
};
static_assert(sizeof(idt_gate32) == 8);

constexpr int exception_vectors = 32;
constexpr int debug_vector = 1;
constexpr u8 interrupt_gate32 = 0x8e;
idt_gate32 idt[exception_vectors];
descriptor_register idt_register;

void install_trap_idt() {
    u16 cs;
    asm volatile("movw %%cs, %0" : "=r"(cs));
    for (int v = 0; v < exception_vectors; ++v) {
        const u32 handler = static_cast<u32>(
            reinterpret_cast<uintptr_t>(v == debug_vector ? debug_trap_entry : unexpected_exception_entry));
        idt[v] = {static_cast<u16>(handler), cs, 0, interrupt_gate32, static_cast<u16>(handler >> 16)};
    }
    idt_register = {sizeof idt - 1, static_cast<u32>(reinterpret_cast<uintptr_t>(idt))};
    asm volatile("lidt %0" : : "m"(idt_register));
}

// The flags the check is called with: the trap flag and the reserved bit 1, once with every other flag
// that ring 0 may set without effect here, once with none of them. The interrupt flag stays clear: the
// loader has no interrupt handlers. (EFLAGS bits: Intel SDM volume 1, 3.4.3.)
constexpr u32 eflags_reserved = 0x2;
constexpr u32 eflags_trap = 0x100;
constexpr u32 eflags_arithmetic = 0x1 | 0x4 | 0x10 | 0x40 | 0x80 | 0x800;  // CF, PF, AF, ZF, SF, OF
constexpr u32 eflags_direction = 0x400;
constexpr u32 eflags_iopl3 = 0x3000;
constexpr u32 eflags_nested_task = 0x4000;
constexpr u32 eflags_alignment_check = 0x40000;
constexpr u32 eflags_busy =
    eflags_arithmetic | eflags_direction | eflags_iopl3 | eflags_nested_task | eflags_alignment_check | eflags_id;
constexpr u32 chosen_eflags[] = {eflags_reserved | eflags_trap | eflags_busy, eflags_reserved | eflags_trap};

// What the check must keep: the block address in ESI and the run address in EBP, here two marks.
constexpr u32 esi_mark = 0x5e51b10c;
constexpr u32 ebp_mark = 0xeb9a0d00;

void put_flags(const char* what, u32 flags) {
    put(what);
    put_hex(flags);
}

[[noreturn]] void probe_cpu_check(u64 check) {
    install_trap_idt();
    for (const u32 flags : chosen_eflags) {
        trace = {};
        cpu_check_registers r{esi_mark, ebp_mark, 0};
        const u32 result = cpu_check_traced(static_cast<u32>(check), flags, &r);
        if (trace.steps == 0 || trace.first.ip != check || trace.first.flags != flags)
            fail("the traced call did not enter the CPU check with the chosen flags");
        put_flags("KL: cpu check with eflags ", flags);
        put(": result ");
        if (result <= 9)
            put_char(static_cast<char>('0' + result));
        else
            put_hex(result);
        put_flags(", ran with ", trace.last.flags);
        put_flags(", returned with ", r.flags_after);
        put(r.esi == esi_mark && r.ebp == ebp_mark ? ", esi and ebp kept" : ", esi or ebp changed");
        end_line();
    }
    out8(debug_exit_port, debug_exit_loader_done);
    for (;;) asm volatile("cli; hlt");
}

// ---- mode=image32 / image64: the image's protected-mode part at run, its header in the block.

[[noreturn]] void load_image(const loader_options& o, const multiboot_module& m, const multiboot_info& mbi) {
    const u64 file = m.mod_start, size = m.mod_end - m.mod_start;
    if (size < protocol_header_offset + sizeof(boot_protocol_header)) fail("module 0 has no boot protocol header");
    const auto header = read<boot_protocol_header>(file + protocol_header_offset);
    for (int i = 0; i < 4; ++i)
        if (header.header_magic[i] != boot_protocol_magic[i]) fail("module 0 has no boot protocol header");
    const u64 part_offset = (static_cast<u64>(header.setup_sector_count) + 1) * sector_size;
    const u64 part_length = static_cast<u64>(header.protected_part_paragraphs) * paragraph_size;
    if (part_offset + part_length > size) fail("protected-mode part beyond the file");
    const u64 alignment = header.load_alignment, memory_needed = header.memory_needed;
    if (alignment == 0 || (alignment & (alignment - 1))) fail("load_alignment not a power of two", alignment);

    // What the image will use: from run up to its output address plus memory_needed.
    u64 output = (o.run + alignment - 1) & ~(alignment - 1);
    if (output < kernel_link_base) output = kernel_link_base;
    const u64 used = output + (memory_needed > part_length ? memory_needed : part_length) - o.run;
    claim("block", o.block, sizeof(boot_parameter_block));
    claim("image", o.run, used);
    put("KL: protected-mode part ");
    put_hex(part_length);
    put(" bytes at ");
    put_hex(o.run);
    put(", output ");
    put_hex(output);
    end_line();
    copy(o.run, file + part_offset, part_length);
    if (o.output_fill) {
        const u64 start = output + o.output_fill_start, end = output + o.output_fill_end;
        if (start < o.run || end > o.run + used || overlaps(start, end, o.run, o.run + part_length)) {
            put_range("outfill", start, end);
            end_line();
            fail("outfill not inside the image's memory clear of the loaded part");
        }
    }
    if (o.mode == load_mode::cpucheck) probe_cpu_check(o.run + o.check);

    boot_parameter_block& b = block_at(o.block);
    zero(o.block, sizeof b);
    if (o.raw_copy) {
        if (size < sizeof b) fail("rawcopy needs a file of at least 4 KiB");
        copy(o.block, file, sizeof b);
        if (o.raw_copy_marker_cleared) b.raw_copy_marker = 0;
    }
    copy(o.block + protocol_header_offset, file + protocol_header_offset, sizeof(boot_protocol_header));
    b.protocol_header.protected_entry_address = static_cast<u32>(o.run);
    if (o.keep_segments) b.protocol_header.startup_flags |= startup_flag_keep_segments;
    fill_common_block_fields(b, o, mbi);

    if (o.mode == load_mode::image64) go_long(o, o.run + entry_64bit_offset, o.block, output);

    u32 data_selector = selector_data;
    if (o.keep_segments) {
        // The image must keep these segments: withhold descriptor 0x18, so that reloading it faults.
        gdt32[3] = descriptor_data & ~descriptor_present;
        data_selector = selector_alternate_data;
    }
    gdt32_register = {sizeof gdt32 - 1, static_cast<u32>(reinterpret_cast<uintptr_t>(gdt32))};
    fill_sentinel(o, output);
    put("KL: entering ");
    put_hex(o.run + entry_32bit_offset);
    put(" in 32-bit mode, block ");
    put_hex(o.block);
    put(o.keep_segments ? ", data selector 0x28, 0x18 absent" : ", data selector 0x18");
    end_line();
    report_tsc();
    enter_flat32(static_cast<u32>(o.run + entry_32bit_offset), static_cast<u32>(o.block), &gdt32_register,
                 data_selector);
}

}  // namespace

extern "C" [[noreturn]] void loader_main(u32 magic, u32 info_address) {
    serial_open();
    put("KL: korvu multiboot test loader");
    end_line();
    if (magic != multiboot_loader_magic) fail("not started by a multiboot loader, eax", magic);
    const auto mbi = read<multiboot_info>(info_address);
    if (!(mbi.flags & multiboot_flag_modules) || mbi.mods_count == 0) fail("no module given (QEMU -initrd)");
    if (!(mbi.flags & multiboot_flag_cmdline)) fail("no command line");

    plan.ram_end = 0x100000 + static_cast<u64>(mbi.mem_upper) * 1024;
    plan.loader = {reinterpret_cast<uintptr_t>(loader_image_start), reinterpret_cast<uintptr_t>(loader_image_end)};
    auto cover = [](u64 end) {
        if (end > plan.loader.end) plan.loader.end = end;
    };
    cover(info_address + sizeof(multiboot_info));
    if (mbi.flags & multiboot_flag_mmap) cover(static_cast<u64>(mbi.mmap_addr) + mbi.mmap_length);
    for (u32 i = 0; i < mbi.mods_count; ++i) {
        const auto mod = read<multiboot_module>(mbi.mods_addr + i * sizeof(multiboot_module));
        if (mod.mod_start < plan.loader.start) fail("module below the loader", mod.mod_start);
        cover(mod.mod_end);
    }

    // Records the loader reads or hands on, wherever QEMU put them (the information and the memory map
    // lie in low memory), and the real-mode interrupt vectors and BIOS data.
    note_in_use("interrupt vectors and BIOS data", 0, 0x500);
    note_in_use("multiboot information", info_address, info_address + sizeof(multiboot_info));
    note_in_use("module list", mbi.mods_addr, mbi.mods_addr + mbi.mods_count * sizeof(multiboot_module));
    u64 command_line_end = mbi.cmdline;
    while (read<char>(command_line_end)) ++command_line_end;
    note_in_use("loader command line", mbi.cmdline, command_line_end + 1);
    if (mbi.flags & multiboot_flag_mmap) {
        plan.has_memory_map = true;
        note_in_use("memory map", mbi.mmap_addr, static_cast<u64>(mbi.mmap_addr) + mbi.mmap_length);
        const u64 end = static_cast<u64>(mbi.mmap_addr) + mbi.mmap_length;
        for (u64 at = mbi.mmap_addr; at < end && plan.usable_count < memory_range_capacity;) {
            const auto e = read<multiboot_mmap_entry>(at);
            if (e.type == range_type_usable) plan.usable[plan.usable_count++] = {e.base, e.base + e.length};
            at += e.size + sizeof e.size;
        }
    }

    const loader_options o = parse_command_line(reinterpret_cast<const char*>(static_cast<uintptr_t>(mbi.cmdline)));
    if (o.sentinel) claim("sentinel", o.sentinel_start, o.sentinel_end - o.sentinel_start);
    const auto kernel = read<multiboot_module>(mbi.mods_addr);
    if (o.mode == load_mode::elf64) load_elf64(o, kernel, mbi);
    // The image modes and cpucheck.
    load_image(o, kernel, mbi);
}
