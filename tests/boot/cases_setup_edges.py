"""Boot-test cases of the setup's edges, through our BIOS test loader (tests/boot/bios_loader) on SeaBIOS:
the little stack that the layout leaves the setup (512 bytes above its data for a loader without a heap
end; the heap ending 512 bytes below the main sequence's stack pointer) while it prints formatted text
and runs the video menu, and a loader's real-mode exit hook that returns with the direction flag or the
upper half of ESP dirty.
"""
import dataclasses

from boot_case import EXTRACTOR_LINES, KERNEL_BASICS
from cases_bios import ANCIENT_LOADER_LINE, SETUP_BASE, elf32_symbols, loader, loader_disk
from cases_video import FIRST_PROMPT, INPUT_PROMPT, RETYPE_SECONDS, UNDEFINED, expectations, kernel_rows, keys, \
    menu_listed, screen_at_the_prompt, screen_restored

ENTERING = "re:KB: entering the setup .*"
EXIT_HOOK_LINE = "KB: exit hook"
# What may stand on the new screen from the first prompt's row on: the saved rows there were blank, and
# the extractor writes its lines at the restored cursor.
EXTRACTOR_SCREEN_TEXTS = ("",) + EXTRACTOR_LINES
# The lowest bytes of the stack room above the setup's data that the deepest use on SeaBIOS leaves alone.
STACK_SPARE = 64
# The 80x25 screen's cells (2 bytes each) and the 512 bytes the save leaves free in the heap.
SCREEN_SAVE = 80 * 25 * 2 + 512


def blank_from_the_prompt(result, paths, k):
    """Every row of the new screen from the first prompt's row on (the saved screen's blank rows, and the
    blank rows that pad it to the new height) holds nothing but the extractor's lines."""
    before, prompt = screen_at_the_prompt(result)
    if before is None:
        return [prompt]
    rows = kernel_rows(result)
    if not rows:
        return ["the kernel printed no text rows"]
    return [f"row {row} of the new screen is {text!r}" for row, text in sorted(rows.items())
            if row >= prompt and text not in EXTRACTOR_SCREEN_TEXTS]


def from_data_end(parameters, words=lambda data_end: ""):
    """prepare() of our loader's disk with the parameters, and words added to the command line, that
    parameters(data_end) and words(data_end) make of the offset of the end of the setup's data."""
    def prepare(paths, scratch, cmdline, initrd_path, k):
        data_end = elf32_symbols(paths["setup_elf"])["setup_data_end"][0]
        return loader_disk(parameters(data_end))(paths, scratch, f"{cmdline} {words(data_end)}".strip(),
                                                 initrd_path, k)
    return prepare


def bottom_of_the_room(data_end):
    """The lowest STACK_SPARE bytes of the stack room of a loader without a heap end, as linear START-END."""
    return f"{SETUP_BASE + data_end:#x}-{SETUP_BASE + data_end + STACK_SPARE:#x}"


def video_loader(name, prepare, columns, rows, mode, request, height=None, **fields):
    """Our loader, its disk made by prepare, with a video mode request: the kernel checks the screen it
    finds in the block."""
    words, lines = expectations(columns, rows, mode, request, height)
    fields["expect_any"] = KERNEL_BASICS + lines + fields.get("expect_any", ())
    fields["requires"] = ("setup_elf",) + fields.get("requires", ())
    return dataclasses.replace(loader(name, "", words, after_script="run", **fields), prepare=prepare)


def exit_hook(name, parameters):
    """A real-mode exit hook of our loader that leaves some of the processor's state dirty."""
    return loader("exit_hook_" + name, parameters, expect=(ENTERING, EXIT_HOOK_LINE) + EXTRACTOR_LINES + ("KT: PASS",))


CASES = [
    # A loader without a heap end: the stack top is 512 bytes above the setup's data. An undefined request
    # prints its message and opens the menu, and Space keeps the mode: the kernel finds the 80x25 screen
    # (formatted output that ran the stack down over the video state made it 80x1), and the lowest bytes
    # of the stack room untouched (the command line it checks them with is not the case's own).
    video_loader("ancient_undefined_video_mode",
                 from_data_end(lambda end: f"ancient video=0x0f09 probe={bottom_of_the_room(end)}",
                               lambda end: f"kt.sentinel={bottom_of_the_room(end)}"),
                 80, 25, 3, 0x0F04, expect=(ENTERING, ANCIENT_LOADER_LINE) + EXTRACTOR_LINES + ("KT: PASS",),
                 expect_any=("re:KT: sentinel 0x[0-9a-f]+-0x[0-9a-f]+ ok",), echo=False,
                 screen_script=((UNDEFINED.format("f09"), 1, ()), (FIRST_PROMPT, 1, keys(" ")))),
    # A heap end that leaves little more than room to save the 80x25 screen below the heap limit (512 bytes
    # under the main sequence's stack; with the layout of the first report, heap end 0x5c24): the menu,
    # Enter, then 80x50 by its key. The saved screen comes back whole, its last rows included (the menu's
    # formatted output ran the stack down into them).
    video_loader("heap_end_just_above_the_screen_save",
                 from_data_end(lambda end: f"heap_end={end + SCREEN_SAVE + STACK_SPARE:#x} video=0xfffd"),
                 80, 50, 3, 1, height=8,
                 screen_script=((FIRST_PROMPT, 1, keys("\r")), (INPUT_PROMPT, 1, keys("1\r"), RETYPE_SECONDS)),
                 checks=(menu_listed(1), screen_restored, blank_from_the_prompt)),

    # The loader's exit hook returns with ESP bits 31-16 set (SP unchanged), with the direction flag set,
    # or both: the setup goes on to the kernel all the same. With A20 closed the setup's A20 code runs
    # after the hook and clears a register block with a string store.
    exit_hook("stack", "hook=stack"),
    exit_hook("direction", "hook=direction a20=closed"),
    exit_hook("dirty", "hook=dirty a20=closed"),
]
