#!/usr/bin/env python3
"""Tests of efi_facts.py, the checks of a handover boot against the EFI test loader's report: each check
passes on a consistent transcript and names the fault in one that is not.

usage: efi_facts_test.py BUILD_DIR [unittest options] (the build's generated constants are used)"""
import dataclasses
import os
import sys
import unittest
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import efi_facts  # noqa: E402

PART, BLOCK, HANDLE, TABLE = 0x3DBB8000, 0x3E4F7000, 0x3E4F6F98, 0x3F5EB018
NEEDED = 0x9A000
# (UEFI type, base, pages) in the firmware's order; not sorted, with a skipped type 15 in a usable run.
MEMORY_MAP = [
    (3, 0x0, 1), (7, 0x1000, 0x9F), (7, 0x100000, 0x706), (10, 0x806000, 2), (4, 0x900000, 0xC00),
    (7, 0x1500000, 0x3A675), (15, 0x3BB75000, 0x20), (2, 0x3BB95000, 0x20), (6, 0x3F4EC000, 0x100),
    (11, 0xFFC00000, 0x400), (1, 0x3BB75000 + 0x40000, 0x10),
]
GOPS = ["KE: gop 0 1280x800 format 1 masks 0x00000000 0x00000000 0x00000000 0x00000000 stride 1280 base "
        "0xc0000000 console_out 0",
        "KE: gop 1 1024x768 format 1 masks 0x00000000 0x00000000 0x00000000 0x00000000 stride 1024 base "
        "0x80000000 console_out 1"]
INITRD = bytes(range(256)) * 20
RECORD = (0x3E4F8F18, 0x4B45, 29, 0x0F5132D0)
CONSTANTS = None  # the build's generated constants, loaded in main


# The 32-bit hand-over in OVMF ia32's own state, and with paging=off.
FIRMWARE_STATE = " with paging on, interrupts on, cr0 0x80010033 cr4 0x00000660"
PAGING_OFF_STATE = " with paging off, interrupts off, cr0 0x00010033 cr4 0x00000660"


def loader_lines(firmware="x64", memory_map=MEMORY_MAP, entry=None, map_count=None, initrd=INITRD,
                 preferred=0x1000000, state=FIRMWARE_STATE):
    bits = 64 if firmware == "x64" else 32
    entry = PART + 0x190 + (0x200 if bits == 64 else 0) if entry is None else entry
    state = state if bits == 32 else ""
    return ([f"KE: korvu efi test loader on {firmware} firmware, image handle {HANDLE:#x}, system table {TABLE:#x}",
             "KE: image \\korvu.img 0x00038a10 bytes, protected-mode part at file offset 0x00003800",
             f"KE: header version 0x020d preferred 0x01000000 memory_needed {NEEDED:#010x} alignment 0x00200000 "
             "entry_offset 0x00000190",
             f"KE: protected-mode part 0x00035210 bytes at {PART:#x}, reserved {NEEDED:#010x}",
             f"KE: block {BLOCK:#x} preferred {preferred:#010x}",
             "KE: cmdline 0x3e4f0000 length 13",
             f"KE: initrd 0x3dc57000 size {len(initrd)} crc32 {zlib.crc32(initrd):#010x}",
             "KE: record {:#x} type {:#010x} length {} crc32 {:#010x}".format(*RECORD)] + GOPS
            + [f"KE: memory map {len(memory_map) if map_count is None else map_count} descriptors of 48 bytes, "
               "version 1"]
            + [f"KE: map {t} {base:#018x} {pages:#018x}" for t, base, pages in memory_map]
            + [f"KE: entering the {bits}-bit handover entry at {entry:#x}{state}", "KE: tsc 0x00000003fe8c405a"])


def converted_and_merged(memory_map):
    """The conversion's output, merging neighbours in map order."""
    out = []
    for kind, base, pages in memory_map:
        if kind not in efi_facts.E820_OF_EFI:
            continue
        entry = [base, pages * 0x1000, efi_facts.E820_OF_EFI[kind]]
        if out and out[-1][2] == entry[2] and out[-1][0] + out[-1][1] == base:
            out[-1][1] += entry[1]
        else:
            out.append(entry)
    return out


