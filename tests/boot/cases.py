#!/usr/bin/env python3
"""The boot-test cases. ctest runs each as boot_<name> through run_case.py; a case is registered
when the build has everything it needs (cases.py --list FEATURE... prints those names).

Features (artifacts): loader (the multiboot test loader), testkernel, testkernel_large, image
(korvu.img, the image built with the test kernel as its payload, and korvu-part.elf beside it; the
image_* variants of image_variants.py are made from it), guests (the generated minimal guests of
guests.py, always there).

Adding a case: one entry in CASES, usually through selftest(), negative() or image_case().
"""
import dataclasses
import random
import sys

PASS_STATUS = 33  # test kernel: KT: PASS (isa-debug-exit 0x10)
FAIL_STATUS = 35  # test kernel: KT: FAIL (0x11)
LOADER_ERROR_STATUS = 37  # multiboot test loader: KL: error (0x12)
QUIT_STATUS = 0  # told to quit after wait_for, or a triple fault under -no-reboot

# The serial console of the extractor, for image cases.
EARLY_SERIAL = "earlyprintk=serial,ttyS0,115200"
# What the extractor prints on its way to the kernel; its progress messages share one line.
EXTRACTOR_LINES = (
    "early console in decompress_kernel",
    "Decompressing Korvu... Parsing ELF... done.",
    "Booting the kernel.",
)
# The frame of halt_with_message around a message, as the serial line carries it.
HALT_FRAME = "\r\n\r\n{}\r\n\r\n -- System halted"
# Lines from anyone but the loader.
NOT_LOADER = "re:(?!KL: ).+"
# The globals that the extractor reaches through global_address_table, rebased to the moved copy.
REBASED_GLOBALS = ("serial_base_port", "boot_block", "stub_heap_end", "stub_heap_start")
# Checks the test kernel makes on every road.
KERNEL_BASICS = (
    "KT: long_mode ok",
    "KT: header ok",
    "KT: segment 0 checksum ok",
    "KT: segment 1 checksum ok",
    "KT: segment 2 checksum ok",
    "KT: segment 3 checksum ok",
)


@dataclasses.dataclass(frozen=True)
class Initrd:
    """A generated initrd: size bytes from a fixed seed."""
    size: int
    seed: int = 1

    def data(self):
        return random.Random(self.seed).randbytes(self.size)


@dataclasses.dataclass(frozen=True)
class Case:
    """One boot. Line expectations are exact lines, or regular expressions after 're:' (whole line).

    {initrd_size} and {initrd_crc32} (0x%08x) in cmdline, expect and expect_any are filled in, and with
    the image {image_firmware}: the test kernel's quoting of the 4 bytes at file offset 0x1c0, and
    {rebased_globals} (also in loader): START-END of the whole pages that hold REBASED_GLOBALS at
    their link offsets in korvu-part.elf, 0x%08x each."""
    name: str
    road: str = "multiboot"
    loader: str = ""  # multiboot: the loader's options, before "--"
    cmdline: object = ""  # the kernel command line; None: none at all
    payload: str = "testkernel"  # what boots: testkernel, testkernel_large, image or a guest_* of guests.py
    initrd: object = None  # an Initrd, or None
    expect: tuple = ("KT: PASS",)  # lines that must appear in this order
    expect_any: tuple = KERNEL_BASICS  # lines that must appear anywhere
    forbid: tuple = ()  # lines that must not appear
    status: object = PASS_STATUS  # QEMU exit status, None: a time-out is expected
    echo: bool = True  # the test kernel echoes the command line: KT: cmdline "..."
    qemu_args: tuple = ()
    timeout: float = 60.0
    wait_for: object = None  # serial text after which the screen is read and QEMU quits
    settle: float = 0.0  # seconds after wait_for that QEMU must keep running before it is told to quit
    halted_in: object = None  # (symbol of korvu-part.elf, "run" or "copy"): the processor halted in it
    serial_ends_with: bytes = b""  # the last bytes on the serial line, byte for byte
    screen_expect: tuple = ()  # lines that must appear on the text screen, in this order
    screen_block: tuple = ()  # lines that must appear on the text screen one below the other
    efi_boot: str = "kernel"  # ovmf roads: "kernel", "disk" or "loader" (the EFI test loader, options in loader)

    def uses(self, placeholder):
        texts = (self.loader, self.cmdline or "") + self.expect + self.expect_any + self.forbid
        return any("{" + placeholder + "}" in text for text in texts)

    @property
    def needs_part_elf(self):
        return bool(self.halted_in) or self.uses("rebased_globals")

    @property
    def needs(self):
        payload = "guests" if self.payload.startswith("guest_") else self.payload
        if payload.startswith("image_") or self.needs_part_elf:
            payload = "image"
        return ({payload} | ({"loader"} if self.road == "multiboot" else set())
                | ({"efi_loader"} if self.efi_boot == "loader" else set()))


