"""Boot-test cases of the setup's video mode selection on SeaBIOS with QEMU's standard VGA, through QEMU's
own loader of the boot protocol (which turns vga= of the command line into the header's mode request):
"vga=ask" shows the prompt and the menu on the text screen, keys typed through QMP pick a mode (by its
menu key, its id, after a "scan"), the other vga= words and numeric requests set their modes, an undefined
number leads to the menu, and without a key the menu times out into the current mode. The test kernel
checks the rows, columns, mode, character height and written-back request in the block (and the vertical
display end for a request with bit 15), and prints the text screen it finds, whose first rows are the
screen the setup saved before it switched.
"""
import re

from boot_case import EARLY_SERIAL, EXTRACTOR_LINES, KERNEL_BASICS, Case

FIRST_PROMPT = "Press <ENTER> to see video modes available, <SPACE> to continue, or wait 30 sec"
INPUT_PROMPT = 'Enter a video mode or "scan" to scan for additional modes:'
HEADER = "Mode: Resolution:  Type:"
# The VGA driver's modes on a VGA, as the menu lists them (the trailing blanks of a line not shown).
VGA_LINES = (
    "0 F00   80x25      VGA",
    "1 F01   80x50      VGA",
    "2 F02   80x43      VGA",
    "3 F03   80x28      VGA",
    "4 F05   80x30      VGA",
    "5 F06   80x34      VGA",
    "6 F07   80x60      VGA",
)
UNDEFINED = "Undefined video mode number: {}"
# The wait at the first prompt: 30 changes of the clock's seconds.
MENU_WAIT_SECONDS = 30
# Enter at the first prompt may come before the setup discards the keys typed earlier: typed again when
# the listing has not appeared after this long and the first prompt is still the screen's last line.
RETYPE_SECONDS = 3.0
TEXT_ROW = re.compile(r'^KT: text_row (\d+) "(.*)"$', re.M)


def keys(text):
    """QEMU key names for a text: letters and digits as themselves, Enter, space and backspace."""
    names = {"\r": "ret", " ": "spc", "\b": "backspace"}
    return tuple(names.get(c, c) for c in text)


def kernel_rows(result):
    """The text screen's rows as the test kernel found them: {row: text}."""
    unquote = lambda text: text.replace('\\"', '"').replace("\\\\", "\\")  # noqa: E731
    return {int(row): unquote(text) for row, text in TEXT_ROW.findall(result.transcript)}


def menu_listed(step):
    """The screen of the screen step at index step shows the column header, the VGA modes one below the
    other and the input prompt."""
    def check(result, paths, k):
        if len(result.screens) <= step:
            return [f"screen step {step} was not reached"]
        lines = [line.rstrip() for line in result.screens[step]]
        problems = []
        if HEADER not in lines:
            return [f"no column header {HEADER!r} on the screen of step {step}"]
        at = lines.index(HEADER) + 1
        if tuple(lines[at:at + len(VGA_LINES)]) != VGA_LINES:
            problems.append(f"the VGA modes are listed as {lines[at:at + len(VGA_LINES)]}")
        if not any(line.startswith(INPUT_PROMPT) for line in lines[at:]):
            problems.append("no input prompt below the listing")
        return problems
    return check


def screen_at_the_prompt(result):
    """The screen as the first screen step found it (its rows without trailing blanks) and the row of the
    first prompt on it; or None and the problem."""
    if not result.screens:
        return None, "no screen step was reached"
    before = [line.rstrip() for line in result.screens[0]]
    prompt = next((i for i, line in enumerate(before) if line.startswith(FIRST_PROMPT)), None)
    if prompt is None:
        return None, "the first screen step did not show the first prompt"
    return before, prompt


def screen_restored(result, paths, k):
    """The rows above the first prompt, as the first screen step found them, are on the new screen (the
    setup saved them before the menu and put them back after the switch)."""
    before, prompt = screen_at_the_prompt(result)
    if before is None:
        return [prompt]
    rows = kernel_rows(result)
    wrong = [row for row in range(prompt) if rows.get(row) != before[row]]
    return [f"row {row} is {rows.get(row)!r} on the new screen, {before[row]!r} before" for row in wrong]


def waited_for_the_clock(result, paths, k):
    """No key: the boot went on only after the menu's wait."""
    if result.elapsed < MENU_WAIT_SECONDS - 5:
        return [f"the boot ended after {result.elapsed:.1f} s, before the menu's {MENU_WAIT_SECONDS} s wait"]
    return []


def expectations(columns, rows, mode, request, height=None, display_end=None):
    words = [f"kt.screen={columns}x{rows}", f"kt.video_mode={mode}", f"kt.video_request={request:#x}"]
    lines = [f"KT: screen {columns}x{rows} ok", f"KT: video_mode {mode} ok", f"KT: video_request {request:#06x} ok"]
    if height is not None:
        words.append(f"kt.character_height={height}")
        lines.append(f"KT: character_height {height} ok")
    if display_end is not None:
        words.append(f"kt.display_end={display_end}")
        lines.append(f"KT: display_end {display_end} ok")
    return " ".join(words + ["kt.text=print"]), tuple(lines)