def kernel_range_lines(ranges):
    return [f"KT: range {i} {base:#018x} {length:#018x} {kind}" for i, (base, length, kind) in enumerate(ranges)]


@dataclasses.dataclass
class FakeResult:
    registers: dict
    monitor: dict = None
    halted: bool = True


def x64_registers(**changes):
    registers = {"RDI": HANDLE, "RSI": TABLE, "RDX": BLOCK, "RIP": PART + 0x392, "HLT": 1}
    registers.update(changes)
    return registers


def ia32_stack(*words):
    return {efi_facts.STACK_COMMAND: "000000003ef244d8: " + " ".join(f"{w:#010x}" for w in words) + "\r\n"}


class LoaderReport(unittest.TestCase):
    def problems(self, lines, command_line="console=ttyS0", initrd=INITRD, options="part=any"):
        return efi_facts.check_loader_report(efi_facts.loader_facts(lines), command_line, initrd, options, CONSTANTS)

    def test_consistent_report(self):
        self.assertEqual(self.problems(loader_lines()), [])
        self.assertEqual(self.problems(loader_lines("ia32")), [])

    def test_faults_named(self):
        cases = [
            (dict(map_count=12), {}, "announced 12 map descriptors and printed 11"),
            (dict(entry=PART + 0x190), {}, "entered the 64-bit entry at 0x3dbb8190"),
            (dict(firmware="ia32", entry=PART + 0x390), {}, "entered the 32-bit entry at 0x3dbb8390"),
            ({}, dict(command_line="console=ttyS0 x"), "command line"),
            ({}, dict(initrd=INITRD[:-1]), "initrd (size, crc32)"),
            (dict(memory_map=[(7, 0x1000, 0x99), (2, 0x100000, 0x10), (7, 0x1500000, 0x9a)]), dict(options="hog=all"),
             "after hog=all the free range 0x1500000+0x9a000 still holds memory_needed (0x9a000) bytes"),
            ({}, dict(options="block=0x90000"), "put the block at 0x3e4f7000, not at 0x90000"),
            ({}, dict(options="part=preferred"), "put the part at 0x3dbb8000, not at 0x1000000"),
            ({}, dict(options="preferred=part"), "preferred_load_address is 0x1000000, expected 0x3dbb8000"),
        ]
        for line_changes, check_changes, fault in cases:
            with self.subTest(fault=fault):
                problems = self.problems(loader_lines(**line_changes), **check_changes)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(fault, problems[0])

    def test_refused_place_at_the_preferred_address(self):
        lines = loader_lines()[:3]
        for address, problems in ((0x1000000, []), (0x2000000, 1)):
            with self.subTest(address=address):
                refused = lines + [f"KE: error cannot place the part at {address:#010x} status 0x800000000000000e"]
                found = efi_facts.check(refused, None, None, None, None, "part=preferred", CONSTANTS)
                self.assertEqual(len(found), problems or 0, found)

    def test_entry_state_as_the_paging_word_asks(self):
        self.assertEqual(self.problems(loader_lines("ia32", state=PAGING_OFF_STATE), options="paging=off"), [])
        faults = [
            (FIRMWARE_STATE, "paging=off", "paging=off, but the 32-bit entry is called with paging on"),
            (PAGING_OFF_STATE, "part=any", "the firmware's state at the 32-bit entry has paging off"),
            (PAGING_OFF_STATE, "paging=firmware", "the firmware's state at the 32-bit entry has paging off"),
            (FIRMWARE_STATE.replace("0x80010033", "0x00010033"), "part=any", "reports paging on with cr0 0x10033"),
            ("", "part=any", "did not report the processor state"),
        ]
        for state, options, fault in faults:
            with self.subTest(fault=fault, options=options):
                problems = self.problems(loader_lines("ia32", state=state), options=options)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(fault, problems[0])

    def test_preferred_part_and_hog_accepted(self):
        lines = loader_lines(preferred=PART, memory_map=[(7, 0x1000, 0x10), (2, 0x100000, 0x1000)])
        self.assertEqual(self.problems(lines, options="preferred=part hog=all"), [])


