// The test kernel: checks the state and the block that the boot image handed over, prints one report
// line per fact on COM1 and ends QEMU through isa-debug-exit (0x10 pass, 0x11 fail). It is linked at
// 0x1000000 but runs at any output address: all its addressing is RIP-relative.
#include "image/boot_parameter_block.h"
#include "image/header_values.h"
#include "image/image_layout.h"
#include "patterns.h"
#include "testkernel/cpu.h"
#include "testkernel/crc32.h"
#include "testkernel/options.h"
#include "testkernel/report.h"
#include "testkernel/sentinel.h"

extern "C" {
// From the linker script and the assembly; hidden, so that the compiler addresses them RIP-relative.
[[gnu::visibility("hidden")]] extern const u8 kt_image_start[];
[[gnu::visibility("hidden")]] extern const u8 kt_image_end[];
[[gnu::visibility("hidden")]] extern const u8 kt_pattern_0[];
[[gnu::visibility("hidden")]] extern const u8 kt_pattern_1[];
[[gnu::visibility("hidden")]] extern const u8 kt_pattern_2[];
[[gnu::visibility("hidden")]] extern const u8 kt_pattern_3[];
// Start of the exception entry code, addressed by install_idt as equal slots of
// exception_stub_spacing bytes, one per vector in ascending order.
[[gnu::visibility("hidden")]] extern const u8 kt_exception_stubs[];

[[noreturn]] void kt_main(u64 block, u64 entry_rflags, u64 entry_tsc);
[[noreturn]] void kt_exception(const u64* frame);
}

