// Firmware-call test program: an EFI application for x64 firmware (PE32+) or ia32 firmware (PE32) that
// calls through the image's own calling routines (efi/firmware_calls_64.S, linked with the driver
// probe_64.S into a blob that the program copies to pages of its own) stand-ins of its own, which record
// what they see and return chosen statuses, and two real firmware services. On x64 it calls
// efi_call_native64 in the firmware's long mode. On ia32 it enters long mode itself as the image's 32-bit
// handover road does (the first 4 GiB mapped one-to-one with 2 MiB pages, 64-bit code at selector 0x10 and
// flat data at 0x18, the firmware's own descriptor table, with 32-bit code at 0x10 and data at 0x18, in
// saved_firmware_gdt) and calls efi_call_mixed32, then goes back to the firmware's state.
//
// Reports "KF: ..." lines on the firmware console (OVMF copies it onto the serial line): one per call,
// "KF: NAME ok" or "KF: NAME FAIL ..." for each fact that did not hold, then "KF: PASS" or "KF: FAIL", and
// ends QEMU through isa-debug-exit with status 33 or 35.
#include "efi.h"
#include "image/image_layout.h"
#include "image/types.h"
#include "image/x86.h"
#include "probe.h"
#include "testkernel/number_text.h"

#define KORVU_TEXT(x) #x
#define KORVU_STRING(x) KORVU_TEXT(x)

extern "C" {
efi_status EFIAPI efi_main(efi_handle image, efi_system_table* table);
void* memset(void* destination, int value, size_t count);
void* memcpy(void* destination, const void* source, size_t count);

// What a stand-in saw, written by its assembly; status is what it returns.
struct standin_record {
    u64 args[6];
    u64 entry_sp;
    u64 cr0;
    u64 efer;
    u64 segments;  // CS | DS << 16 | ES << 32 | SS << 48
    u64 gdtr[2];
    u64 status;
};
standin_record standin_seen asm("korvu_standin_record");
}
KORVU_FIELD_AT(standin_record, entry_sp, 48);
KORVU_FIELD_AT(standin_record, cr0, 56);
KORVU_FIELD_AT(standin_record, efer, 64);
KORVU_FIELD_AT(standin_record, segments, 72);
KORVU_FIELD_AT(standin_record, gdtr, 80);
KORVU_FIELD_AT(standin_record, status, 96);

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

// The blob: the image's calling routines and the driver, position-independent, its head first.
extern "C" const u8 probe_blob[] asm("korvu_probe_blob");
extern "C" const u8 probe_blob_end[] asm("korvu_probe_blob_end");
asm(".section .rdata,\"dr\"\n"
    ".balign 16\n"
    ".globl korvu_probe_blob\n"
    "korvu_probe_blob:\n"
    ".incbin \"" KORVU_PROBE_BLOB "\"\n"
    ".globl korvu_probe_blob_end\n"
    "korvu_probe_blob_end:\n"
    ".text\n");

#if defined(__x86_64__)
// The 64-bit stand-in (Microsoft x64 convention): a1-a4 in RCX, RDX, R8, R9, a5 and a6 above the return
// address and 32 bytes of shadow space. It uses the shadow space, as a callee may, and changes xmm0-xmm5
// (volatile in this convention) when CR0.TS is clear, as it must be in a firmware call.
extern "C" void standin() asm("korvu_standin");
asm(".text\n"
    ".globl korvu_standin\n"
    "korvu_standin:\n"
    "leaq korvu_standin_record(%rip), %rax\n"
    "movq %rcx, 0(%rax)\n"
    "movq %rdx, 8(%rax)\n"
    "movq %r8, 16(%rax)\n"
    "movq %r9, 24(%rax)\n"
    "movq 40(%rsp), %r10\n"
    "movq %r10, 32(%rax)\n"
    "movq 48(%rsp), %r10\n"
    "movq %r10, 40(%rax)\n"
    "movq %rsp, 48(%rax)\n"
    "movq %cr0, %r10\n"
    "movq %r10, 56(%rax)\n"
    "movabsq $0x5368616461777321, %r11\n"
    "movq %r11, 8(%rsp)\n"
    "movq %r11, 16(%rsp)\n"
    "movq %r11, 24(%rsp)\n"
    "movq %r11, 32(%rsp)\n"
    "testq $8, %r10\n"
    "jnz 1f\n"
    "pcmpeqd %xmm0, %xmm0\n"
    "pcmpeqd %xmm1, %xmm1\n"
    "pcmpeqd %xmm2, %xmm2\n"
    "pcmpeqd %xmm3, %xmm3\n"
    "pcmpeqd %xmm4, %xmm4\n"
    "pcmpeqd %xmm5, %xmm5\n"
    "1:\n"
    "movq 96(%rax), %rax\n"
    "ret\n");
