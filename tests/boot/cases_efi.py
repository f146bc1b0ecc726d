"""Boot cases of the EFI handover roads, and the test kernel's checks of what those roads add to the block.

A handover case: OVMF x64 (road "ovmf64") or ia32 ("ovmf32") starts the EFI test loader
(tests/boot/efi_loader) from a FAT disk that also holds the case's payload as \\korvu.img. The loader
places the protected-mode part, fills a zeroed block (the header copied from file offset 0x1f1, the
command line, the initrd, protected_entry_address = the part, its own record first in the list) and
calls the 64-bit handover entry (part + firmware_entry_offset + 0x200, RDI/RSI/RDX = image handle, system
table, block) on x64 or the 32-bit one (part + firmware_entry_offset, the three on the stack) on ia32, in
the firmware's own processor state as EFI-aware loaders do (OVMF ia32: paging on, interrupts on) unless
paging=off. efi_handover() declares one:

    efi_handover(NAME, "ovmf64", loader="part=any record=yes", cmdline="... kt.firmware=EL64 ...",
                 initrd=Initrd(size=5000, seed=3), expect=..., expect_any=..., halted_in=..., ...)

loader: the loader's configuration words, KEY=VALUE separated by spaces (efi_loader.cpp describes them):
part=any|preferred|ADDR, preferred=part|ADDR, block=any|ADDR, record=yes|no, hog=none|preferred|all,
fill=BYTE, paging=firmware|off. The harness adds cmdline= from the case's command line (None: no command line) and initrd=
when the case has an Initrd. Every other field is the Case's own. Beyond the case's lines, run_case
checks the loader's report and the kernel's against it (efi_facts.py).

The handover boots run the EFI stub: efi_main completes the block, moves the part, leaves boot
services, and the extractor boots the test kernel, which checks the block (kt.* options) while
efi_facts compares its report with the loader's. A stub that fails prints its messages on the firmware
console (which OVMF copies onto the serial line) and halts in efi_stub_halt.
"""

# Every line the loader prints before it calls a handover entry, in order.
LOADER_START = {
    "ovmf64": "re:KE: korvu efi test loader on x64 firmware, image handle 0x[0-9a-f]+, system table 0x[0-9a-f]+",
    "ovmf32": "re:KE: korvu efi test loader on ia32 firmware, image handle 0x[0-9a-f]+, system table 0x[0-9a-f]+",
}
ENTERING = {
    "ovmf64": "re:KE: entering the 64-bit handover entry at 0x[0-9a-f]+",
    "ovmf32": "re:KE: entering the 32-bit handover entry at 0x[0-9a-f]+ with paging (on|off), interrupts (on|off), "
              "cr0 0x[0-9a-f]{8} cr4 0x[0-9a-f]{8}",
}
ENTRY_SYMBOL = {"ovmf64": "efi_loader_entry_64", "ovmf32": "efi_loader_entry_32"}
FIRMWARE_SIGNATURE = {"ovmf64": "EL64", "ovmf32": "EL32"}
PLACED = ("re:KE: image \\\\korvu.img 0x[0-9a-f]+ bytes, protected-mode part at file offset 0x[0-9a-f]+",
          "re:KE: header version 0x[0-9a-f]{4} preferred 0x[0-9a-f]+ memory_needed 0x[0-9a-f]+ alignment 0x[0-9a-f]+ "
          "entry_offset 0x[0-9a-f]+",
          "re:KE: protected-mode part 0x[0-9a-f]+ bytes at 0x[0-9a-f]+, reserved 0x[0-9a-f]+",
          "re:KE: block 0x[0-9a-f]+ preferred 0x[0-9a-f]+")
LOADER_ERROR = "re:KE: error .*"
# The loader's line with its time-stamp counter, the last before the hand-over.
LOADER_LAST = "KE: tsc "
# OVMF under TCG takes 3-6 s to the loader; the loader's report of ~130 descriptors takes about as long.
EFI_TIMEOUT = 90.0