def selftest(name, loader="", cmdline="", **fields):
    """The harness self-test road: the loader's elf64 mode with the test kernel."""
    return Case(name="selftest_" + name, loader=("mode=elf64 " + loader).strip(), cmdline=cmdline, **fields)


def negative(name, cmdline, failing_line, loader=""):
    """A wrong expectation must make the test kernel fail with that line."""
    return selftest(name, loader=loader, cmdline=cmdline, expect=("KT: FAIL",), expect_any=(failing_line,),
                    forbid=("KT: PASS",), status=FAIL_STATUS)


def image_case(name, loader, cmdline="", **fields):
    """The image through the loader's image32/image64 modes: extractor messages, then the kernel."""
    fields.setdefault("expect", EXTRACTOR_LINES + ("KT: PASS",))
    fields.setdefault("payload", "image")
    return Case(name=name, loader=loader, cmdline=(EARLY_SERIAL + " " + cmdline).strip(), **fields)


def unfit_cpu(name, cpu, run=0x100000):
    """A processor unfit for the 64-bit kernel: the 32-bit entry halts in halt_32bit without a word, and
    QEMU keeps running (no triple fault)."""
    return Case(name="image32_unfit_" + name, loader=f"mode=image32 run={run:#x}", cmdline=EARLY_SERIAL,
                payload="image", expect=("re:KL: entering .* in 32-bit mode, .*", "re:KL: tsc .*"), expect_any=(),
                forbid=(NOT_LOADER,), echo=False, qemu_args=("-cpu", cpu), status=QUIT_STATUS, wait_for="KL: tsc",
                settle=1.0, halted_in=("halt_32bit", "run"), timeout=20.0)


def extractor_halt(name, loader, cmdline, message, payload="image_not_elf", screen=True):
    """The extractor ends the boot in halt_with_message: its output on the serial line ends with the
    frame (CR LF line ends), the text screen shows it (no CR), the processor halts in the copy."""
    serial = "early console in decompress_kernel\r\n\r\nDecompressing Korvu... " + HALT_FRAME.format(message)
    block = ("early console in decompress_kernel", "", "Decompressing Korvu...", "", message, "",
             " -- System halted")
    return Case(name=name, loader=loader + (" screen=80x25" if screen else ""), cmdline=cmdline, payload=payload,
                expect=(), expect_any=(), echo=False, status=QUIT_STATUS, wait_for="-- System halted", settle=0.3,
                halted_in=("halt_with_message", "copy"), serial_ends_with=serial.encode(),
                screen_block=block if screen else (), timeout=20.0)


def refused(name, loader, error_line):
    """The loader ends the run with an error before anything is entered."""
    return selftest("loader_refuses_" + name, loader=loader, cmdline="", echo=False, expect=(error_line,),
                    expect_any=(), forbid=("KT: korvu test kernel",), status=LOADER_ERROR_STATUS)


def harness(name, road, payload, **fields):
    """A road of the harness itself, proven with a minimal guest that only ends QEMU (status 33)."""
    return Case(name="harness_" + name, road=road, payload=payload, expect=(), expect_any=(), echo=False,
                cmdline="", **fields)


def globals_rebased(name, loader, **fields):
    """The loader fills the pages of the rebased globals' link offsets (low memory, which a part running
    at or above 1 MiB never uses); the test kernel finds them unchanged when the extractor wrote those
    globals (serial_base_port through earlyprintk=serial) in the moved copy."""
    fields.setdefault("expect_any", KERNEL_BASICS + ("KT: sentinel {rebased_globals} ok",))
    return image_case(name, loader + " sentinel={rebased_globals}", "kt.sentinel={rebased_globals}", **fields)