class HandoverArguments(unittest.TestCase):
    def test_x64_registers(self):
        facts = efi_facts.loader_facts(loader_lines())
        self.assertEqual(efi_facts.check_handover_arguments(facts, FakeResult(x64_registers()), CONSTANTS), [])
        problems = efi_facts.check_handover_arguments(facts, FakeResult(x64_registers(RDX=BLOCK + 0x1000)), CONSTANTS)
        self.assertEqual(problems, [f"RDX is {BLOCK + 0x1000:#x} at the 64-bit entry, expected {BLOCK:#x}"])

    def test_ia32_stack_and_paging(self):
        stack = ia32_stack(0x407C6E, HANDLE, TABLE, BLOCK)
        for state, cr0, other in ((FIRMWARE_STATE, 0x80010033, 0x10033), (PAGING_OFF_STATE, 0x10033, 0x80010033)):
            with self.subTest(state=state):
                facts = efi_facts.loader_facts(loader_lines("ia32", state=state))
                good = FakeResult({"CR0": cr0}, stack)
                self.assertEqual(efi_facts.check_handover_arguments(facts, good, CONSTANTS), [])
                paging = FakeResult({"CR0": other}, stack)
                self.assertIn("the loader called it with paging",
                              efi_facts.check_handover_arguments(facts, paging, CONSTANTS)[0])
                swapped = FakeResult({"CR0": cr0}, ia32_stack(0x407C6E, TABLE, HANDLE, BLOCK))
                self.assertIn("stack holds", efi_facts.check_handover_arguments(facts, swapped, CONSTANTS)[0])


class PageTables(unittest.TestCase):
    """ia32: CR3's six pages in the loader's reservation for the part while the stub runs, in the kernel's
    own memory at the kernel's entry."""
    OUTPUT = 0x1800000

    def stub_problems(self, cr3, symbol="efi_main", firmware="ia32"):
        lines = loader_lines(firmware)
        return efi_facts.check(lines, symbol, FakeResult({"CR3": cr3}), "console=ttyS0", INITRD, "part=any", CONSTANTS)

    def kernel_problems(self, cr3, ranges=()):
        lines = loader_lines("ia32") + [f"KT: cr3 {cr3:#010x}", f"KT: output {self.OUTPUT:#010x}"]
        lines += kernel_range_lines(ranges)
        return efi_facts.check_kernel_page_tables(efi_facts.loader_facts(lines), lines, CONSTANTS)

    def test_tables_of_the_firmware_calls_in_the_part(self):
        size = CONSTANTS.KORVU_IDENTITY_PAGE_TABLES_SIZE
        for symbol in efi_facts.STUB_SYMBOLS:
            for cr3 in (PART, PART + NEEDED - size):
                with self.subTest(symbol=symbol, cr3=cr3):
                    self.assertEqual(self.stub_problems(cr3, symbol), [])
            for cr3 in (PART - 0x1000, PART + NEEDED - size + 0x1000, 0x1040000):
                with self.subTest(symbol=symbol, cr3=cr3):
                    problems = self.stub_problems(cr3, symbol)
                    self.assertEqual(len(problems), 1, problems)
                    self.assertIn("outside the loader's reservation for the part", problems[0])
        self.assertEqual(self.stub_problems(0x1040000, firmware="x64"), [], "the 64-bit roads keep the caller's")

    def test_tables_at_the_kernel_entry_in_the_kernel_memory(self):
        size = CONSTANTS.KORVU_IDENTITY_PAGE_TABLES_SIZE
        for cr3 in (self.OUTPUT, self.OUTPUT + NEEDED - size):
            with self.subTest(cr3=cr3):
                self.assertEqual(self.kernel_problems(cr3), [])
        # Above the kernel's memory, in loader data that the block gives as usable.
        problems = self.kernel_problems(0x3BBB5000, [(0x3BB95000, 0x40000, 1), (0x1800000, 0x100000, 1)])
        self.assertEqual(len(problems), 1, problems)
        self.assertIn("outside the kernel's memory 0x1800000-0x189a000", problems[0])
        self.assertIn("in the loader's map type 1 0x3bbb5000-0x3bbc5000", problems[0])
        self.assertIn("usable in the block's table 0x3bb95000-0x3bbd5000", problems[0])
        problems = self.kernel_problems(self.OUTPUT + NEEDED - size + 0x1000)
        self.assertEqual(len(problems), 1, problems)