def make_cases(c):
    """The cases, made with the Case, Initrd and helpers of the cases module c."""

    def efi_handover(name, road, loader="", **fields):
        fields.setdefault("payload", "image")
        fields.setdefault("timeout", EFI_TIMEOUT)
        fields.setdefault("forbid", (LOADER_ERROR,))
        return c.Case(name=name, road=road, efi_boot="loader", loader=loader, **fields)

    def handover_boot(name, road, loader, cmdline, expect_any=(), **fields):
        """The stub completes the block and the extractor boots the test kernel, which passes; the
        extractor's messages come on the serial line when the command line asks for it."""
        extractor = c.EXTRACTOR_LINES if cmdline and c.EARLY_SERIAL in cmdline else ()
        return efi_handover(name, road, loader,
                            expect=(LOADER_START[road],) + PLACED + (ENTERING[road],) + extractor + ("KT: PASS",),
                            expect_any=c.KERNEL_BASICS + tuple(expect_any), cmdline=cmdline, **fields)

    def stub_halt(name, road, loader, messages, **fields):
        """A step of efi_main fails: its messages on the firmware console, then the halt in efi_stub_halt
        of the part where the loader put it; nothing of the extractor or the kernel runs."""
        fields.setdefault("expect_any", ())
        return efi_handover(name, road, loader, cmdline=c.EARLY_SERIAL,
                            expect=(LOADER_START[road],) + PLACED + (ENTERING[road],) + messages,
                            forbid=(LOADER_ERROR, "early console in decompress_kernel", "re:KT: .*"), echo=False,
                            status=c.QUIT_STATUS, wait_for=messages[-1], halted_in=("efi_stub_halt", "run"),
                            **fields)

    facts_initrd = c.Initrd(size=70000, seed=11)
    facts = ("re:KE: cmdline 0x[0-9a-f]+ length [0-9]+", "re:KE: initrd 0x[0-9a-f]+ size 70000 crc32 0x[0-9a-f]{8}",
             "re:KE: record 0x[0-9a-f]+ type 0x[0-9a-f]{8} length [0-9]+ crc32 0x[0-9a-f]{8}",
             "re:KE: gop 0 [0-9]+x[0-9]+ format [0-9] .* console_out [01]",
             "re:KE: memory map [0-9]+ descriptors of [0-9]+ bytes, version 1", "re:KE: map 7 0x[0-9a-f]{16} .*")
    # The command line that the full boots check the block by.
    facts_cmdline = {road: f"{c.EARLY_SERIAL} kt.firmware={FIRMWARE_SIGNATURE[road]} kt.ranges=list "
                           "kt.loader_record=first kt.framebuffer=1280x800 kt.part=moved "
                           "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}"
                     for road in ENTRY_SYMBOL}
    # What the test kernel reports when the block is as the stub completes it.
    block_checks = {road: (f'KT: firmware "{FIRMWARE_SIGNATURE[road]}" ok', "re:KT: framebuffer 1280x800 .* ok",
                           "re:KT: ranges [1-9][0-9]* overflow 0 ok", "re:KT: loader_record 0x[0-9a-f]+ .* ok",
                           "re:KT: part 0x[0-9a-f]+ preferred 0x[0-9a-f]+ moved ok",
                           "KT: initrd_size 70000 ok", "re:KT: initrd_crc32 0x[0-9a-f]{8} ok",
                           "re:KT: record [12] 0x[0-9a-f]+ type 0x00000003 length [0-9]+")
                    for road in ENTRY_SYMBOL}
    no_memory = ("EFI stub: ERROR: Failed to allocate usable memory for kernel.", "efi_relocate_kernel() failed!",
                 "efi_main() failed!")
    cases = []
    for road in ("ovmf64", "ovmf32"):
        bits = road[-2:]
        cases += [
            # The bare hand-over: the part anywhere, no command line, initrd or record.
            handover_boot(f"efi{bits}_handover_boot", road, "part=any record=no", cmdline=None),
            # Everything the loader puts in the block, and what the stub adds: the firmware signature, the
            # memory ranges (against the loader's map), the GOP framebuffer, the option ROM records behind
            # the loader's record, the move of the part and the kernel at its output address.
            handover_boot(f"efi{bits}_handover_block", road, "part=any block=0x90000 record=yes fill=0xa5",
                          expect_any=facts + block_checks[road], cmdline=facts_cmdline[road], initrd=facts_initrd),
            # The loader takes the preferred address (16 MiB, never free under OVMF) and every range the
            # part could move to (efi_facts checks that none is left in the map): the move fails.
            stub_halt(f"efi{bits}_stub_no_memory_for_the_part", road, "part=any hog=all", no_memory,
                      expect_any=("re:KE: hog 0x[0-9a-f]+-0x[0-9a-f]+",)),
        ]
    cases += [
        # The part's place as the header prefers it: the loader passes it on in the block, the stub
        # leaves the part where it is. The place is 2 MiB aligned, so that the output address is the
        # part's own and the kernel stays inside what the loader reserved.
        handover_boot("efi64_handover_part_kept", "ovmf64", "part=0x20000000 preferred=part",
                      cmdline=f"{c.EARLY_SERIAL} kt.part=kept",
                      expect_any=("re:KT: part 0x[0-9a-f]+ preferred 0x[0-9a-f]+ kept ok",)),
        # Under OVMF the part cannot go to its preferred address, 16 MiB: AllocatePages says EFI_NOT_FOUND.
        efi_handover("efi64_loader_refuses_part_at_preferred", "ovmf64", "part=preferred", cmdline=None,
                     expect=(LOADER_START["ovmf64"],) + PLACED[:2]
                     + ("re:KE: error cannot place the part at 0x[0-9a-f]+ status 0x800000000000000e",),
                     expect_any=(), forbid=(), echo=False, status=c.LOADER_ERROR_STATUS),
        # A loader's part above 4 GiB (OVMF x64 with 6 GiB): protected_entry_address holds only the low half
        # of its address, other memory, from which the stub must neither copy nor continue.
        stub_halt("efi64_stub_refuses_part_above_4gib", "ovmf64", "part=0x100203000",
                  ("Image loaded at or above 4 GiB", "efi_main() failed!"), qemu_args=("-m", "6G")),
        efi_handover("efi32_loader_refuses_unknown_option", "ovmf32", "bogus=1", cmdline=None,
                     expect=(LOADER_START["ovmf32"], "KE: error unknown option bogus"), expect_any=(), forbid=(),
                     echo=False, status=c.LOADER_ERROR_STATUS),

        # The test kernel's checks of the EFI roads' block fields, on the roads that exist today.
        c.selftest("elf64_framebuffer_none", cmdline="kt.framebuffer=none",
                   expect_any=c.KERNEL_BASICS + ("KT: framebuffer none ok",)),
        c.negative("elf64_no_framebuffer", "kt.framebuffer=1280x800", "KT: framebuffer none FAIL expected 1280x800"),
        c.negative("elf64_text_screen_not_framebuffer", "kt.framebuffer=none",
                   "KT: framebuffer 0x0 kind 0x00 depth 0 line 0 base 0x00000000 size 0 word32 0 flags 0x00000000 "
                   "red 0@0 green 0@0 blue 0@0 reserved 0@0 FAIL expected none", loader="screen=80x25"),
        c.selftest("elf64_ranges_listed", cmdline="kt.ranges=list",
                   expect_any=c.KERNEL_BASICS + ("re:KT: range 0 0x0000000000000000 0x[0-9a-f]{16} 1",
                                                 "re:KT: ranges [1-9][0-9]* overflow 0 ok")),
        c.negative("elf64_no_loader_record", "kt.loader_record=first", "KT: loader_record none FAIL"),
        c.negative("elf64_malformed_part", "kt.part=gone", 'KT: option "kt.part=gone" FAIL malformed'),
        # The part check: the header names where the part ran and where it prefers to run; the kernel runs
        # at the output address of the former.
        c.image_case("image64_part_moved_1400000", "mode=image64 run=0x1400000", "kt.part=moved kt.output=0x1400000",
                     expect_any=c.KERNEL_BASICS + ("KT: part 0x01400000 preferred 0x01000000 moved ok",)),
        c.image_case("image64_part_kept_check_detected", "mode=image64 run=0x100000", "kt.part=kept",
                     expect=c.EXTRACTOR_LINES + ("KT: FAIL",), forbid=("KT: PASS",), status=c.FAIL_STATUS,
                     expect_any=("KT: part 0x00100000 preferred 0x01000000 moved FAIL expected kept",)),
    ]
    return cases


import boot_case  # noqa: E402  (Case and the helpers the cases above are made with)

CASES = make_cases(boot_case)
