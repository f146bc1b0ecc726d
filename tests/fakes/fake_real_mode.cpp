// The fake real-mode processor behind platform/real_mode.h and the 32-bit jump, for the setup's host tests.
#include "tests/fakes/fake_real_mode.h"

#include <cstring>
#include <stdexcept>

#include "tests/fakes/fake_platform.h"

namespace {
// Simulates segment registers, far and near memory access and privileged instructions on one
// shared object, made on first use and replaced by reset_real_mode. Far accesses go by segment and
// offset and leave the segment in fs, while near pointers are translated both ways through a table
// of registered host objects. The A20 state comes from the fake machine, so port writes made there
// decide whether addresses wrap here. Table loads and hook calls are only recorded, and the 32-bit
// jump throws.
fake_real_mode* current = nullptr;
}

fake_real_mode& real_mode() {
    if (!current) reset_real_mode();
    return *current;
}

void reset_real_mode() {
    delete current;
    current = new fake_real_mode;
}

// 0xffff:0x0010 gives 0x100000 with A20 open and wraps to 0 with it closed.
u32 fake_real_mode::linear(u16 seg, u16 offset) const {
    const u32 address = u32(seg) * 16 + offset;
    return machine().a20_open() ? address : address & 0xfffff;
}

// Takes the linear address as it stands, without the A20 wrap that linear applies.
void fake_real_mode::store(u32 linear_address, const void* data, u32 n) {
    std::memcpy(&memory.at(linear_address), data, n);
}

// Keeps a pointer, not a copy, so the object must outlive its use through near_offset and
// near_pointer.
void fake_real_mode::place_near(void* object, u32 n, u16 offset) {
    near_objects[offset] = {static_cast<u8*>(object), n};
}

u16 setup_segment() { return real_mode().segment; }
u16 current_fs() { return real_mode().fs; }
u16 current_gs() { return real_mode().gs; }

u16 near_offset(const void* pointer) {
    fake_real_mode& r = real_mode();
    const u8* p = static_cast<const u8*>(pointer);
    // The end is inclusive so that a one-past-the-end pointer still belongs to its object.
    for (const auto& [offset, object] : r.near_objects)
        if (p >= object.first && p <= object.first + object.second) return u16(offset + (p - object.first));
    // Zero means exhausted: handing out 0xff00 wraps the 16-bit counter to 0.
    if (r.next_near_offset == 0) throw std::logic_error("fake setup segment: no offsets left");
    const u16 offset = r.next_near_offset;
    // An unknown pointer gets a 0x100-byte window, so later pointers just above it resolve to
    // neighbouring offsets.
    r.near_objects[offset] = {const_cast<u8*>(p), 0x100};
    r.next_near_offset = u16(offset + 0x100);
    return offset;
}

void* near_pointer(u32 offset) {
    fake_real_mode& r = real_mode();
    for (const auto& [start, object] : r.near_objects)
        if (offset >= start && offset < start + object.second) return object.first + (offset - start);
    return r.bytes(r.segment, u16(offset));
}

u32 stack_pointer() { return real_mode().esp; }

u8 far_read8(u16 segment, u16 offset) {
    fake_real_mode& r = real_mode();
    // The hook runs before memory is read, so a test can change the bytes about to be returned.
    if (r.on_far_read) r.on_far_read(segment, offset, 1);
    r.fs = segment;
    ++r.memory_reads;
    return *r.bytes(segment, offset);
}

u16 far_read16(u16 segment, u16 offset) {
    if (offset > 0xfffe) throw std::logic_error("far_read16 beyond the segment's end");
    // Made of two byte reads, low byte first, so the hook fires twice with size 1 and memory_reads
    // rises by 2; far_read32 counts once.
    return u16(far_read8(segment, offset) | far_read8(segment, u16(offset + 1)) << 8);
}

u32 far_read32(u16 segment, u16 offset) {
    // 0xfffc is the last offset whose four bytes end inside the 64 KiB segment.
    if (offset > 0xfffc) throw std::logic_error("far_read32 beyond the segment's end");
    fake_real_mode& r = real_mode();
    if (r.on_far_read) r.on_far_read(segment, offset, 4);
    r.fs = segment;
    ++r.memory_reads;
    u32 value;
    std::memcpy(&value, r.bytes(segment, offset), 4);
    return value;
}

void far_write8(u16 segment, u16 offset, u8 value) {
    fake_real_mode& r = real_mode();
    r.fs = segment;
    ++r.memory_writes;
    *r.bytes(segment, offset) = value;
}

void far_write32(u16 segment, u16 offset, u32 value) {
    if (offset > 0xfffc) throw std::logic_error("far_write32 beyond the segment's end");
    fake_real_mode& r = real_mode();
    r.fs = segment;
    ++r.memory_writes;
    std::memcpy(r.bytes(segment, offset), &value, 4);
}

u32 cpu_read_cr0() { return real_mode().cr0; }
void cpu_write_cr0(u32 value) { real_mode().cr0 = value; }
fpu_words fpu_probe() { return real_mode().fpu; }
void cpu_disable_interrupts() { real_mode().interrupts_enabled = false; }
void load_interrupt_table(const descriptor_table_register& r) { real_mode().interrupt_table_loads.push_back(r); }
void load_global_table(const descriptor_table_register& r) { real_mode().global_table_loads.push_back(r); }
void call_real_mode_hook(u32 far_pointer) { real_mode().hook_calls.push_back(far_pointer); }

// The real jump does not come back, so the exception ends the caller's run and carries both
// arguments to the test.
void jump_to_32bit(u32 entry_address, u32 block_linear) { throw entered_32bit{entry_address, block_linear}; }
