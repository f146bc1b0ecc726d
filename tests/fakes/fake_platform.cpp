// The fake PC behind the platform seams (platform/port_io.h, processor.h, physical_memory.h) in host tests.
#include "tests/fakes/fake_platform.h"

#include "image/text_screen.h"
#include "image/uart_16550.h"
#include "platform/port_io.h"
#include "platform/processor.h"
#include "platform/physical_memory.h"

#include <iterator>
#include <stdexcept>

namespace {


// Simulates the PC's ports, processor instructions and physical memory on one shared machine
// object, made on first use and replaced by reset_machine. A port access is offered first to the
// test's device hook, then to the keyboard controller, port 0x92 and the plain ports, then to the
// CRT controllers; whatever is left is treated as a UART register. Memory accesses go through
// physical_bytes, which picks the legacy video window, a mapped range or the host address itself.
// Processor instructions only leave counts and events for the test to inspect, except the halt,
// which throws.
fake_machine* current = nullptr;

// Sets is_data only on a match: 0x3d4 gives the color controller with is_data false, 0x3d5 the
// same controller with true. On null the caller's value is left untouched.
fake_crt* crt_at(fake_machine& m, u16 port, bool& is_data) {
    for (auto [index, crt] : {std::pair{crt_index_color, &m.color_crt}, std::pair{crt_index_monochrome, &m.mono_crt}}) {
        if (port == index || port == index + 1) {
            is_data = port == index + 1;
            return crt;
        }
    }
    return nullptr;
}

constexpr u16 delay_port = 0x80;
constexpr u16 kbc_data = 0x60;
constexpr u16 kbc_status = 0x64;
constexpr u16 system_control_a = 0x92;
constexpr u8 kbc_write_output_port = 0xd1;
constexpr u8 a20_bit = 0x02;

bool is_plain_port(u16 port) {
    for (u16 p : {0x20, 0x21, 0x70, 0x71, 0xa0, 0xa1, 0xf0, 0xf1})
        if (port == p) return true;
    return false;
}

void record(fake_machine& m, bool is_write, u16 port, u8 value) {
    if (m.record_accesses) m.accesses.push_back({is_write, port, value});
}

// Writes to the 8042 and port 0x92; false for any other port.
bool write_pc_device(fake_machine& m, u16 port, u8 value) {
    fake_keyboard_controller& k = m.kbc;
    if (port == kbc_status || port == kbc_data) {
        // An absent controller still claims its ports, otherwise the write would fall through and
        // create a UART at base 0x60.
        if (!k.present) return true;
        // A write to either port restarts the busy count, so with busy_reads at 2 the next two
        // status reads show a full input buffer and the third does not.
        k.busy_left = k.busy_reads;
        if (port == kbc_status) {
            // A data byte reaches the output port only while 0xd1 is the pending command. Clearing
            // the command afterwards makes a second data byte a no-op.
            k.command = value;
        } else if (k.command == kbc_write_output_port) {
            if (k.obeys_output_port) k.output_port = value;
            k.command = 0;
        }
        return true;
    }
    if (port == system_control_a) {
        m.system_control_a = value;
        return true;
    }
    if (is_plain_port(port)) {
        m.plain_ports[port] = value;
        return true;
    }
    return false;
}

// Reads of the 8042 and port 0x92; false for any other port.
bool read_pc_device(fake_machine& m, u16 port, u8& value) {
    fake_keyboard_controller& k = m.kbc;
    if (port == kbc_status) {
        ++k.status_reads;
        if (!k.present) {
            value = 0xff;
        } else {
            // A negative busy_reads reads busy even before the first write, and the countdown
            // below leaves a negative busy_left alone.
            const bool busy = k.busy_reads < 0 || k.busy_left != 0;
            if (k.busy_left > 0) --k.busy_left;
            value = u8((k.output.empty() ? 0 : 0x01) | (busy ? 0x02 : 0));
        }
        return true;
    }
    if (port == kbc_data) {
        ++k.data_reads;
        value = 0xff;
        // Taking the last byte also clears status bit 0, since that bit is computed from the
        // queue. An empty queue reads 0xff.
        if (k.present && !k.output.empty()) {
            value = k.output.front();
            k.output.pop_front();
        }
        return true;
    }
    if (port == system_control_a) {
        value = m.system_control_a;
        return true;
    }
    if (is_plain_port(port)) {
        // The count check keeps a read from inserting a zero entry through operator[]; a port
        // never written reads 0xff.
        value = m.plain_ports.count(port) ? m.plain_ports[port] : 0xff;
        return true;
    }
    return false;
}

}  // namespace

// The sources are ORed, so closing one does not close the gate while another holds it open. The
// initial output port 0xdd has bit 1 clear; writing 0xdf would open it.
bool fake_machine::a20_open() const {
    if (a20_stuck_closed) return false;
    return a20_by_firmware || (kbc.output_port & a20_bit) || (system_control_a_gates_a20 && (system_control_a & a20_bit));
}

fake_machine& machine() {
    if (!current) reset_machine();
    return *current;
}

// References from machine() and pointers into its memory dangle after this call, so tests must
// fetch them again.
void reset_machine() {
    delete current;
    current = new fake_machine;
    current->legacy_video.assign(legacy_video_end - legacy_video_base, 0xcc);
}