class KernelReport(unittest.TestCase):
    def problems(self, kernel_lines, memory_map=MEMORY_MAP):
        lines = loader_lines(memory_map=memory_map)
        return efi_facts.check_kernel_report(efi_facts.loader_facts(lines), lines + kernel_lines, CONSTANTS)

    def test_converted_map_matches(self):
        self.assertEqual(self.problems(kernel_range_lines(converted_and_merged(MEMORY_MAP))), [])

    def test_split_descriptors_still_match(self):
        # The stub's allocations split conventional memory into loader data: same E820 type.
        split = [(7, 0x1500000, 0x100), (2, 0x1600000, 0x3A575)]
        self.assertEqual(self.problems(kernel_range_lines(converted_and_merged(MEMORY_MAP[:5] + split + MEMORY_MAP[6:]))),
                         [])

    def test_range_faults_named(self):
        good = converted_and_merged(MEMORY_MAP)
        wrong_type = [r if r[0] != 0x806000 else [r[0], r[1], 2] for r in good]
        short = [r if r[0] != 0x3F4EC000 else [r[0], r[1] - 0x1000, r[2]] for r in good]
        missing = [r for r in good if r[0] != 0xFFC00000]
        for ranges, fault in ((wrong_type, "E820 type 2"), (short, "E820 type 2: the block covers"),
                              (missing, "0xffc00000-0x100000000")):
            with self.subTest(fault=fault):
                problems = self.problems(kernel_range_lines(ranges))
                self.assertTrue(problems and any(fault in p for p in problems), problems)

    def test_framebuffer_of_the_console_out_display(self):
        line = (f"KT: framebuffer 1024x768 kind {CONSTANTS.KORVU_DISPLAY_KIND_EFI_FRAMEBUFFER:#04x} depth 32 "
                "line 4096 base 0x80000000 size 3145728 word32 1 flags 0x00000001 red 8@16 green 8@8 blue 8@0 "
                "reserved 8@24 ok")
        self.assertEqual(self.problems([line]), [])
        first_display = line.replace("1024x768", "1280x800").replace("0x80000000", "0xc0000000")
        self.assertIn("is not the loader's GOP 1", self.problems([first_display])[0])

    def test_framebuffer_layouts(self):
        def display(fmt, masks=(0, 0, 0, 0), stride=1024):
            return dict(width=1024, height=768, stride=stride, format=fmt, base=0x80000000,
                        red_mask=masks[0], green_mask=masks[1], blue_mask=masks[2], reserved_mask=masks[3])
        common = (f"framebuffer 1024x768 kind {CONSTANTS.KORVU_DISPLAY_KIND_EFI_FRAMEBUFFER:#04x} "
                  "depth {} line {} base 0x80000000 size {} word32 1 flags 0x00000001 ")
        self.assertEqual(efi_facts.expected_framebuffer(display(0), CONSTANTS),
                         common.format(32, 4096, 768 * 4096) + "red 8@0 green 8@8 blue 8@16 reserved 8@24")
        self.assertEqual(efi_facts.expected_framebuffer(display(2, (0xFF0000, 0xFF00, 0xFF, 0)), CONSTANTS),
                         common.format(24, 3072, 768 * 3072) + "red 8@16 green 8@8 blue 8@0 reserved 0@0")
        self.assertEqual(efi_facts.expected_framebuffer(display(2, (0xF800, 0x7E0, 0x1F, 0x30000)), CONSTANTS),
                         common.format(18, 2304, 768 * 2304) + "red 5@11 green 6@5 blue 5@0 reserved 2@16")
        self.assertEqual(efi_facts.expected_framebuffer(display(3), CONSTANTS),
                         common.format(4, 512, 768 * 512) + "red 0@0 green 0@0 blue 0@0 reserved 0@0")

    def test_record_block_and_part(self):
        record = "KT: loader_record {:#x} type {:#010x} length {} crc32 {:#010x} ok".format(*RECORD)
        self.assertEqual(self.problems([record, f"KT: block {BLOCK:#x}",
                                        f"KT: part 0x01400000 preferred {PART:#010x} moved ok"]), [])
        faults = [
            (record.replace("0x0f5132d0", "0x0f5132d1"), "not the loader's"),
            (f"KT: block {BLOCK + 0x1000:#x}", "the kernel got the block"),
            (f"KT: part 0x01400000 preferred {PART + 0x1000:#010x} moved ok", "the part was at"),
            ("KT: part 0x01400000 preferred 0x01400000 kept ok", "the part was at 0x1400000"),
        ]
        for line, fault in faults:
            with self.subTest(fault=fault):
                problems = self.problems([line])
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(fault, problems[0])


