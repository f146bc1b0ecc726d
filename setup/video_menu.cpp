// The video mode menu: the first prompt and its time-out, the listing of every driver's modes with their
// keys, the input line and its folding into a mode value.
#include "setup/video_menu.h"

#include "image/x86.h"
#include "setup/bios_call.h"
#include "setup/console.h"
#include "setup/format.h"
#include "setup/video_drivers.h"

namespace {

// Runs a two-stage text dialogue over BIOS keyboard and clock calls. A timed prompt either keeps
// the current mode or opens the list; then a typed line is folded into a number that is returned
// to the caller, or triggers another probe and a fresh list. The BIOS calls share one register
// block, so each result is taken before the next call.
constexpr u8 keyboard_read = 0x00;
constexpr u8 keyboard_peek = 0x01;
constexpr u8 clock_read_time = 0x02;  // DH = seconds (BCD)
constexpr int wait_changes = 30;

constexpr int key_backspace = 8;
constexpr int key_enter = 0x0d;
constexpr int key_space = 0x20;
constexpr int bell = 7;
constexpr u32 input_capacity = 4;
constexpr u32 fold_of_scan = 0x1ccb7;  // "scan" folded as below
constexpr int columns_when_many = 3;
constexpr int entries_for_columns = 20;

const bios_register_block& bios_service(u8 vector, u8 ah) {
    fresh_video_registers(u16(ah << 8));
    call_bios(vector);
    return video_registers;
}

// Setting bit 0x20 maps capitals onto small letters, so one range test covers both cases.
bool typed_character(int c) { return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z'); }

// Every listed entry of every driver with its key: digits, then letters, then spaces.
void show_mode_list() {
    int total = 0;
    for (const video_driver& driver : video_drivers) total += driver.mode_count;
    const int columns = total >= entries_for_columns ? columns_when_many : 1;
    for (int i = 0; i < columns; ++i) console_write("Mode: Resolution:  Type: ");
    console_write("\n");

    int key = '0';
    int filled = 0;
    mode_walk walk;
    while (const video_mode_entry* entry = next_mode(walk)) {
        const video_mode_entry& e = *entry;
        // Hidden entries use up no key, which keeps the keys in step with the positions that
        // apply_video_mode counts.
        if (!mode_shown(e)) continue;
        // An entry without an id shows its resolution code, which can be typed instead: 80x25
        // gives 25 * 256 + 80 = 0x1950.
        const u16 shown = e.mode_id != 0 ? e.mode_id : u16(e.mode_rows * 256 + e.mode_columns);
        char resolution[16];  // "%dx%d" or "%d": the depth argument is then left unread
        format_into(resolution, sizeof resolution, e.mode_depth != 0 ? "%dx%d" : "%d", e.mode_rows, e.mode_depth);
        console_printf("%c %03X %4dx%-7s %-6s", key, shown, e.mode_columns, resolution, walk.driver->driver_name);
        if (++filled == columns) {
            console_write("\n");
            filled = 0;
        }
        // After z the key stays a space; such entries are chosen by the number in the second
        // column.
        key = key == '9' ? 'a' : key == 'z' || key == key_space ? key_space : key + 1;
    }
    if (filled != 0) console_write("\n");
}

}  // namespace

bool key_waiting() { return !(bios_service(bios_keyboard, keyboard_peek).eflags & eflags_zero); }

int read_key() { return bios_service(bios_keyboard, keyboard_read).al; }

u8 rtc_seconds() { return bios_service(bios_clock, clock_read_time).dh; }

int read_key_timeout() {
    u8 seconds = rtc_seconds();
    for (int changes = wait_changes;;) {
        if (key_waiting()) return read_key();
        const u8 now = rtc_seconds();
        // Only a difference counts, so BCD and the wrap from 59 to 0 need no care. The first
        // change may come early, making the wait slightly under 30 seconds.
        if (now != seconds) {
            seconds = now;
            if (--changes == 0) return 0;
        }
    }
}

void drain_keys() {
    while (key_waiting()) read_key();
}

u16 video_mode_menu() {
    console_write("Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec\n");
    // A key pressed before the prompt would otherwise answer it.
    drain_keys();
    for (;;) {
        const int k = read_key_timeout();
        // 0 means the time-out, but also a key without a character code.
        if (k == 0 || k == key_space) return MODE_KEEP_CURRENT;
        if (k == key_enter) break;
        console_put_char(bell);
    }

    for (;;) {
        show_mode_list();
        console_write("Enter a video mode or \"scan\" to scan for additional modes: ");
        char typed[input_capacity];
        u32 n = 0;
        for (;;) {
            const int c = read_key();
            if (c == key_enter) break;
            if (c == key_backspace) {
                if (n > 0) {
                    console_write("\b \b");
                    --n;
                }
            } else if (typed_character(c) && n < input_capacity) {
                typed[n++] = char(c);
                console_put_char(c);
            }
        }
        console_write("\n");
        if (n == 0) return MODE_KEEP_CURRENT;

        // Hexadecimal digits, with the letters beyond f continuing the count (g = 16 ... z = 35).
        u32 value = 0;
        // The sum needs 32 bits: "scan" is 28, 12, 10, 23 and folds to 0x1ccb7, above anything
        // four true hexadecimal digits can reach.
        for (u32 i = 0; i < n; ++i) {
            const int d = typed[i] | 0x20;
            value = value * 16 + u32(d <= '9' ? d - '0' : d - 'a' + 10);
        }
        if (value != fold_of_scan) return u16(value);
        probe_video_drivers(PROBE_ON_REQUEST);
    }
}