namespace {

// isa-debug-exit: a write of v ends QEMU with status 2v+1.
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_pass = 0x10;  // status 33
constexpr u8 debug_exit_fail = 0x11;  // status 35

// Longest command line read; a longer one counts as unterminated.
constexpr u64 command_line_limit = 0x10000;
// Larger initrd sizes are taken for garbage rather than read.
constexpr u64 initrd_plausible_limit = 1ull << 30;

// The handler's address is split over three fields, low 16 bits first. Packing fixes the layout
// that the processor reads, so neither order nor widths may change.
struct [[gnu::packed]] idt_gate {
    u16 offset_low;
    u16 selector;
    // Zero selects no alternate stack: the handler runs on the stack in use when the exception
    // struck.
    u8 stack_table;
    u8 type;  // 0x8e: present, ring 0, 64-bit interrupt gate
    u16 offset_middle;
    u32 offset_high;
    u32 reserved;
};
static_assert(sizeof(idt_gate) == 16);

// Vectors 0 to 31 are the ones the architecture keeps for exceptions. The table's limit ends
// there, so it has no gate for a hardware interrupt.
constexpr int exception_vectors = 32;
// Must equal the distance between stubs in the assembly; a longer stub would shift every later
// gate off its entry.
constexpr u64 exception_stub_spacing = 16;
// Filled at run time, because the gates hold absolute addresses that depend on where the kernel
// was placed. It has to stay in place after install_idt, since the processor reads it at each
// exception.
idt_gate idt[exception_vectors];
// Set once kt_exception has begun its report, so that a fault raised by the report itself is
// recognised.
bool in_exception;

void install_idt() {
    const u16 cs = read_cs();
    for (int v = 0; v < exception_vectors; ++v) {
        // For vector 14, the page fault, the stub lies 14 * 16 = 224 bytes after the first.
        const u64 handler = reinterpret_cast<u64>(kt_exception_stubs) + exception_stub_spacing * static_cast<u64>(v);
        idt[v] = idt_gate{static_cast<u16>(handler), cs, 0, 0x8e, static_cast<u16>(handler >> 16),
                          static_cast<u32>(handler >> 32), 0};
    }
    // lidt reads ten bytes, a 16-bit limit directly followed by the base; unpacked, the base would
    // move to offset 8. The limit is the last valid offset, 32 * 16 - 1 = 511.
    struct [[gnu::packed]] {
        u16 limit;
        u64 base;
    } idtr{sizeof idt - 1, reinterpret_cast<u64>(idt)};
    asm volatile("lidt %0" : : "m"(idtr));
}

// The verdict covers every check reported so far, so this comes last. With halt_at_end the machine
// stays up after the final line; otherwise the port write ends QEMU, and the halt catches the case
// where no such device answers.
[[noreturn]] void finish(bool halt_at_end) {
    const bool pass = !any_failure();
    put_string(pass ? "KT: PASS" : "KT: FAIL");
    end_line();
    if (!halt_at_end) port_out8(debug_exit_port, pass ? debug_exit_pass : debug_exit_fail);
    halt_forever();
}

// "KT: <name> " then the caller's observed value.
void begin_fact(const char* name) {
    begin_line();
    put_string(name);
    put_char(' ');
}

// Completes a line whose observed value is already printed, and ends it; the expected address
// appears only on a mismatch.
void put_expected_address(bool ok, u64 expected) {
    put_verdict(ok);
    if (!ok) {
        put_string(" expected ");
        put_address(expected);
    }
    end_line();
}

// Paging and PAE are tested along with the two EFER bits, so a failure can come from CR0 or CR4
// even when the printed EFER looks right.
void check_long_mode() {
    const u64 efer = read_msr(msr_efer);
    const bool ok = (efer & efer_long_mode_active) && (efer & efer_long_mode_enable) && (read_cr0() & cr0_paging) &&
                    (read_cr4() & cr4_pae);
    begin_line();
    put_string("long_mode");
    put_verdict(ok);
    if (!ok) {
        put_string(" efer ");
        put_hex(efer, 16);
    }
    end_line();
}

// Without an expectation the address is only reported and gets no verdict, so it can't fail the
// run.
void check_address(const char* name, u64 observed, bool has_expectation, u64 expected) {
    begin_fact(name);
    put_address(observed);
    if (has_expectation)
        put_expected_address(observed == expected, expected);
    else
        end_line();
}

void check_header(const boot_protocol_header& h) {
    bool ok = h.protocol_version == boot_protocol_version;
    for (int i = 0; i < 4; ++i) ok = ok && h.header_magic[i] == boot_protocol_magic[i];
    begin_line();
    put_string("header");
    put_verdict(ok);
    if (!ok) {
        put_string(" magic ");
        put_quoted(h.header_magic, 4);
        put_string(" version ");
        put_hex(h.protocol_version, 4);
    }
    end_line();
}

// A switch, since a constant table of these pointers would hold absolute addresses, which are
// wrong without relocation when the kernel runs away from its link address. Any index above 2
// yields the last pattern, so a further pattern needs its own case.
const u8* pattern_address(int index) {
    switch (index) {
    case 0: return kt_pattern_0;
    case 1: return kt_pattern_1;
    case 2: return kt_pattern_2;
    default: return kt_pattern_3;
    }
}

void check_segments() {
    for (int i = 0; i < kt_pattern_count; ++i) {
        // The same routine and start value 0 as in the generator, over the bytes where they now
        // lie; a segment that was misplaced, cut short or altered changes the sum.
        const u32 crc = crc32_update(0, pattern_address(i), kt_pattern_size[i]);
        const bool ok = crc == kt_pattern_crc32[i];
        begin_line();
        put_string("segment ");
        put_decimal(static_cast<u64>(i));
        put_string(" checksum");
        put_verdict(ok);
        if (!ok) {
            put_string(" crc32 ");
            put_hex(crc, 8);
            put_string(" expected ");
            put_hex(kt_pattern_crc32[i], 8);
        }
        end_line();
    }
}

void check_interrupts(u64 entry_rflags, const kt_expectations& e) {
    // Uses the flags saved at entry, not the current ones, which may have changed since.
    const bool on = entry_rflags & rflags_interrupt;
    begin_fact("interrupts");
    put_string(on ? "on" : "off");
    if (e.has_interrupts) {
        const bool ok = on == e.interrupts_on;
        put_verdict(ok);
        if (!ok) put_string(e.interrupts_on ? " expected on" : " expected off");
    }
    end_line();
}

void check_startup_flags(const boot_protocol_header& h, const kt_expectations& e) {
    begin_fact("startup_flags");
    put_hex(h.startup_flags, 2);
    end_line();
    for (int bit = 0; bit < 8; ++bit) {
        // Only bits in flag_mask are judged, each on its own line. With mask 0x81 and values 0x80,
        // bit 0 must be 0 and bit 7 must be 1, while the other six are skipped.
        if (!(e.flag_mask & (1u << bit))) continue;
        const u64 observed = (h.startup_flags >> bit) & 1;
        const u64 expected = (e.flag_values >> bit) & 1;
        begin_line();
        put_string("startup_flags_bit");
        put_decimal(static_cast<u64>(bit));
        put_char(' ');
        put_decimal(observed);
        put_verdict(observed == expected);
        if (observed != expected) {
            put_string(" expected ");
            put_decimal(expected);
        }
        end_line();
    }
}

void put_dimensions(u32 columns, u32 rows) {
    put_decimal(columns);
    put_char('x');
    put_decimal(rows);
}

void check_screen(const screen_description& s, const kt_expectations& e) {
    begin_fact("screen");
    put_dimensions(s.text_columns, s.text_rows);
    if (e.has_screen) {
        const bool ok = s.text_columns == e.screen_columns && s.text_rows == e.screen_rows;
        put_verdict(ok);
        if (!ok) {
            put_string(" expected ");
            put_dimensions(e.screen_columns, e.screen_rows);
        }
    }
    end_line();
}

void check_initrd(const boot_parameter_block& b, const kt_expectations& e) {
    // The block keeps the address and size as 32-bit halves. The high half is widened before the
    // shift, which would otherwise lose it: low 0x7f000000 with high 1 gives 0x17f000000.
    const u64 address = b.protocol_header.initrd_address | static_cast<u64>(b.initrd_address_high) << 32;
    const u64 size = b.protocol_header.initrd_size | static_cast<u64>(b.initrd_size_high) << 32;
    begin_fact("initrd");
    put_address(address);
    put_string(" size ");
    put_decimal(size);
    end_line();
    if (e.has_initrd_size) {
        begin_fact("initrd_size");
        put_decimal(size);
        put_verdict(size == e.initrd_size);
        if (size != e.initrd_size) {
            put_string(" expected ");
            put_decimal(e.initrd_size);
        }
        end_line();
    }
    if (e.has_initrd_crc32) {
        begin_line();
        put_string("initrd_crc32");
        // Tested before any byte is read, so an absent or absurd initrd gives a failed line
        // instead of a fault or a very long read. A size of exactly 1 GiB is still accepted.
        if (address == 0 || size == 0 || size > initrd_plausible_limit) {
            put_verdict(false);
            put_string(" no plausible initrd");
        } else {
            // The address is used directly as a pointer, so the page tables in force must map the
            // whole initrd; an unmapped page ends in kt_exception.
            const u32 crc = crc32_update(0, reinterpret_cast<const u8*>(address), size);
            put_char(' ');
            put_hex(crc, 8);
            put_verdict(crc == e.initrd_crc32);
            if (crc != e.initrd_crc32) {
                put_string(" expected ");
                put_hex(e.initrd_crc32, 8);
            }
        }
        end_line();
    }
}

// At least the expected number of ranges, none empty, and a usable one that holds the running kernel.
void check_memory_ranges(const boot_parameter_block& b, const kt_expectations& e) {
    const u32 count = b.memory_range_count;
    begin_fact("memory_ranges");
    put_decimal(count);
    if (!e.has_memory_ranges) {
        end_line();
        return;
    }
    const u64 start = reinterpret_cast<u64>(kt_image_start);
    const u64 end = reinterpret_cast<u64>(kt_image_end);
    bool holds_kernel = false;
    u32 empty = 0;
    // The count comes from the block under test and may exceed the array, so the capacity bounds
    // the loop as well.
    for (u32 i = 0; i < count && i < memory_range_capacity; ++i) {
        const memory_range_entry& r = b.memory_ranges[i];
        if (r.range_length == 0) ++empty;
        // Comparing lengths avoids the sum of base and length, which could overflow, and the first
        // comparison keeps the subtraction from wrapping. With base 0x100000 and kernel end
        // 0x1400000, the range needs at least 0x1300000 bytes. One range must hold the whole
        // kernel; two adjoining ones that share it don't count.
        if (r.range_type == range_type_usable && r.base_address <= start && end - r.base_address <= r.range_length)
            holds_kernel = true;
    }
    const bool ok = count >= e.memory_ranges_min && count <= memory_range_capacity && empty == 0 && holds_kernel;
    put_verdict(ok);
    // Only the first reason that applies is printed, in this order, although several may hold at
    // once.
    if (count < e.memory_ranges_min) {
        put_string(" expected at least ");
        put_decimal(e.memory_ranges_min);
    } else if (count > memory_range_capacity) {
        put_string(" more than the block holds");
    } else if (empty) {
        put_string(" empty ranges ");
        put_decimal(empty);
    } else if (!holds_kernel) {
        put_string(" no usable range holds the kernel");
    }
    end_line();
}

// The block ranges that the extractor zeroes after a raw copy of the image's first sectors.
struct block_range {
    // Byte offset from the start of the block.
    u32 start;
    u32 bytes;
};
// The second range covers 0x1eb to 0x1f0 and so includes the marker; the last one ends at 0x1000,
// the end of a 4 KiB block.
constexpr block_range raw_copy_ranges[] = {{0x0c0, 0x100}, {0x1eb, 6}, {0x268, 0x28}, {0xcd0, 0x30}, {0xeec, 0x114}};

// Observed 1 when every raw-copy range reads zero (the marker at 0x1ef included), else 0; a mismatch
// names the first non-zero byte.
void check_raw_copy_cleaned(const boot_parameter_block& b, const kt_expectations& e) {
    const u8* bytes = reinterpret_cast<const u8*>(&b);
    u32 first = 0;
    bool clean = true;
    for (const block_range& r : raw_copy_ranges)
        for (u32 i = r.start; clean && i < r.start + r.bytes; ++i)
            if (bytes[i]) {
                // Clearing this stops the inner loop here and keeps it from running for later
                // ranges, so first stays at the lowest non-zero offset, the ranges being in
                // ascending order.
                clean = false;
                first = i;
            }
    const u64 observed = clean ? 1 : 0;
    begin_fact("raw_copy_cleaned");
    put_decimal(observed);
    put_verdict(observed == e.raw_copy_cleaned);
    // The expectation may also be 0, which demands that some byte is left over. If all read zero
    // in that case, there is no offending byte to name.
    if (observed != e.raw_copy_cleaned) {
        put_string(" expected ");
        put_decimal(e.raw_copy_cleaned);
        if (!clean) {
            put_string(" byte ");
            put_hex(first, 3);
            put_string(" is ");
            put_hex(bytes[first], 2);
        }
    }
    end_line();
}

// Every word of the range still holds the loader's fill; a mismatch names the first changed word and
// counts them all.
void check_sentinel(const kt_expectations& e) {
    u64 changed = 0, first = 0, first_value = 0;
    for (u64 at = e.sentinel_start; at < e.sentinel_end; at += sizeof(u64)) {
        // The range is plain memory outside any object of this program; volatile makes the
        // compiler perform each read.
        const u64 value = *reinterpret_cast<const volatile u64*>(at);
        // The fill depends on the word's own address, so a block of fill copied from elsewhere is
        // noticed too.
        if (value == sentinel_word(at)) continue;
        // True for the first difference only, while the increment counts them all.
        if (changed++ == 0) {
            first = at;
            first_value = value;
        }
    }
    begin_fact("sentinel");
    put_address(e.sentinel_start);
    put_char('-');
    put_address(e.sentinel_end);
    put_verdict(changed == 0);
    if (changed) {
        put_string(" at ");
        put_address(first);
        put_string(" is ");
        put_hex(first_value, 16);
        put_string(" expected ");
        put_hex(sentinel_word(first), 16);
        put_string(", words changed ");
        put_decimal(changed);
    }
    end_line();
}

void check_firmware(const firmware_info_area& f, const kt_expectations& e) {
    begin_fact("firmware");
    put_quoted(f.loader_signature, 4);
    if (e.has_firmware) {
        bool ok = true;
        for (int i = 0; i < 4; ++i) ok = ok && f.loader_signature[i] == e.firmware[i];
        put_verdict(ok);
        if (!ok) {
            put_string(" expected ");
            put_quoted(e.firmware, 4);
        }
    }
    end_line();
}

}  // namespace