def final_lines(part, descriptors, count=None):
    count = len(descriptors) if count is None else count
    return ([f"KE: final part {part:#010x}", f"KE: final map {count} descriptors"]
            + [f"KE: final {t} {base:#018x} {pages:#018x}" for t, base, pages in descriptors])


class FinalMap(unittest.TestCase):
    """The part as the stub left it and its kernel image (output + memory_needed, NEEDED here) lie in
    EfiLoaderData of the map the stub ended boot services with."""
    def problems(self, part, descriptors, count=None):
        lines = loader_lines() + final_lines(part, descriptors, count)
        return efi_facts.check_final_map(efi_facts.loader_facts(lines), lines, CONSTANTS)

    def test_reservation_up_to_the_kernels_end(self):
        # Unaligned part at 0x1700000: the kernel runs at 0x1800000; the reservation may be split.
        self.assertEqual(self.problems(0x1700000, [(4, 0x900000, 0xC00), (2, 0x1700000, 0x100 + NEEDED // 0x1000),
                                                   (7, 0x1800000 + NEEDED, 0x1000)]), [])
        self.assertEqual(self.problems(0x1700000, [(2, 0x1700000, 0x80), (2, 0x1780000, 0x80 + NEEDED // 0x1000)]), [])
        # A part below 16 MiB: the kernel at 16 MiB.
        self.assertEqual(self.problems(0x900000, [(2, 0x900000, 0x700 + NEEDED // 0x1000)]), [])

    def test_faults_named(self):
        cases = [
            # The reservation of memory_needed at the unaligned part: the kernel's last MiB is free memory.
            ((0x1700000, [(2, 0x1700000, NEEDED // 0x1000), (7, 0x1700000 + NEEDED, 0x1000)]),
             f"{0x1700000 + NEEDED:#x}-{0x1800000 + NEEDED:#x} of the part at 0x1700000 and its kernel image "
             f"(output 0x1800000 to {0x1800000 + NEEDED:#x}) is not EfiLoaderData in the final map (UEFI types "
             "there: 7)"),
            ((0x1800000, [(2, 0x1800000, 0x10), (4, 0x1810000, 0x1000)]), "(UEFI types there: 4)"),
            ((0x1800000, [(2, 0x1801000, NEEDED // 0x1000)]), "0x1800000-0x1801000 of the part"),
            ((0x1800000, [(2, 0x1800000, NEEDED // 0x1000)], 2), "announced 2 final map descriptors and printed 1"),
        ]
        for arguments, fault in cases:
            with self.subTest(fault=fault):
                problems = self.problems(*arguments)
                self.assertEqual(len(problems), 1, problems)
                self.assertIn(fault, problems[0])

    def test_without_final_lines_nothing_is_checked(self):
        self.assertEqual(efi_facts.check_final_map(efi_facts.loader_facts(loader_lines()), loader_lines(), CONSTANTS),
                         [])


class Configuration(unittest.TestCase):
    def test_config_text(self):
        self.assertEqual(efi_facts.loader_config("part=any  hog=all", "console=ttyS0 kt.x=1", True),
                         "part=any\nhog=all\ncmdline=console=ttyS0 kt.x=1\ninitrd=\\initrd.bin\n")
        self.assertEqual(efi_facts.loader_config("", None, False), "")
        self.assertEqual(efi_facts.loader_config("", "", False), "cmdline=\n")
        for options in ("part", "cmdline=x", "initrd=\\a"):
            with self.subTest(options=options), self.assertRaises(ValueError):
                efi_facts.loader_config(options)


if __name__ == "__main__":
    CONSTANTS = efi_facts.load_constants(os.path.join(sys.argv.pop(1), "generated", "korvu_constants.py"))
    unittest.main()
