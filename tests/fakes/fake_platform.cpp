// The fake PC behind the extractor's platform seam (extractor/platform.h) in host tests.
#include "tests/fakes/fake_platform.h"

#include "image/text_screen.h"
#include "image/uart_16550.h"
#include "platform/port_io.h"
#include "platform/processor.h"
#include "platform/physical_memory.h"

namespace {


fake_machine* current = nullptr;

fake_crt* crt_at(fake_machine& m, u16 port, bool& is_data) {
    for (auto [index, crt] : {std::pair{crt_index_color, &m.color_crt}, std::pair{crt_index_monochrome, &m.mono_crt}}) {
        if (port == index || port == index + 1) {
            is_data = port == index + 1;
            return crt;
        }
    }
    return nullptr;
}

}  // namespace

fake_machine& machine() {
    if (!current) reset_machine();
    return *current;
}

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

u8* fake_machine::text_buffer(u64 physical_address) {
    return legacy_video.data() + (physical_address - legacy_video_base);
}

void port_write8(u16 port, u8 value) {
    fake_machine& m = machine();
    m.accesses.push_back({true, port, value});
    bool is_data = false;
    if (fake_crt* crt = crt_at(m, port, is_data)) {
        if (is_data)
            crt->registers[crt->index] = value;
        else
            crt->index = value;
        return;
    }
    fake_uart& u = m.uart(port & ~7);
    const bool latch = u.lcr & line_control_divisor_latch;
    switch (port & 7) {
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
    if (fake_crt* crt = crt_at(m, port, is_data)) {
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
                const bool ready = u.busy_reads >= 0 && u.lsr_reads >= u32(u.busy_reads);
                ++u.lsr_reads;
                value = ready ? line_status_transmit_ready | 0x40 : 0x00;  // and "transmitter empty"
                break;
            }
            default: break;
        }
    }
    m.accesses.push_back({false, port, value});
    return value;
}

void cpu_pause() { ++machine().pauses; }

void cpu_halt_forever() {
    ++machine().halts;
    throw halted{};
}

u8* physical_bytes(u64 address) {
    if (address >= legacy_video_base && address < legacy_video_end) return machine().text_buffer(address);
    return reinterpret_cast<u8*>(address);
}
