"""Boot cases of the PE road: OVMF x64 loads korvu.img by its PE/COFF header as an EFI application and
calls its PE entry, and the EFI stub builds the block itself: the command line from the load options,
the "efi=" switches, the "initrd=" files from the volume the image came from. efi_main then completes
the block, moves the part (OVMF never leaves 16 MiB free), leaves boot services, and the extractor boots
the test kernel, which checks what it received.

Three ways the firmware starts the image (korvu_qemu.py):
- efi_boot="disk": the boot manager starts \\EFI\\BOOT\\BOOTX64.EFI of a FAT disk, with no load options;
- efi_boot="shell": the UEFI shell runs "\\korvu.efi CMDLINE" from startup.nsh on a FAT disk that holds
  the case's volume files beside the image; the load options are that whole line;
- efi_boot="kernel": QEMU's -kernel/-append/-initrd, which OVMF loads as an EFI application with the
  append text, and " initrd=initrd" when there is an initrd, as its load options, from a file system of
  its own that holds the initrd as "initrd";
- efi_boot="loader" with start=pe: our EFI test loader starts the image with LoadImage and StartImage, the
  command line and " initrd=\\initrd.bin" as its load options, from its own boot volume, through a file
  protocol that passes every call on to the firmware's and reports each Read of the stub
  ("KE: read asked N got M"): where the stub's Reads are counted, which OVMF's own file system of the
  -kernel road and its FAT driver keep to themselves.
A boot that fails in the stub prints its messages on the firmware console, which OVMF copies onto the
serial line, and halts in efi_stub_halt; where the firmware put the part is then read from the halted
processor (run_case.check_halted_pe).
"""
import re
import struct

# OVMF under TCG takes 3-6 s to the image; the shell road adds its start.
PE_TIMEOUT = 90.0
# Every PE boot: the block the stub built lies below 4 GiB (8 hex digits) and names 64-bit firmware.
PE_BASICS = ("re:KT: block 0x[0-9a-f]{8}", 're:KT: firmware "EL64"( ok)?')
# The stub's messages when a named file is not on the volume: the first load, the second one without a
# ceiling (bit 1 of image_capabilities is set in the image), each failing at the open.
MISSING_FILE = ("Failed to open file: {name}", "Trying to load files to higher address", "Failed to open file: {name}")
# The EFI test loader's report of one Read of the stub: the bytes asked for and the bytes delivered.
READ_LINE = "KE: read asked {asked:#010x} got {got:#010x}"
MIB = 1024 * 1024
# The test kernel's part line: after the move protected_entry_address names the new place and
# preferred_load_address the one the firmware loaded the part at.
KERNEL_PART = re.compile(r"KT: part 0x[0-9a-f]{8} preferred 0x([0-9a-f]{8}) moved ok")
# PE/COFF: the offset of the PE signature at 0x3c; SectionAlignment 32 bytes into the optional header, which
# follows the 4-byte signature and the 20-byte file header.
PE_SIGNATURE_OFFSET_AT = 0x3C
PE_SECTION_ALIGNMENT_AT = 4 + 20 + 32


def section_alignment(image_path):
    """SectionAlignment of the image's PE/COFF header as built."""
    with open(image_path, "rb") as f:
        data = f.read(0x1000)
    pe, = struct.unpack_from("<I", data, PE_SIGNATURE_OFFSET_AT)
    return struct.unpack_from("<I", data, pe + PE_SECTION_ALIGNMENT_AT)[0]


def reads_exactly(lines):
    """The loader reported exactly these Reads of the stub, in this order."""
    def check(result, paths, k):
        seen = [line for line in result.lines() if line.startswith("KE: read ")]
        return [] if seen == list(lines) else [f"the stub's Reads {seen}, expected {list(lines)}"]
    return check


def part_where_the_firmware_loaded_it(result, paths, k):
    """The part's old place (preferred_load_address after the move) is where the firmware loaded it: the
    file offset of the part into an image that the firmware placed at a multiple of the header's
    SectionAlignment (its ImageBase is 0: any place will do). Which multiple the firmware takes is its
    own choice at run time."""
    found = [m for m in map(KERNEL_PART.fullmatch, result.lines()) if m]
    if not found:
        return []  # the line's own expectation reports it missing
    preferred = int(found[0].group(1), 16)
    alignment = section_alignment(paths["image"])
    base = preferred - k.KORVU_PROTECTED_PART_FILE_OFFSET
    if base < 0 or base % alignment:
        return [f"the part was loaded at {preferred:#x}: not the part's file offset "
                f"{k.KORVU_PROTECTED_PART_FILE_OFFSET:#x} into an image at a multiple of its section alignment "
                f"{alignment:#x}"]
    return []