#else
// The 32-bit stand-in (the UEFI ia32 convention, cdecl): its stack words, the mode it runs in (CR0, EFER),
// its segment registers and descriptor table register.
extern "C" void standin() asm("korvu_standin");
asm(".text\n"
    ".globl korvu_standin\n"
    "korvu_standin:\n"
    "pushl %ebx\n"
    "movl $korvu_standin_record, %ebx\n"
    "movl 8(%esp), %eax\n"
    "movl %eax, 0(%ebx)\n"
    "movl 12(%esp), %eax\n"
    "movl %eax, 8(%ebx)\n"
    "movl 16(%esp), %eax\n"
    "movl %eax, 16(%ebx)\n"
    "movl 20(%esp), %eax\n"
    "movl %eax, 24(%ebx)\n"
    "movl 24(%esp), %eax\n"
    "movl %eax, 32(%ebx)\n"
    "leal 4(%esp), %eax\n"
    "movl %eax, 48(%ebx)\n"
    "movl %cr0, %eax\n"
    "movl %eax, 56(%ebx)\n"
    "movl $0xc0000080, %ecx\n"
    "rdmsr\n"
    "movl %eax, 64(%ebx)\n"
    "movl %edx, 68(%ebx)\n"
    "movw %cs, 72(%ebx)\n"
    "movw %ds, 74(%ebx)\n"
    "movw %es, 76(%ebx)\n"
    "movw %ss, 78(%ebx)\n"
    "sgdtl 80(%ebx)\n"
    "movl 96(%ebx), %eax\n"
    "popl %ebx\n"
    "ret\n");

