// The video driver table, its probing, and what the drivers share: the BIOS video call, the CRT
// controller's ports and the mode lists in the setup heap.
#include "setup/video_drivers.h"

#include "image/text_screen.h"
#include "platform/port_io.h"
#include "platform/real_mode.h"
#include "setup/setup_memory.h"

// Probes the drivers one class at a time and keeps the mode lists they build in the setup heap,
// where walks over the table read them in place. A list is begun with heap_list_start and grows at
// setup_heap_next, so nothing else may take heap memory until it is complete. The BIOS calls share
// one register block, so results must be read before the next call.
bios_register_block video_registers;
u8 screen_restore_pending;
u8 video_probe_done[PROBE_CLASSES];

video_driver video_drivers[video_driver_count] = {
    {nullptr, vga_apply_mode, vga_detect_adapter, nullptr, 0, PROBE_AT_START, 0, 0},
    {"VESA", vesa_apply_mode, vesa_list_text_modes, nullptr, 0, PROBE_AT_START, MODE_VESA_FIRST, 0x0200},
    {"BIOS", bios_apply_mode, bios_scan_modes, nullptr, 0, PROBE_ON_REQUEST, MODE_BIOS_FIRST, 0x0080},
};

void probe_video_drivers(int probe_class) {
    if (video_probe_done[probe_class]) return;
    video_probe_done[probe_class] = 1;
    // mode_count is stored only after detect_modes returns, so a scan that calls mode_listed does
    // not see its own unfinished list.
    for (video_driver& driver : video_drivers)
        if (driver.probe_class == probe_class) driver.mode_count = driver.detect_modes ? driver.detect_modes() : 0;
}

// With list lengths 1, 0 and 2, the second call runs off the first list, skips the empty one and
// returns entry 0 of the third. After null the walk stays at the table's end.
const video_mode_entry* next_mode(mode_walk& walk) {
    for (; walk.driver != video_drivers + video_driver_count; ++walk.driver, walk.index = -1)
        if (++walk.index < walk.driver->mode_count) return &walk.driver->mode_list[walk.index];
    return nullptr;
}

bool mode_listed(u16 mode_id) {
    mode_walk walk;
    while (const video_mode_entry* e = next_mode(walk))
        if (e->mode_id == mode_id) return true;
    return false;
}

u16 crtc_base_port() { return port_read8(vga_misc_output_read) & 1 ? crt_index_color : crt_index_monochrome; }

void crtc_write(u16 index_port, u8 index, u8 value) { port_write16(index_port, u16(value << 8 | index)); }

u8 crtc_read(u16 index_port, u8 index) {
    port_write8(index_port, index);
    return port_read8(u16(index_port + 1));
}

bios_register_block& fresh_video_registers(u16 ax) {
    clear_bios_registers(video_registers);
    video_registers.ax = ax;
    return video_registers;
}

void call_bios(u8 vector) { bios_call(vector, &video_registers, &video_registers); }

u16 video_call(u16 ax, u16 bx, u16 cx) {
    bios_register_block& r = fresh_video_registers(ax);
    r.bx = bx;
    r.cx = cx;
    call_bios(bios_video);
    return r.ax;
}

void video_calls(const video_service* services) {
    for (; services->ax != video_services_end; ++services) video_call(services->ax, services->bx, services->cx);
}

video_mode_entry* heap_list_start() {
    // An odd offset moves up, 0x1235 to 0x1236; an even one stays.
    setup_heap_next = (setup_heap_next + 1) & ~1u;
    return static_cast<video_mode_entry*>(near_pointer(setup_heap_next));
}

// The signed cast matters: negative room compared with an unsigned size would look huge. Room of 7
// is full, 8 is not.
bool heap_list_full() { return setup_heap_room() < s32(sizeof(video_mode_entry)); }

// Checks no room itself, so heap_list_full must have returned false just before.
void heap_list_add(u16 mode_id, u16 columns, u16 rows) {
    *static_cast<video_mode_entry*>(near_pointer(setup_heap_next)) = {mode_id, columns, rows, 0};
    setup_heap_next += sizeof(video_mode_entry);
}