std::vector<port_access> fake_machine::writes(u16 first, u16 last) const {
    std::vector<port_access> out;
    for (const auto& a : accesses)
        if (a.is_write && a.port >= first && a.port <= last) out.push_back(a);
    return out;
}

// Does no range check: the address must lie in the legacy window, as physical_bytes makes sure
// before calling.
u8* fake_machine::text_buffer(u64 physical_address) {
    return legacy_video.data() + (physical_address - legacy_video_base);
}

void port_write8(u16 port, u8 value) {
    fake_machine& m = machine();
    if (port == delay_port) {
        ++m.delay_writes;
        return;
    }
    // Recorded before the hook runs, so writes that a test's device model answers appear in the
    // log too.
    record(m, true, port, value);
    if (m.device_write && m.device_write(port, value)) return;
    if (write_pc_device(m, port, value)) return;
    bool is_data = false;
    if (fake_crt* crt = crt_at(m, port, is_data)) {
        if (is_data)
            crt->registers[crt->index] = value;
        else
            crt->index = value;
        return;
    }
    // The low three bits select the register: 0x3fb is register 3 of the UART at 0x3f8. A base
    // touched for the first time gets a default UART.
    fake_uart& u = m.uart(port & ~7);
    const bool latch = u.lcr & line_control_divisor_latch;
    switch (port & 7) {
        // While the divisor latch bit is set, registers 0 and 1 reach the divisor bytes, so
        // nothing written then counts as transmitted.
        case uart_transmit_holding: latch ? void(u.dll = value) : u.transmitted.push_back(char(value)); break;
        case uart_interrupt_enable: (latch ? u.dlm : u.ier) = value; break;
        case uart_fifo_control: u.fcr = value; break;
        case uart_line_control: u.lcr = value; break;
        case uart_modem_control: u.mcr = value; break;
        default: break;
    }
}

u8 port_read8(u16 port) {
    fake_machine& m = machine();
    u8 value = 0xff;
    bool is_data = false;
    if (m.device_read && m.device_read(port, value)) {
        // the test's device model answered
    } else if (read_pc_device(m, port, value)) {
        // the 8042, port 0x92 or a plain port answered
    } else if (fake_crt* crt = crt_at(m, port, is_data)) {
        value = is_data ? crt->registers[crt->index] : crt->index;
    } else {
        fake_uart& u = m.uart(port & ~7);
        const bool latch = u.lcr & line_control_divisor_latch;
        switch (port & 7) {
            case uart_divisor_low: value = latch ? u.dll : 0; break;
            case uart_divisor_high: value = latch ? u.dlm : u.ier; break;
            case uart_line_control: value = u.lcr; break;
            case uart_modem_control: value = u.mcr; break;
            case uart_line_status: {
                // Compared before the increment: with busy_reads at 2, reads one and two report
                // busy and the third is ready. Transmitting does not restart the count.
                const bool ready = u.busy_reads >= 0 && u.lsr_reads >= u32(u.busy_reads);
                ++u.lsr_reads;
                value = ready ? line_status_transmit_ready | 0x40 : 0x00;  // and "transmitter empty"
                break;
            }
            default: break;
        }
    }
    // Reads are recorded last because the log holds the value that was returned.
    record(m, false, port, value);
    return value;
}

// Existing ranges are disjoint, so checking the two neighbours is enough. Touching ranges are
// allowed: 0x1000 bytes at 0x1000 fit below a range at 0x2000. A range ending exactly at 2^64
// counts as wrapping, as its end computes to 0.
u8* fake_machine::map_physical(u64 base, u64 size) {
    if (size == 0 || base + size < base) throw std::invalid_argument("map_physical: empty or wrapping range");
    auto next = physical_ranges.lower_bound(base);
    if (next != physical_ranges.end() && next->first < base + size)
        throw std::invalid_argument("map_physical: range overlaps a mapped one");
    if (next != physical_ranges.begin() && std::prev(next)->first + std::prev(next)->second.size() > base)
        throw std::invalid_argument("map_physical: range overlaps a mapped one");
    return physical_ranges.emplace(base, std::vector<u8>(size, 0)).first->second.data();
}

// Steps back from the first range above address to the last one starting at or below it.
// Subtracting the base avoids overflow in the end test.
const std::pair<const u64, std::vector<u8>>* fake_machine::mapped_range(u64 address) const {
    auto it = physical_ranges.upper_bound(address);
    if (it == physical_ranges.begin()) return nullptr;
    --it;
    return address - it->first < it->second.size() ? &*it : nullptr;
}

void cpu_pause() { ++machine().pauses; }

void cpu_clear_interrupt_flag() { machine().processor_events.push_back("cli"); }

void cpu_load_descriptor_table(u64 address) {
    machine().processor_events.push_back("lgdt");
    machine().loaded_tables.push_back(address);
}

// Callers rely on this not returning, so the exception unwinds to the test; the count is raised
// first and survives it.
void cpu_halt_forever() {
    ++machine().halts;
    throw halted{};
}

// The legacy window wins over a range mapped inside it. The pointer is good only to the end of its
// own range, because neighbouring ranges are separate host buffers. An unmapped address is taken
// as a host pointer, which lets tests pass ordinary objects.
u8* physical_bytes(u64 address) {
    if (address >= legacy_video_base && address < legacy_video_end) return machine().text_buffer(address);
    if (auto* range = machine().mapped_range(address))
        return const_cast<u8*>(range->second.data()) + (address - range->first);
    return reinterpret_cast<u8*>(address);
}