// The session: from the firmware's 32-bit paged mode into long mode (paging off first: the firmware maps
// its memory one-to-one, so every address stays), the probes in 64-bit code, and back to the firmware's
// control registers, descriptor table and segments. cdecl, one argument: the session.
extern "C" void long_mode_session(session* s) asm("korvu_long_mode_session");
extern "C" void session_return32() asm("korvu_session_return32");
#define S(field) KORVU_STRING(SESSION_##field) "(%esi)"
asm(".text\n"
    ".globl korvu_long_mode_session\n"
    "korvu_long_mode_session:\n"
    "pushl %ebp\n"
    "pushl %ebx\n"
    "pushl %esi\n"
    "pushl %edi\n"
    "movl 20(%esp), %esi\n"
    "pushfl\n"
    "cli\n"
    "movl %cr0, %eax\n"
    "movl %eax, " S(CR0) "\n"
    "movl %cr3, %eax\n"
    "movl %eax, " S(CR3) "\n"
    "movl %cr4, %eax\n"
    "movl %eax, " S(CR4) "\n"
    "movl %esp, " S(ESP) "\n"
    "movw %cs, " S(CS) "\n"
    "movw %ds, " S(DS) "\n"
    "movw %es, " S(ES) "\n"
    "movw %ss, " S(SS) "\n"
    "movw %fs, " S(FS) "\n"
    "movw %gs, " S(GS) "\n"
    "sgdtl " S(FIRMWARE_GDTR) "\n"
    "sldt " S(LDTR) "\n"
    "movl " S(CR0) ", %eax\n"
    "andl $0x7fffffff, %eax\n"
    "movl %eax, %cr0\n"
    "lgdtl " S(OWN_GDTR) "\n"
    "movl %cr4, %eax\n"
    "orl $0x20, %eax\n"
    "movl %eax, %cr4\n"
    "movl " S(PML4) ", %eax\n"
    "movl %eax, %cr3\n"
    "movl $0xc0000080, %ecx\n"
    "rdmsr\n"
    "btsl $8, %eax\n"
    "wrmsr\n"
    "movl %cr0, %eax\n"
    "orl $0x80000000, %eax\n"
    "movl %eax, %cr0\n"
    "pushl $" KORVU_STRING(SESSION_CODE64) "\n"
    "pushl " S(ENTRY64) "\n"
    "lretl\n"
    ".globl korvu_session_return32\n"
    "korvu_session_return32:\n"  // compatibility mode, ESI = the session
    "movl %cr0, %eax\n"
    "andl $0x7fffffff, %eax\n"
    "movl %eax, %cr0\n"
    "movl $0xc0000080, %ecx\n"
    "rdmsr\n"
    "btrl $8, %eax\n"
    "wrmsr\n"
    "movl " S(CR4) ", %eax\n"
    "movl %eax, %cr4\n"
    "movl " S(CR3) ", %eax\n"
    "movl %eax, %cr3\n"
    "lgdtl " S(FIRMWARE_GDTR) "\n"
    "lldt " S(LDTR) "\n"
    "movl " S(CR0) ", %eax\n"
    "movl %eax, %cr0\n"
    "pushl " S(CS) "\n"
    "pushl $1f\n"
    "lretl\n"
    "1:\n"
    "movw " S(SS) ", %ss\n"
    "movl " S(ESP) ", %esp\n"
    "movw " S(DS) ", %ds\n"
    "movw " S(ES) ", %es\n"
    "movw " S(FS) ", %fs\n"
    "movw " S(GS) ", %gs\n"
    "popfl\n"
    "popl %edi\n"
    "popl %esi\n"
    "popl %ebx\n"
    "popl %ebp\n"
    "ret\n");
#undef S
#endif

