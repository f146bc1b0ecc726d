// The fake PC behind the extractor's platform seam (extractor/platform.h) in host tests.
#include "tests/fakes/fake_platform.h"

#include "platform/port_io.h"
#include "platform/processor.h"
#include "platform/physical_memory.h"

namespace {

constexpr u16 crt_color_index = 0x3d4;
constexpr u16 crt_mono_index = 0x3b4;

fake_machine* current = nullptr;

fake_crt* crt_at(fake_machine& m, u16 port, bool& is_data) {
    for (auto [index, crt] : {std::pair{crt_color_index, &m.color_crt}, std::pair{crt_mono_index, &m.mono_crt}}) {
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
    const bool latch = u.lcr & 0x80;
    switch (port & 7) {
        case 0: latch ? void(u.dll = value) : u.transmitted.push_back(char(value)); break;
        case 1: (latch ? u.dlm : u.ier) = value; break;
        case 2: u.fcr = value; break;
        case 3: u.lcr = value; break;
        case 4: u.mcr = value; break;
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
        const bool latch = u.lcr & 0x80;
        switch (port & 7) {
            case 0: value = latch ? u.dll : 0; break;
            case 1: value = latch ? u.dlm : u.ier; break;
            case 3: value = u.lcr; break;
            case 4: value = u.mcr; break;
            case 5: {
                const bool ready = u.busy_reads >= 0 && u.lsr_reads >= u32(u.busy_reads);
                ++u.lsr_reads;
                value = ready ? 0x60 : 0x00;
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