def make_cases(c):
    """The cases, made with the Case, Initrd and helpers of the cases module c."""

    def pe_boot(name, efi_boot, cmdline, expect_any=(), **fields):
        """The stub builds the block, the extractor boots the test kernel, which passes."""
        extractor = c.EXTRACTOR_LINES if cmdline and c.EARLY_SERIAL in cmdline else ()
        fields.setdefault("expect", extractor + ("KT: PASS",))
        return c.Case(name=name, road="ovmf64", efi_boot=efi_boot, payload="image", cmdline=cmdline,
                      expect_any=c.KERNEL_BASICS + PE_BASICS + tuple(expect_any), timeout=PE_TIMEOUT, **fields)

    # What the full boots check: the memory ranges, the GOP framebuffer, the initrd, and the part that the
    # firmware loaded at its image base + the part's file offset, moved by efi_main, with the kernel at the
    # output address of its new place.
    checks = ("kt.firmware=EL64 kt.ranges=list kt.framebuffer=1280x800 kt.part=moved "
              "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}")
    reports = ('KT: firmware "EL64" ok', "re:KT: ranges [1-9][0-9]* overflow 0 ok", "re:KT: framebuffer 1280x800 .* ok",
               "re:KT: part 0x[0-9a-f]{8} preferred 0x[0-9a-f]{8} moved ok",
               "KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok")
    full = dict(expect_any=reports, checks=(part_where_the_firmware_loaded_it,))

    def started_by_loader(name, switches, reads):
        """Our loader starts the image as an EFI application (start=pe) with a 2.5 MiB initrd on its
        volume: the stub's Reads of it are exactly reads ((asked, got) each, in order), the kernel gets
        the initrd whole. The kernel sees the command line with the initrd= the loader added."""
        cmdline = (f"{switches}{c.EARLY_SERIAL} kt.firmware=EL64 kt.part=moved "
                   "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}")
        lines = tuple(READ_LINE.format(asked=asked, got=got) for asked, got in reads)
        return c.Case(name=name, road="ovmf64", efi_boot="loader", loader="start=pe", payload="image",
                      cmdline=cmdline, initrd=c.Initrd(size=5 * MIB // 2, seed=25), echo=False,
                      expect=lines + c.EXTRACTOR_LINES + ("KT: PASS",),
                      expect_any=c.KERNEL_BASICS + PE_BASICS + (
                          'KT: firmware "EL64" ok', "re:KT: part 0x[0-9a-f]{8} preferred 0x[0-9a-f]{8} moved ok",
                          "KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok",
                          'KT: cmdline "' + cmdline + ' initrd=\\\\initrd.bin"'),
                      checks=(reads_exactly(lines),), timeout=PE_TIMEOUT)
    return [
        # The firmware's boot manager starts the image from the removable-media path with no load options:
        # an empty command line, no initrd.
        pe_boot("pe64_firmware_boots_bootx64", "disk", "", expect_any=("KT: initrd 0x00000000 size 0",)),
        # The UEFI shell runs the image with options: two "initrd=" files beside it (one named with '/',
        # one with a leading '\'), joined in the order named; the extractor's serial console.
        pe_boot("pe64_shell_runs_the_image_with_options", "shell",
                f"initrd=\\first.img initrd=/boot/second.img {c.EARLY_SERIAL} {checks}",
                volume=((c.Initrd(size=3001, seed=21), "first.img"), (c.Initrd(size=70003, seed=22), "boot/second.img")),
                **full),
        # QEMU's -kernel road: OVMF names the initrd on the command line, the stub reads it from OVMF's
        # file system in pieces of 1 MiB.
        pe_boot("pe64_qemu_kernel_with_initrd", "kernel", f"{c.EARLY_SERIAL} {checks}",
                initrd=c.Initrd(size=70000, seed=23), **full),
        # The same with "efi=nochunk": a 2.5 MiB initrd, whole (its Reads are counted in the next cases).
        pe_boot("pe64_qemu_kernel_nochunk", "kernel", f"efi=nochunk {c.EARLY_SERIAL} {checks}",
                initrd=c.Initrd(size=0x280000, seed=24), **full),
        # The stub's Reads of a 2.5 MiB initrd, as the firmware serves them: three of at most 1 MiB, or
        # one for all of it with "efi=nochunk".
        started_by_loader("pe64_loader_starts_the_image_reads_in_pieces", "",
                          ((MIB, MIB), (MIB, MIB), (MIB // 2, MIB // 2))),
        started_by_loader("pe64_loader_starts_the_image_nochunk_reads_once", "efi=nochunk ",
                          ((5 * MIB // 2, 5 * MIB // 2),)),
        # A named file that is not there: the open fails below the ceiling and again without it, the
        # build fails and the stub halts; nothing of the extractor or the kernel runs.
        c.Case(name="pe64_missing_initrd_halts", road="ovmf64", efi_boot="kernel", payload="image",
               cmdline=f"initrd=nosuch.img {c.EARLY_SERIAL}",
               expect=tuple(m.format(name="nosuch.img") for m in MISSING_FILE), expect_any=(),
               forbid=("early console in decompress_kernel", "re:KT: .*", "re:.*efi_main\\(\\) failed.*"),
               echo=False, status=c.QUIT_STATUS, wait_for=MISSING_FILE[1], halted_in=("efi_stub_halt", "run"),
               timeout=PE_TIMEOUT),
    ]


import boot_case  # noqa: E402  (Case and the helpers the cases above are made with)

CASES = make_cases(boot_case)