namespace {

#if defined(__x86_64__)
constexpr const char* firmware_width = "x64";
constexpr const char* routine_name = "efi_call_native64";
#else
constexpr const char* firmware_width = "ia32";
constexpr const char* routine_name = "efi_call_mixed32";
#endif

efi_system_table* system_table;
efi_boot_services* boot;

// ---- Console output, one line at a time.

efi_char16 line[200];
u32 line_length;

void flush() {
    line[line_length] = 0;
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

void put_hex(u64 value, int digits = 16) { number_text::hex(put_char, value, digits); }

void end_line() {
    put("\r\n");
    flush();
}

// isa-debug-exit: a write of v ends QEMU with status 2v+1.
constexpr u16 debug_exit_port = 0xf4;
constexpr u8 debug_exit_pass = 0x10;   // QEMU status 33
constexpr u8 debug_exit_fail = 0x11;   // QEMU status 35
constexpr u8 debug_exit_error = 0x12;  // QEMU status 37

[[noreturn]] void end(u8 code) {
    asm volatile("outb %0, %1" : : "a"(code), "Nd"(debug_exit_port));
    for (;;) asm volatile("cli; hlt");
}

[[noreturn]] void fail(const char* what, efi_status status) {
    put("KF: error ");
    put(what);
    put(" status ");
    put_hex(status, sizeof status * 2);
    end_line();
    end(debug_exit_error);
}

u64 allocate_below_4g(efi_memory_type type, u64 bytes) {
    efi_physical_address at = 0xffffffff;
    const efi_status status = boot->allocate_pages(efi_allocate_max_address, type,
                                                   static_cast<efi_uintn>((bytes + page_size - 1) / page_size), &at);
    if (status != efi_success) fail("cannot allocate pages", status);
    memset(reinterpret_cast<void*>(static_cast<uintptr_t>(at)), 0, static_cast<size_t>(bytes));
    return at;
}

u64 address_of(const void* p) { return reinterpret_cast<uintptr_t>(p); }

// ---- The calls and their checks.

constexpr u64 error_bit = u64(1) << 63;
constexpr u64 not_found = error_bit | 14;

// Values with distinct halves, so that a half lost or swapped shows.
constexpr u64 argument_word(int i) { return 0x0a0a0a0a00000000 * u64(i + 1) + 0x11111111u * u32(i + 1) + 0x100; }
constexpr u64 saved_word(int i) { return 0xc0de0000c0de0000 + (u64(i + 1) << 40) + (u64(i + 1) << 8) + 0x77; }

enum class callee { standin, allocate_pages, output_string };

struct call_case {
    const char* name;
    callee function;
    u64 returns;   // what the stand-in returns (its natural word)
    u64 expected;  // the 64-bit status the routine gives back
    u64 misalign;  // RSP modulo 16 at the call of the routine
    bool set_ts;   // CR0.TS set for the call
};

#if defined(__x86_64__)
const call_case cases[] = {
    {"standin not_found", callee::standin, not_found, not_found, 0, false},
    {"standin warning", callee::standin, 4, 4, 8, true},
    {"standin success", callee::standin, 0, 0, 0, true},
    {"standin buffer_too_small", callee::standin, error_bit | 5, error_bit | 5, 8, false},
    {"firmware AllocatePages on its own image", callee::allocate_pages, 0, not_found, 8, false},
    {"firmware OutputString", callee::output_string, 0, 0, 0, false},
};
#else
const call_case cases[] = {
    {"standin not_found", callee::standin, 0x8000000e, not_found, 0, false},
    {"standin warning", callee::standin, 4, 4, 8, true},
    {"standin success", callee::standin, 0, 0, 0, false},
    {"standin buffer_too_small", callee::standin, 0x80000005, error_bit | 5, 8, false},
    {"standin oem_error", callee::standin, 0xc0000001, 0xc000000000000001, 0, false},
    {"firmware AllocatePages on its own image", callee::allocate_pages, 0, not_found, 8, false},
    {"firmware OutputString", callee::output_string, 0, 0, 0, false},
};
// DS, ES and SS of the caller in long mode: a second flat data selector, the null one, the second again.
constexpr u64 caller_segments = SESSION_DATA_OTHER | u64(0) << 16 | u64(SESSION_DATA_OTHER) << 32;
#endif
constexpr u32 case_count = sizeof cases / sizeof cases[0];

probe probes[case_count];
standin_record seen[case_count];
// The page address the AllocatePages call asks for: the program's own code, never free.
efi_physical_address taken_page;
char16_t printed_text[] = u"KF: this line came through the calling routine\r\n";

bool all_held = true;
bool case_held;

void begin_fact_failure(const call_case& c, const char* fact) {
    case_held = false;
    put("KF: ");
    put(c.name);
    put(" FAIL ");
    put(fact);
}

void expect(const call_case& c, const char* fact, u64 seen_value, u64 wanted) {
    if (seen_value == wanted) return;
    begin_fact_failure(c, fact);
    put(" ");
    put_hex(seen_value);
    put(" expected ");
    put_hex(wanted);
    end_line();
}

void expect_true(const call_case& c, const char* fact, bool held, u64 seen_value) {
    if (held) return;
    begin_fact_failure(c, fact);
    put(" ");
    put_hex(seen_value);
    end_line();
}

void fill_probe(probe& p, const call_case& c, u64 routine, efi_simple_text_output_protocol* console) {
    memset(&p, 0, sizeof p);
    p.routine = routine;
    for (int i = 0; i < 6; ++i) p.args[i] = argument_word(i);
    for (int i = 0; i < 6; ++i) p.saved_before[i] = saved_word(i);
    for (int i = 0; i < 12; ++i) p.xmm_before[i] = saved_word(i) ^ 0x5555555555555555;
    p.misalign = c.misalign;
    p.set_ts = c.set_ts;
    switch (c.function) {
    case callee::standin:
        p.function = address_of(reinterpret_cast<const void*>(&standin));
        break;
    case callee::allocate_pages:
        p.function = address_of(reinterpret_cast<const void*>(boot->allocate_pages));
        p.args[0] = efi_allocate_address;
        p.args[1] = efi_loader_data;
        p.args[2] = 1;
        p.args[3] = address_of(&taken_page);
        p.args[4] = 0;
        p.args[5] = 0;
        break;
    case callee::output_string:
        p.function = address_of(reinterpret_cast<const void*>(console->output_string));
        p.args[0] = address_of(console);
        p.args[1] = address_of(printed_text);
        break;
    }
#if !defined(__x86_64__)
    p.segments = caller_segments;
#endif
}

void check(const call_case& c, const probe& p, const standin_record& s, u64 firmware_gdtr) {
    case_held = true;
    expect(c, "status", p.status, c.expected);
    expect(c, "rsp after the call", p.rsp_after, p.rsp_before);
    for (int i = 0; i < 6; ++i) {
        static const char* const names[6] = {"rbx", "rbp", "r12", "r13", "r14", "r15"};
        expect(c, names[i], p.saved_after[i], p.saved_before[i]);
    }
    expect(c, "cr0 after the call", p.cr0_after, p.cr0_before);
    for (u32 i = 0; i < PROBE_FRAME_WORDS; ++i) expect(c, "caller's frame word", p.frame_after[i], PROBE_FRAME_CANARY);
#if defined(__x86_64__)
    (void)firmware_gdtr;
    for (int i = 0; i < 12; ++i) expect(c, "xmm0-xmm5 half", p.xmm_after[i], p.xmm_before[i]);
    if (c.function == callee::standin) {
        for (int i = 0; i < 6; ++i) expect(c, "argument", s.args[i], p.args[i]);
        expect_true(c, "stack not 16-byte aligned at the call: entry rsp", (s.entry_sp + 8) % 16 == 0, s.entry_sp);
        expect_true(c, "cr0.ts set during the call: cr0", !(s.cr0 & cr0_task_switched), s.cr0);
    }
#else
    constexpr u64 gdtr_bytes = 0xffffffffffff;  // limit and base of a 32-bit SGDT
    const u64 expected_segments = caller_segments | u64(SESSION_CODE64) << 48;
    expect(c, "ds es ss cs after the call", p.segments_after, expected_segments);
    expect(c, "gdtr after the call", p.gdtr_after[0], p.gdtr_before[0]);
    expect(c, "gdtr after the call, base high", p.gdtr_after[1] & 0xffff, p.gdtr_before[1] & 0xffff);
    expect(c, "ldtr after the call", p.ldtr_after, 0);
    if (c.function == callee::standin) {
        for (int i = 0; i < 5; ++i) expect(c, "argument word", s.args[i], p.args[i] & 0xffffffff);
        expect_true(c, "paging on during the call: cr0", !(s.cr0 & cr0_paging), s.cr0);
        expect_true(c, "long mode during the call: efer", !(s.efer & (u64(1) << efer_long_mode_enable_bit | 1 << 10)),
                    s.efer);
        expect(c, "cs ds es ss during the call", s.segments,
               0x10 | u64(0x18) << 16 | u64(0x18) << 32 | u64(0x18) << 48);
        expect(c, "gdtr during the call", s.gdtr[0] & gdtr_bytes, firmware_gdtr & gdtr_bytes);
    }
#endif
    if (case_held) {
        put("KF: ");
        put(c.name);
        put(" status ");
        put_hex(p.status);
        put(" ok");
        end_line();
    }
    all_held = all_held && case_held;
}

#if !defined(__x86_64__)
// The identity tables of the first 4 GiB (2 MiB pages) and the descriptor table of the long-mode session.
constexpr u64 table_entry = 0x3;        // present, writable
constexpr u64 large_page_entry = 0x83;  // present, writable, 2 MiB page

void build_session(session& s, u64 blob, const blob_head& head, u64 area) {
    u64* const pml4 = reinterpret_cast<u64*>(static_cast<uintptr_t>(area));
    u64* const pdpt = pml4 + 512;
    u64* const directories = pdpt + 512;
    pml4[0] = address_of(pdpt) | table_entry;
    for (u32 i = 0; i < 4; ++i) pdpt[i] = address_of(directories + 512 * i) | table_entry;
    for (u32 i = 0; i < 2048; ++i) directories[i] = u64(i) * 0x200000 | large_page_entry;
    u64* const gdt = directories + 2048;
    gdt[SESSION_CODE64 / 8] = descriptor_code64;
    gdt[SESSION_DATA / 8] = descriptor_data;
    gdt[SESSION_CODE32 / 8] = descriptor_code32;
    gdt[SESSION_DATA_OTHER / 8] = descriptor_data;
    // A 16-byte LDT descriptor (type 2, present) of an empty table of one null entry behind the GDT.
    const u64 ldt = address_of(gdt + SESSION_GDT_SIZE / 8);
    gdt[SESSION_LDT / 8] = 7 | (ldt & 0xffffff) << 16 | u64(0x82) << 40 | (ldt >> 24 & 0xff) << 56;
    gdt[SESSION_LDT / 8 + 1] = ldt >> 32;
    memset(&s, 0, sizeof s);
    s.probes = address_of(probes);
    s.count = case_count;
    s.return32 = address_of(reinterpret_cast<const void*>(&session_return32));
    s.own_gdtr[0] = (SESSION_GDT_SIZE - 1) | address_of(gdt) << 16;
    s.pml4 = address_of(pml4);
    s.entry64 = blob + head.session_64;
}
#endif

}  // namespace

efi_status EFIAPI efi_main(efi_handle, efi_system_table* table) {
    system_table = table;
    boot = table->boot_services;
    boot->set_watchdog_timer(0, 0, 0, nullptr);
    put("KF: korvu firmware calls test on ");
    put(firmware_width);
    put(" firmware, calling routine ");
    put(routine_name);
    end_line();

    // The blob in pages of loader code below 4 GiB (the 32-bit half of efi_call_mixed32 runs there).
    const u64 blob_size = address_of(probe_blob_end) - address_of(probe_blob);
    const u64 blob = allocate_below_4g(efi_loader_code, blob_size);
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(blob)), probe_blob, static_cast<size_t>(blob_size));
    blob_head head;
    memcpy(&head, probe_blob, sizeof head);
    taken_page = address_of(reinterpret_cast<const void*>(&efi_main)) & ~u64(page_size - 1);

    u64 firmware_gdtr = 0;