extern "C" [[noreturn]] void kt_main(u64 block_address, u64 entry_rflags, u64 entry_tsc) {
    // The report is opened before anything prints, and the exception table is installed before the
    // block is touched, so a bad pointer from the boot image shows up as an exception line.
    report_open();
    install_idt();
    put_string("KT: korvu test kernel");
    end_line();
    // Reported without a verdict, as no expectation is compared with it.
    begin_fact("tsc");
    put_hex(entry_tsc, 16);
    end_line();
    check_long_mode();
    // The page tables in force, for the harness to place against the memory table.
    begin_fact("cr3");
    put_address(read_cr3());
    end_line();

    // The block is read before its address is judged, because the expectations themselves come
    // from the command line it points to.
    const auto& b = *reinterpret_cast<const boot_parameter_block*>(block_address);
    const u64 command_line =
        b.protocol_header.command_line_address | static_cast<u64>(b.command_line_address_high) << 32;
    const u8* text = reinterpret_cast<const u8*>(command_line);
    u64 length = 0;
    begin_fact("cmdline");
    if (command_line == 0) {
        put_string("none");
    } else {
        while (length < command_line_limit && text[length]) ++length;
        put_quoted(text, length);
        // Reached when none of the first 0x10000 bytes is zero; the byte after them is not
        // examined.
        if (length == command_line_limit) {
            put_verdict(false);
            put_string(" unterminated");
        }
    }
    end_line();

    // Starts with every has_ flag false. With no command line the length is 0, and checks that
    // depend on such a flag only report or are skipped, while long mode, header and segments are
    // still judged.
    kt_expectations e{};
    parse_expectations(text, length, e);

    check_address("block", block_address, e.has_block, e.block);
    check_header(b.protocol_header);
    // Taken RIP-relative, this is the address where the image really runs: linked at 0x1000000 but
    // placed at 0x2000000, it gives 0x2000000.
    check_address("output", reinterpret_cast<u64>(kt_image_start), e.has_output, e.output);
    check_segments();
    check_interrupts(entry_rflags, e);
    check_startup_flags(b.protocol_header, e);
    check_screen(b.screen, e);
    check_initrd(b, e);
    check_memory_ranges(b, e);
    check_firmware(b.firmware_info, e);
    check_efi(b, reinterpret_cast<u64>(kt_image_start), e.efi);
    if (e.has_raw_copy_cleaned) check_raw_copy_cleaned(b, e);
    if (e.has_sentinel) check_sentinel(e);
    check_bios(b, e.bios);
    check_video(b, e.video);
    finish(e.halt_at_end);
}

// frame: vector, error code, then what the processor pushed: RIP, CS, RFLAGS, RSP, SS.
extern "C" [[noreturn]] void kt_exception(const u64* frame) {
    // A second exception means that reporting the first one failed, so nothing more is printed and
    // the run ends at once as failed.
    if (in_exception) {
        port_out8(debug_exit_port, debug_exit_fail);
        halt_forever();
    }
    // Set before the first output, since any later step here may fault.
    in_exception = true;
    begin_fact("exception");
    put_decimal(frame[0]);
    put_string(" error ");
    put_hex(frame[1], 8);
    put_string(" rip ");
    put_hex(frame[2], 16);
    // CR2 belongs to this exception only for a page fault, vector 14; for other vectors it is left
    // from earlier.
    put_string(" cr2 ");
    put_hex(read_cr2(), 16);
    put_verdict(false);
    end_line();
    // Ends QEMU even if the command line asked for a halt, as the parsed options are local to
    // kt_main and an exception can come before they are read.
    finish(false);
}
