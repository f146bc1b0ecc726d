#!/usr/bin/env python3
"""The README's commands that put korvu.img on an EFI system partition, run as written and booted.

The section "Putting the image on real media" of README.md holds the command blocks: the one that copies
the image to \\EFI\\BOOT\\BOOTX64.EFI (the removable-media path: no options) and the one that writes
\\startup.nsh for the UEFI shell (options and an initrd file). Each runs with sh in a scratch directory
that holds build/korvu.img (the image under test, which carries the test kernel) and initrd.img; the
options line gets the test kernel's checks of that initrd added. OVMF x64 then boots the volume made,
and the test kernel, which ends QEMU with status 33 when every check holds, reports what it received.
Blocks that use sudo (an installed system's partition) are not run.
"""
import argparse
import os
import random
import re
import shutil
import subprocess
import sys
import zlib

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "boot"))
import korvu_qemu  # noqa: E402  (the QEMU and OVMF the boot tests use)

SECTION = "## Putting the image on real media"
PASS_STATUS = 33  # the test kernel's KT: PASS
INITRD_SIZE = 70001
BOOT_LIMIT = 90  # seconds; the boot itself takes 5-15 s under TCG


class Failure(Exception):
    pass


def command_blocks(readme):
    """The indented code blocks of the section, each a list of lines."""
    with open(readme) as f:
        text = f.read()
    start = text.find("\n" + SECTION + "\n")
    if start < 0:
        raise Failure(f"{readme}: no section {SECTION!r}")
    end = text.find("\n## ", start + 1)
    section = text[start:end if end >= 0 else len(text)].split("\n")
    blocks, current = [], []
    for line in section:
        if line.startswith("    "):
            current.append(line[4:])
        elif current and line.strip() == "":
            continue  # a blank line inside a block
        elif current:
            blocks.append(current)
            current = []
    if current:
        blocks.append(current)
    return [b for b in blocks if not any("sudo " in line for line in b)]


def the_block(blocks, marker):
    found = [b for b in blocks if any(marker in line for line in b)]
    if len(found) != 1:
        raise Failure(f"{len(found)} command blocks of {SECTION!r} hold {marker!r}, not one")
    return found[0]


def with_checks(block, checks):
    """The block with checks added to the kernel command line of its options='...' line."""
    out, changed = [], False
    for line in block:
        m = re.fullmatch(r"options='([^']*)'(.*)", line)
        if m:
            line = f"options='{m.group(1)} {checks}'{m.group(2)}"
            changed = True
        out.append(line)
    if not changed:
        raise Failure("the startup.nsh block sets no options='...'")
    return out


def make_volume(scratch, image, initrd, block):
    """Runs the block in a fresh scratch directory; returns the volume it made."""
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(os.path.join(scratch, "build"))
    os.symlink(os.path.abspath(image), os.path.join(scratch, "build", "korvu.img"))
    with open(os.path.join(scratch, "initrd.img"), "wb") as f:
        f.write(initrd)
    script = "\n".join(block) + "\n"
    result = subprocess.run(["sh", "-e", "-x", "-c", script], cwd=scratch, capture_output=True, text=True)
    if result.returncode != 0:
        raise Failure(f"the README's commands failed (status {result.returncode}):\n{result.stdout}{result.stderr}")
    volume = os.path.join(scratch, "esp.img")
    if not os.path.isfile(volume):
        raise Failure("the README's commands made no esp.img")
    return volume


def boot(scratch, volume):
    """OVMF x64 with the volume as its only disk; returns QEMU's status and the serial transcript."""
    code, variables = korvu_qemu.OVMF64
    private_variables = os.path.join(scratch, "vars.fd")
    shutil.copyfile(variables, private_variables)
    serial = os.path.join(scratch, "serial.txt")
    command = [korvu_qemu.QEMU, "-accel", "tcg", "-display", "none", "-no-reboot", "-m", korvu_qemu.DEFAULT_MEMORY,
               "-machine", "q35", "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
               "-drive", f"if=pflash,format=raw,unit=1,file={private_variables}",
               "-drive", f"format=raw,file={volume}", "-net", "none", "-serial", f"file:{serial}",
               "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    try:
        status = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, timeout=BOOT_LIMIT).returncode
    except subprocess.TimeoutExpired:
        status = None
    with open(serial, "rb") as f:
        transcript = f.read().decode("latin-1").replace("\r", "")
    return status, transcript


def check(name, scratch, image, initrd, block, lines):
    volume = make_volume(scratch, image, initrd, block)
    status, transcript = boot(scratch, volume)
    missing = [line for line in lines if line not in transcript.split("\n")]
    if status != PASS_STATUS or missing:
        shown = "time-out" if status is None else f"status {status}"
        raise Failure(f"{name}: QEMU ended with {shown}; lines missing: {missing}\n{transcript[-4000:]}")


def main():
    parser = argparse.ArgumentParser(
        description="Runs the README's commands that make an EFI system partition for korvu.img and boots "
                    "each volume made on OVMF x64: from the removable-media path, and from the UEFI shell "
                    "with options and an initrd file.")
    parser.add_argument("--readme", required=True, help="README.md of the source tree")
    parser.add_argument("--image", required=True, help="korvu.img carrying the bundled test kernel")
    parser.add_argument("--scratch", required=True, help="a directory the test may remove and fill")
    a = parser.parse_args()
    initrd = random.Random(17).randbytes(INITRD_SIZE)
    crc = f"0x{zlib.crc32(initrd):08x}"
    try:
        blocks = command_blocks(a.readme)
        removable = the_block(blocks, "::/EFI/BOOT/BOOTX64.EFI")
        shell = with_checks(the_block(blocks, "startup.nsh"), f"kt.initrd_size={INITRD_SIZE} kt.initrd_crc32={crc}")
        check("BOOTX64.EFI", os.path.join(a.scratch, "removable"), a.image, initrd, removable,
              ["KT: initrd 0x00000000 size 0", "KT: PASS"])
        check("startup.nsh", os.path.join(a.scratch, "shell"), a.image, initrd, shell,
              ["Booting the kernel.", f"KT: initrd_size {INITRD_SIZE} ok", f"KT: initrd_crc32 {crc} ok", "KT: PASS"])
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    shutil.rmtree(a.scratch, ignore_errors=True)
    print("pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
