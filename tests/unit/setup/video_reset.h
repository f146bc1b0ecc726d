// The setup's video state back to what the image starts with: the zeroed variables of the video code and
// the driver table as linked.
#pragma once

#include <cstring>

#include "setup/video_drivers.h"
#include "setup/video_mode.h"

namespace video_reset {

// The driver table as linked, taken before any test probes it.
inline const struct pristine_table {
    video_driver drivers[video_driver_count];
    pristine_table() { std::memcpy(drivers, video_drivers, sizeof drivers); }
} pristine;

inline void clear_video_data() {
    std::memcpy(video_drivers, pristine.drivers, sizeof video_drivers);
    screen_restore_pending = 0;
    std::memset(video_probe_done, 0, sizeof video_probe_done);
    saved_screen = screen_snapshot{};
    vbe_controller_info = vbe_controller_information{};
    vbe_mode_info = vbe_mode_information{};
    video_registers = bios_register_block{};
}

}  // namespace video_reset
