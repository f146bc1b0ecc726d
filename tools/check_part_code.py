#!/usr/bin/env python3
"""Checks the linked protected-mode part: no SSE/MMX registers and no %fs/%gs memory accesses in its
code (except the 64-bit firmware calling routine, which keeps xmm0-xmm5 for its caller), and no absolute
relocation outside the entry code and the tables of link-time offsets.

Usage: check_part_code.py PART_ELF   (linked with --emit-relocs)
"""
import re
import subprocess
import sys

FORBIDDEN = re.compile(r"%[xyz]mm\d|%mm\d|%[fg]s:")
ABSOLUTE = {"R_X86_64_64", "R_X86_64_32", "R_X86_64_32S", "R_X86_64_16", "R_X86_64_8"}
# Sections whose absolute relocations are link-time offsets used on purpose.
ABSOLUTE_ALLOWED_SECTIONS = {".rela.head"}
# Data symbols that hold link-time offsets and are rebased or added to at run time (their whole size):
# the extractor's table, and the EFI service records whose calling-routine offsets the entries make absolute.
ABSOLUTE_ALLOWED_DATA = ("global_address_table", "efi_service_records")
# Functions that may name SSE registers: the 64-bit firmware call saves and restores xmm0-xmm5.
SSE_ALLOWED_FUNCTIONS = {"efi_call_native64"}


def run(*args):
    return subprocess.run(args, check=True, capture_output=True, text=True).stdout


def symbols(elf):
    """Name -> (address, size) of the symbols that have a size."""
    table = {}
    for line in run("nm", "-S", elf).splitlines():
        parts = line.split()
        if len(parts) == 4:
            table[parts[3]] = (int(parts[0], 16), int(parts[1], 16))
    return table


def main():
    elf = sys.argv[1]
    problems = []

    code = run("objdump", "-d", "--no-show-raw-insn", "-j", ".head", "-j", ".text", elf)
    code += run("objdump", "-d", "--no-show-raw-insn", "-m", "i386", "-j", ".cpu32", elf)
    function = "?"
    for line in code.splitlines():
        m = re.match(r"^[0-9a-f]+ <(.+)>:", line)
        if m:
            function = m.group(1)
        elif FORBIDDEN.search(line) and not (function in SSE_ALLOWED_FUNCTIONS and "%xmm" in line):
            problems.append(f"{function}: {line.strip()}")

    syms = symbols(elf)
    allowed_ranges = [(syms[name][0], sum(syms[name])) for name in ABSOLUTE_ALLOWED_DATA if name in syms]
    section = None
    for line in run("readelf", "-rW", elf).splitlines():
        m = re.match(r"^Relocation section '([^']+)'", line)
        if m:
            section = m.group(1)
            continue
        fields = line.split()
        if len(fields) < 3 or not re.fullmatch(r"[0-9a-f]+", fields[0]) or fields[2] not in ABSOLUTE:
            continue
        if section in ABSOLUTE_ALLOWED_SECTIONS or section.startswith(".rela.debug") or section == ".rela.comment":
            continue
        offset = int(fields[0], 16)
        if any(lo <= offset < hi for lo, hi in allowed_ranges):
            continue
        problems.append(f"absolute relocation {fields[2]} in {section} at 0x{offset:x}: {' '.join(fields[4:])}")

    if problems:
        print(f"{elf}: code that cannot run in the extractor:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