def video(name, vga, columns, rows, mode, request, height=None, display_end=None, restored=True, **fields):
    """A request on the command line: the kernel finds the mode set and, after a switch (restored), the
    saved screen back (the first rows are SeaBIOS's). expect_any adds to the kernel's checks."""
    words, lines = expectations(columns, rows, mode, request, height, display_end)
    shown = ('re:KT: text_row 0 "SeaBIOS .*"',) if restored else ()
    fields["expect_any"] = KERNEL_BASICS + lines + shown + fields.get("expect_any", ())
    fields.setdefault("timeout", 30.0)
    return Case(name="video_" + name, road="bios", payload="image",
                cmdline=f"{vga} {EARLY_SERIAL} {words}".strip(), expect=EXTRACTOR_LINES + ("KT: PASS",), **fields)


def menu(name, vga, typed, columns, rows, mode, request, height=None, steps=(), checks=(), restored=True,
         **fields):
    """The menu on the screen: the first prompt, Enter, the listing, then typed (and Enter) on the input
    line; the kernel finds the chosen mode and (restored) the screen saved before the menu."""
    script = ((FIRST_PROMPT, 1, keys("\r")), (INPUT_PROMPT, 1, keys(typed + "\r"), RETYPE_SECONDS)) + steps
    return video(name, vga, columns, rows, mode, request, height, restored=restored, screen_script=script,
                 after_script="run", checks=(menu_listed(1),) + ((screen_restored,) if restored else ()) + checks,
                 **fields)


CASES = [
    # vga=ask: the menu, and a mode chosen by its key, by its id (with a correction), after a scan.
    menu("ask_80x50_by_key", "vga=ask", "1", 80, 50, 3, 1, height=8),
    menu("ask_80x30_by_key", "vga=ask", "4", 80, 30, 3, 4, height=16),
    menu("ask_80x34_by_id", "vga=ask", "f07\b6", 80, 34, 3, 0x0F06, height=14),
    # "scan" probes the BIOS modes (the screen is cleared by the trial switches, so the second listing
    # starts at the top) and lists again; then the VESA entry with key b, VBE mode 7, monochrome.
    menu("ask_scan_then_vesa_mode_7", "vga=ask", "scan", 80, 25, 7, 0xB,
         steps=((f"re:^{re.escape(HEADER)}[\\s\\S]*{re.escape(INPUT_PROMPT)}", 1, keys("b\r")),),
         checks=(menu_listed(2),)),
    # Space at the first prompt, and Enter on an empty input line: the current mode, nothing switched and
    # nothing put back, so the menu's text stays on the screen.
    video("ask_space_keeps_the_mode", "vga=ask", 80, 25, 3, 0x0F04, restored=False,
          expect_any=(f're:KT: text_row [0-9]+ "{re.escape(FIRST_PROMPT)}"',),
          screen_script=((FIRST_PROMPT, 1, keys(" ")),), after_script="run"),
    menu("ask_empty_line_keeps_the_mode", "vga=ask", "", 80, 25, 3, 0x0F04, restored=False,
         expect_any=(f're:KT: text_row [0-9]+ "{re.escape(HEADER)}"',)),
    # No key at all: after the 30-second wait, the current mode.
    video("ask_no_key_times_out", "vga=ask", 80, 25, 3, 0x0F04, screen_script=((FIRST_PROMPT, 1, ()),),
          after_script="run", checks=(waited_for_the_clock,), timeout=MENU_WAIT_SECONDS + 60.0),

    # The other vga= words, and numbers: mode ids, menu positions, resolution codes, BIOS and VESA modes.
    video("normal", "vga=normal", 80, 25, 3, 0xFFFF, height=16),
    video("ext", "vga=ext", 80, 50, 3, 0xFFFE, height=8),
    video("no_request_is_default_text", "", 80, 25, 3, 0xFFFF),
    video("id_80x43", "vga=0x0f02", 80, 43, 3, 0x0F02, height=8),
    video("id_80x60", "vga=0x0f07", 80, 60, 3, 0x0F07, height=8),
    video("position_3_is_80x28", "vga=3", 80, 28, 3, 3, height=14),
    video("resolution_code_80x34", "vga=0x2250", 80, 34, 3, 0x2250, height=14),
    video("bios_mode_1", "vga=0x0101", 40, 25, 1, 0x0101),
    video("vesa_mode_7", "vga=0x0207", 80, 25, 7, 0x0207),
    video("keep_current", "vga=0x0f04", 80, 25, 3, 0x0F04),
    # Bit 15: after 80x50 the vertical display end becomes 8 x 50 - 1.
    video("display_end_80x50", "vga=0x8f01", 80, 50, 3, 0x8F01, height=8, display_end=399),
    # A number nothing offers: the message, then the menu; space keeps the current mode.
    video("undefined_then_menu", "vga=0x0f09", 80, 25, 3, 0x0F04,
          screen_script=((UNDEFINED.format("f09"), 1, ()), (FIRST_PROMPT, 1, keys(" "))), after_script="run"),
]
