#!/usr/bin/env python3
"""Measures what the real-mode setup costs on SeaBIOS (a measurement, not a test): guest instructions from
the setup's entry to the protected-mode part's 32-bit entry, BIOS calls included.

Under QEMU with -icount shift=0 the guest's time-stamp counter counts instructions. Two boots of the
built korvu.img:
1. our BIOS test loader from a disk, entering the setup as QEMU's loader does (setup at 0x10000, SS = DS,
   SP 0xfff0, heap end 0xfe00, A20 open); it reports its counter right before the jump ("KB: tsc"), the
   test kernel at its first instruction ("KT: tsc");
2. the multiboot test loader entering the 32-bit entry directly with a block that describes the same
   80x25 text screen ("KL: tsc" to "KT: tsc"): the extractor's run alone.
The difference is the setup's run. Each boot is made twice to show that the counts repeat.

usage: setup_cost.py --build-dir DIR
"""
import argparse
import os
import re
import sys
import tempfile

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import cases_bios  # noqa: E402
import korvu_build  # noqa: E402
import korvu_qemu  # noqa: E402

COMMAND_LINE = "earlyprintk=serial,ttyS0,115200"
QEMU_ARGS = ("-m", "1G", "-icount", "shift=0")


def counter(transcript, prefix):
    found = re.search(rf"^{prefix}: tsc (0x[0-9a-f]+)$", transcript, re.M)
    return int(found.group(1), 16) if found else None


def through_setup(build, scratch):
    paths = {"image": os.path.join(build, "korvu.img"),
             "bios_loader": os.path.join(build, "tests/boot/bios_loader/korvu_bios_loader.bin")}
    disk = cases_bios.loader_disk("stack=ds:0xfff0 heap_end=0xfe00")(paths, scratch, COMMAND_LINE, None,
                                                                     korvu_build.load_constants(build))
    result = korvu_qemu.run("bios-disk", image=disk, qemu_args=QEMU_ARGS, timeout=120.0)
    start, end = counter(result.transcript, "KB"), counter(result.transcript, "KT")
    if result.status != 33 or start is None or end is None:
        sys.exit(f"the boot through the setup failed (status {result.status}):\n{result.transcript}")
    return end - start


def direct(build):
    result = korvu_qemu.run("multiboot", loader=os.path.join(build, "tests/boot/loader/korvu_boot_loader"),
                            modules=[os.path.join(build, "korvu.img")],
                            append=f"mode=image32 run=0x100000 screen=80x25 -- {COMMAND_LINE}",
                            qemu_args=QEMU_ARGS, timeout=120.0)
    start, end = counter(result.transcript, "KL"), counter(result.transcript, "KT")
    if result.status != 33 or start is None or end is None:
        sys.exit(f"the direct boot failed (status {result.status}):\n{result.transcript}")
    return end - start


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True)
    build = os.path.abspath(parser.parse_args(argv).build_dir)
    with tempfile.TemporaryDirectory(prefix="korvu-setup-cost-") as scratch:
        setup_runs = [through_setup(build, scratch) for _ in range(2)]
    direct_runs = [direct(build) for _ in range(2)]
    rows = [
        ("loader hand-over to kernel, through the setup", ", ".join(f"{n:,}" for n in setup_runs)),
        ("32-bit entry to kernel (extractor only)", ", ".join(f"{n:,}" for n in direct_runs)),
        ("setup entry to 32-bit entry", f"{setup_runs[0] - direct_runs[0]:,} instructions"),
    ]
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