#if defined(__x86_64__)
    const u64 routine = blob + head.native64;
#else
    const u64 routine = blob + head.mixed32;
    // saved_firmware_gdt: the 6-byte image of the firmware's table; the upper half of its base stays 0.
    asm volatile("sgdtl %0" : "=m"(firmware_gdtr));
    memcpy(reinterpret_cast<void*>(static_cast<uintptr_t>(blob + head.saved_firmware_gdt)), &firmware_gdtr, 6);
#endif
    for (u32 i = 0; i < case_count; ++i) fill_probe(probes[i], cases[i], routine, table->con_out);

#if defined(__x86_64__)
    using probe_call = void(__attribute__((sysv_abi))*)(probe*);
    const auto call = reinterpret_cast<probe_call>(blob + head.probe_call);
    for (u32 i = 0; i < case_count; ++i) {
        memset(&standin_seen, 0, sizeof standin_seen);
        standin_seen.status = cases[i].returns;
        call(&probes[i]);
        seen[i] = standin_seen;
    }
#else
    // One session per call: the stand-in's record of each call is read before the next call.
    const u64 area = allocate_below_4g(efi_loader_data, 7 * page_size);
    for (u32 i = 0; i < case_count; ++i) {
        session s;
        build_session(s, blob, head, area);
        s.probes = address_of(&probes[i]);
        s.count = 1;
        memset(&standin_seen, 0, sizeof standin_seen);
        standin_seen.status = cases[i].returns;
        long_mode_session(&s);
        seen[i] = standin_seen;
    }
#endif
    for (u32 i = 0; i < case_count; ++i) check(cases[i], probes[i], seen[i], firmware_gdtr);
    put(all_held ? "KF: PASS" : "KF: FAIL");
    end_line();
    end(all_held ? debug_exit_pass : debug_exit_fail);
}
