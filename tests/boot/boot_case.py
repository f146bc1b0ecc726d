"""What a boot-test case is, and the helpers that make the usual kinds of case. The cases themselves live
in the cases_*.py modules beside this one, one per road (cases.py collects them); each of those holds a
list CASES of Case values and imports what it needs from here.
"""
import dataclasses
import random
import re

PASS_STATUS = 33  # test kernel: KT: PASS (isa-debug-exit 0x10)
FAIL_STATUS = 35  # test kernel: KT: FAIL (0x11)
LOADER_ERROR_STATUS = 37  # multiboot test loader: KL: error (0x12)
LOADER_DONE_STATUS = 33  # multiboot test loader: a probe mode (mode=cpucheck) has reported (0x10)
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
# Lines from anyone but the loader and the harness (KH: lines, see Case.read_copy_data_area).
NOT_LOADER = "re:(?!KL: |KH: ).+"
# Checks the test kernel makes on every road.
KERNEL_BASICS = (
    "KT: long_mode ok",
    "KT: header ok",
    "KT: segment 0 checksum ok",
    "KT: segment 1 checksum ok",
    "KT: segment 2 checksum ok",
    "KT: segment 3 checksum ok",
)


# {name} in a case's texts; a regular expression's {8} is no placeholder.
PLACEHOLDER = re.compile(r"\{([a-z_][a-z_0-9]*(?::[A-Za-z_0-9]+)?)\}")
# Placeholders filled from the image and its symbols.
IMAGE_PLACEHOLDERS = {"image_firmware", "rebased_globals", "copy_data_area", "copy_data_area_words"}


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

    Placeholders in loader, cmdline, expect, expect_any and forbid are filled in: {initrd_size} and
    {initrd_crc32} (0x%08x) of the initrd, or of the volume's files joined in their order; with the image
    {image_firmware}: the test kernel's quoting of the 4 bytes at the file offset of the block's
    firmware_info; {rebased_globals}: START-END of the whole pages that
    hold the globals that global_address_table lists, at their link offsets, 0x%08x each;
    {copy_data_area}: START-END of the moved copy's stub_data_area as offsets from the output address
    (the loader's outfill=), and {copy_data_area_words}: its 8-byte words but the one of the return
    address of the call of decompress_kernel; {part:SYMBOL}: the offset of a symbol of korvu-part.elf in
    the part."""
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
    halted_in: object = None  # (symbol of korvu-part.elf, "run" or "copy"): after wait_for, the processor
    #                           halts for good on a HLT instruction of that symbol (polled through QMP)
    serial_ends_with: bytes = b""  # the last bytes on the serial line, byte for byte
    screen_expect: tuple = ()  # lines that must appear on the text screen, in this order
    screen_block: tuple = ()  # lines that must appear on the text screen one below the other
    efi_boot: str = "kernel"  # ovmf roads: "kernel", "disk", "shell" (korvu_qemu.py) or "loader" (the EFI test
    #                           loader, options in loader)
    volume: tuple = ()  # efi_boot "disk" and "shell": (Initrd, path with '/') files on the FAT volume
    # After the wait (and the halt): the harness reads the moved copy's stub_data_area through QMP and
    # adds its "KH: copy_data_area ..." line to the lines the expectations see.
    read_copy_data_area: bool = False
    # The BIOS road's own needs (cases_bios.py):
    screen_script: tuple = ()  # (text, count, keys[, retry seconds]) steps on the text screen (korvu_qemu.run)
    after_script: str = "quit"  # "run": after the last step the guest runs on until it ends QEMU itself
    bios_log: bool = False  # keep SeaBIOS's debug output for the checks
    halt_loop: bool = False  # after the waits, the processor halts in a loop with interrupts on (polled)
    requires: tuple = ()  # further features the case needs
    prepare: object = None  # prepare(paths, scratch, cmdline, initrd path, constants): the file to boot instead
    checks: tuple = ()  # check(result, paths, constants): a list of problems, after the common checks

    def placeholders(self):
        texts = (self.loader, self.cmdline or "") + self.expect + self.expect_any + self.forbid
        return {name for text in texts for name in PLACEHOLDER.findall(text)}

    @property
    def needs_part_elf(self):
        return bool(self.halted_in or self.read_copy_data_area or self.placeholders() & IMAGE_PLACEHOLDERS
                    or any(name.startswith("part:") for name in self.placeholders()))

    @property
    def needs(self):
        payload = "guests" if self.payload.startswith("guest_") else self.payload
        if payload.startswith("image_") or self.needs_part_elf:
            payload = "image"
        return ({payload} | ({"loader"} if self.road == "multiboot" else set())
                | ({"efi_loader"} if self.efi_boot == "loader" else set()) | set(self.requires))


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
                halted_in=("halt_32bit", "run"), timeout=60.0)


def extractor_halt(name, loader, cmdline, message, payload="image_not_elf", screen=True):
    """The extractor ends the boot in halt_with_message: its output on the serial line ends with the
    frame (CR LF line ends), the text screen shows it (no CR), the processor halts in the copy."""
    serial = "early console in decompress_kernel\r\n\r\nDecompressing Korvu... " + HALT_FRAME.format(message)
    block = ("early console in decompress_kernel", "", "Decompressing Korvu...", "", message, "",
             " -- System halted")
    return Case(name=name, loader=loader + (" screen=80x25" if screen else ""), cmdline=cmdline, payload=payload,
                expect=(), expect_any=(), echo=False, status=QUIT_STATUS, wait_for="-- System halted",
                halted_in=("halt_with_message", "copy"), serial_ends_with=serial.encode(),
                screen_block=block if screen else (), timeout=60.0)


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


def copy_data_area(name, loader, payload="image_stop_at_decompress", line="KH: copy_data_area zero ok", **fields):
    """The loader fills the memory where the moved copy's stub_data_area will lie; the image (with a HLT
    over the first instruction of decompress_kernel) halts there, in the copy, and the harness reads the
    area through QMP: moved_image_entry has zeroed it, apart from the return address of the call."""
    return Case(name=name, loader=loader + " outfill={copy_data_area}", cmdline=None, payload=payload,
                expect=("re:KL: outfill 0x[0-9a-f]+\\.\\.0x[0-9a-f]+ filled", "re:KL: tsc .*"), expect_any=(line,),
                forbid=(NOT_LOADER,) + fields.pop("forbid", ()), echo=False, status=QUIT_STATUS, wait_for="KL: tsc",
                halted_in=("decompress_kernel", "copy"), read_copy_data_area=True, timeout=60.0, **fields)


# EFLAGS with every flag clear (bit 1 always reads 1): what check_cpu_long_mode runs the check with.
EFLAGS_CLEAR = "0x00000002"


def cpu_check_eflags(name, cpu, result, payload="image", ran_with=EFLAGS_CLEAR, returned_with="\\1"):
    """The part's 32-bit CPU check called by the loader (mode=cpucheck) under a -cpu, twice, with two
    choices of EFLAGS (the trap flag among them): its result, the EFLAGS it ran the check with (clear),
    the EFLAGS it returned with (\\1: the caller's), and ESI and EBP kept. For an image variant with a
    faulty check, ran_with and returned_with give what it does instead, and the contract's line is
    forbidden."""
    def line(ran, returned):
        return (f"re:KL: cpu check with eflags (0x[0-9a-f]{{8}}): result {result}, ran with {ran}, returned with "
                f"{returned}, esi and ebp kept")
    contract = line(EFLAGS_CLEAR, "\\1")
    seen = line(ran_with, returned_with)
    return Case(name="cpu_check_eflags_" + name, loader="mode=cpucheck run=0x100000 check={part:check_cpu_long_mode}",
                cmdline=None, payload=payload, expect=(seen, seen), expect_any=(),
                forbid=() if seen == contract else (contract,), echo=False, qemu_args=("-cpu", cpu),
                status=LOADER_DONE_STATUS, timeout=60.0)