SELFTEST_INITRD = Initrd(size=5000, seed=7)
# A free low-memory range for the loader's sentinel fill in the self-tests.
SELFTEST_SENTINEL = "0x30000-0x32000"

CASES = [
    # Everything the loader can describe, checked by the kernel.
    selftest("elf64", loader="block=0x90000 screen=80x25 flags=0x02",
             cmdline="console=ttyS0 kt.block=0x90000 kt.output=0x1000000 kt.screen=80x25 kt.startup_flags_bit1=1 "
                     "kt.startup_flags_bit0=0 kt.interrupts=off kt.memory_ranges=1 "
                     "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}",
             initrd=SELFTEST_INITRD,
             expect_any=KERNEL_BASICS + ("KT: block 0x00090000 ok", "KT: output 0x01000000 ok", "KT: screen 80x25 ok",
                                         "KT: startup_flags_bit1 1 ok", "KT: startup_flags_bit0 0 ok",
                                         "KT: interrupts off ok", "re:KT: memory_ranges [0-9]+ ok",
                                         "KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok")),
    # The kernel runs at any output address without relocation, also above 2 GiB.
    selftest("elf64_output_1400000", loader="output=0x1400000", cmdline="kt.output=0x1400000 kt.block=0x90000",
             expect_any=KERNEL_BASICS + ("KT: output 0x01400000 ok",)),
    selftest("elf64_output_90000000", loader="output=0x90000000 block=0x8fff0000",
             cmdline="kt.output=0x90000000 kt.block=0x8fff0000 kt.memory_ranges=1", qemu_args=("-m", "3G"),
             expect_any=KERNEL_BASICS + ("KT: output 0x90000000 ok", "KT: block 0x8fff0000 ok")),
    selftest("elf64_no_cmdline", cmdline=None, echo=False, expect_any=KERNEL_BASICS + ("KT: cmdline none",)),
    # A halting guest: the harness waits for the verdict, reads the screen (SeaBIOS's banner) and quits.
    selftest("elf64_halt_screen", cmdline="kt.exit=halt", wait_for="KT: PASS", status=QUIT_STATUS,
             screen_expect=("re:SeaBIOS .*",)),
    # Each expectation of the kernel fails when it is wrong.
    negative("elf64_wrong_block", "kt.block=0x91000", "KT: block 0x00090000 FAIL expected 0x00091000"),
    negative("elf64_wrong_output", "kt.output=0x1400000", "KT: output 0x01000000 FAIL expected 0x01400000"),
    negative("elf64_wrong_screen", "kt.screen=80x50", "KT: screen 80x25 FAIL expected 80x50", loader="screen=80x25"),
    negative("elf64_wrong_startup_flag", "kt.startup_flags_bit1=1", "KT: startup_flags_bit1 0 FAIL expected 1"),
    negative("elf64_wrong_interrupts", "kt.interrupts=on", "KT: interrupts off FAIL expected on"),
    negative("elf64_wrong_memory_ranges", "kt.memory_ranges=129",
             "re:KT: memory_ranges [0-9]+ FAIL expected at least 129"),
    negative("elf64_wrong_firmware", "kt.firmware=EL64", 'KT: firmware "\\x00\\x00\\x00\\x00" FAIL expected "EL64"'),
    negative("elf64_no_initrd", "kt.initrd_crc32=0x12345678", "KT: initrd_crc32 FAIL no plausible initrd"),
    negative("elf64_unknown_option", "kt.blok=0x90000", 'KT: option "kt.blok=0x90000" FAIL unknown'),
    negative("elf64_malformed_option", "kt.block=0x9z", 'KT: option "kt.block=0x9z" FAIL malformed'),
    negative("elf64_malformed_sentinel", "kt.sentinel=0x30004-0x31000",
             'KT: option "kt.sentinel=0x30004-0x31000" FAIL malformed'),
    # The sentinel fill survives the loader's own hand-over, and a range the loader did not fill (here
    # one word more) is reported with its first changed word.
    selftest("elf64_sentinel", loader="sentinel=" + SELFTEST_SENTINEL, cmdline="kt.sentinel=" + SELFTEST_SENTINEL,
             expect_any=KERNEL_BASICS + ("KT: sentinel 0x00030000-0x00032000 ok",)),
    negative("elf64_sentinel_changed", "kt.sentinel=0x30000-0x32008",
             "re:KT: sentinel 0x00030000-0x00032008 FAIL at 0x00032000 is 0x[0-9a-f]{16} "
             "expected 0x4b6f727653664e74, words changed 1",
             loader="sentinel=" + SELFTEST_SENTINEL),
    dataclasses.replace(
        negative("elf64_wrong_initrd", "kt.initrd_size=4999 kt.initrd_crc32=0x12345678",
                 "re:KT: initrd_crc32 0x[0-9a-f]{8} FAIL expected 0x12345678"),
        initrd=SELFTEST_INITRD, expect_any=("KT: initrd_size 5000 FAIL expected 4999",
                                            "re:KT: initrd_crc32 0x[0-9a-f]{8} FAIL expected 0x12345678")),
    # The loader refuses to load over itself, and to put a sentinel where memory is in use or not usable.
    refused("overlap", "output=0x7fc0000", "re:KL: error overlaps the loader and its modules.*"),
    refused("sentinel_on_block", "sentinel=0x90000-0x90008", "KL: error overlaps the sentinel"),
    refused("sentinel_on_segment", "sentinel=0x1002000-0x1003000", "KL: error overlaps the sentinel"),
    refused("sentinel_on_multiboot_information", "sentinel=0x9500-0x9508",  # where QEMU puts it
            "KL: error overlaps the multiboot information"),
    refused("sentinel_not_usable", "sentinel=0x9f000-0xa0000",
            "KL: error not inside one usable range of the memory map"),
    # Performance measurements (needs the korvu_testkernel_large target built; not registered).
    selftest("elf64_large", cmdline="kt.block=0x90000", payload="testkernel_large"),

    # The other roads' QEMU set-ups, before the image can boot on them.
    harness("bios_disk", "bios-disk", "guest_boot_sector"),
    harness("bios", "bios", "guest_boot_protocol"),
    harness("ovmf64_disk", "ovmf64", "guest_pe64", efi_boot="disk"),
    harness("ovmf64_kernel", "ovmf64", "guest_dual"),
    harness("ovmf32_disk", "ovmf32", "guest_pe32", efi_boot="disk"),
    # The loader's image modes: block, header copy, run address and segments as an image entry sees them.
    harness("image32", "multiboot", "guest_image", loader="mode=image32 run=0x100000"),
    harness("image32_keepsegs", "multiboot", "guest_image", loader="mode=image32 run=0x1234000 keepsegs"),
    harness("image32_run_90000000", "multiboot", "guest_image", loader="mode=image32 run=0x90000000",
            qemu_args=("-m", "3G")),
    harness("image64", "multiboot", "guest_image", loader="mode=image64 run=0x1400000"),
    harness("image64_run_90000000", "multiboot", "guest_image", loader="mode=image64 run=0x90000000",
            qemu_args=("-m", "3G")),

    # The image's protected-mode part entered directly: output address from the run address, the
    # startup_flags bit 1 cleared, the block passed through.
    image_case("image64_run_100000", "mode=image64 run=0x100000 flags=0x02",
               "kt.block=0x90000 kt.output=0x1000000 kt.startup_flags_bit1=0"),
    image_case("image64_run_1234000", "mode=image64 run=0x1234000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image64_run_1400000", "mode=image64 run=0x1400000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image64_run_90000000", "mode=image64 run=0x90000000", "kt.block=0x90000 kt.output=0x90000000",
               qemu_args=("-m", "3G")),
    image_case("image32_run_100000", "mode=image32 run=0x100000 flags=0x02",
               "kt.block=0x90000 kt.output=0x1000000 kt.startup_flags_bit1=0"),
    image_case("image32_run_1234000", "mode=image32 run=0x1234000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image32_run_1400000", "mode=image32 run=0x1400000", "kt.block=0x90000 kt.output=0x1400000"),
    image_case("image32_run_90000000", "mode=image32 run=0x90000000", "kt.block=0x90000 kt.output=0x90000000",
               qemu_args=("-m", "3G")),
    image_case("image32_keepsegs", "mode=image32 run=0x100000 keepsegs", "kt.block=0x90000 kt.startup_flags_bit6=1"),
    # The extractor's messages on the text screen the block describes.
    image_case("image64_screen", "mode=image64 run=0x100000 screen=80x25", "kt.screen=80x25 kt.exit=halt",
               wait_for="KT: PASS", status=QUIT_STATUS, screen_expect=EXTRACTOR_LINES),
    # A block that a loader filled by copying the image's first sectors raw: the extractor clears the
    # raw-copy ranges (the marker included) and keeps firmware_info; without the marker it clears nothing.
    image_case("image32_raw_copy", "mode=image32 run=0x100000 rawcopy", "kt.raw_copy_cleaned=1 kt.block=0x90000",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 1 ok", "KT: firmware {image_firmware}")),
    image_case("image64_raw_copy", "mode=image64 run=0x100000 rawcopy", "kt.raw_copy_cleaned=1",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 1 ok",)),
    image_case("image32_raw_copy_no_marker", "mode=image32 run=0x100000 rawcopy=nomarker", "kt.raw_copy_cleaned=0",
               expect_any=KERNEL_BASICS + ("KT: raw_copy_cleaned 0 ok",)),
    image_case("image32_raw_copy_no_marker_detected", "mode=image32 run=0x100000 rawcopy=nomarker",
               "kt.raw_copy_cleaned=1", expect=EXTRACTOR_LINES + ("KT: FAIL",), forbid=("KT: PASS",),
               expect_any=("re:KT: raw_copy_cleaned 0 FAIL expected 1 byte 0x[0-9a-f]{3} is 0x[0-9a-f]{2}",),
               status=FAIL_STATUS),

    # The moved copy rebases global_address_table: the four globals behind it are written in the copy,
    # not at their bare link offsets; the image whose rebasing add is a no-op shows the difference.
    globals_rebased("image32_globals_rebased", "mode=image32 run=0x100000"),
    globals_rebased("image64_globals_rebased", "mode=image64 run=0x100000"),
    globals_rebased("image32_globals_not_rebased_detected", "mode=image32 run=0x100000",
                    payload="image_globals_not_rebased", expect=EXTRACTOR_LINES + ("KT: FAIL",),
                    forbid=("KT: PASS",), status=FAIL_STATUS,
                    expect_any=("re:KT: sentinel {rebased_globals} FAIL at 0x[0-9a-f]{8} is 0x[0-9a-f]{16} "
                                "expected 0x[0-9a-f]{16}, words changed [1-4]",)),

    # A processor that cannot run the kernel: no long mode; no SSE2, which the AMD-vendored qemu64 gets
    # through the one-time SSE fix-up attempt before it fails.
    unfit_cpu("no_long_mode", "qemu64,-lm"),
    unfit_cpu("no_sse2", "qemu64,-sse2"),
    unfit_cpu("no_long_mode_run_1234000", "qemu64,-lm", run=0x1234000),
    # A fit Intel-vendored processor takes the execute-disable fix-up path (MSR 0x1a0 read) and boots.
    image_case("image32_cpu_intel", "mode=image32 run=0x100000", "kt.output=0x1000000",
               qemu_args=("-cpu", "qemu64,vendor=GenuineIntel,family=6,model=15")),
    # The extractor's failure frame, with the serial console from earlyprintk= or console=.
    extractor_halt("image32_not_elf_halt", "mode=image32 run=0x100000", EARLY_SERIAL,
                   "Kernel is not a valid ELF file"),
    extractor_halt("image64_not_elf_halt_console", "mode=image64 run=0x1400000", "console=uart,io,0x3f8",
                   "Kernel is not a valid ELF file", screen=False),
    extractor_halt("image32_not_elf_halt_console_baud", "mode=image32 run=0x100000", "console=uart8250,io,0x3f8,115200",
                   "Kernel is not a valid ELF file"),
]

import cases_efi  # noqa: E402  (the handover roads' cases, made with the helpers above)

CASES += cases_efi.make_cases(sys.modules[__name__])
BY_NAME = {case.name: case for case in CASES}
assert len(BY_NAME) == len(CASES), "duplicate case names"


def main(argv):
    if len(argv) >= 1 and argv[0] == "--list":
        features = set(argv[1:])
        for case in CASES:
            if case.needs <= features:
                print(case.name)
        return 0
    print("usage: cases.py --list FEATURE...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
