#!/usr/bin/env python3
"""Measures what the direct 64-bit road of the image costs against a bare inflate of its payload, with the
large test kernel (~20 MB) as the payload (a measurement, not a test).

1. Builds korvu_testkernel_large, the test loader and korvu_bench_boot_cost_inflate in the normal build
   directory, configures a second build directory with that kernel as KORVU_KERNEL and lays out its
   korvu.img (the builder's report: move distance and margins).
2. Numerator: boots that image through the test loader's 64-bit mode (mode=image64: long mode, identity
   mapping, the part's entry at offset 0x200) under QEMU with -icount shift=0, where the guest's
   time-stamp counter counts instructions. The loader reports its counter right before the jump to the
   64-bit entry ("KL: tsc"; only that line's own output lies between the reading and the jump), the test
   kernel at its first instruction ("KT: tsc"). The difference is the whole road: move, data-area zeroing,
   inflate, segment copies, messages. A boot with shift=1 must give exactly twice the count, a second one
   with shift=0 the same count.
3. Denominator: callgrind's instruction count of a bare raw inflate of the image's own payload member
   (read from the built korvu.img) by the image's own zlib objects, the ones the part links: Debian's zlib
   source that the build fetched, compiled in the image64 mode of cmake/modes.cmake
   (tests/bench/boot_cost_inflate.cpp). Nothing else is counted there: the segment copies belong to the
   road and count in the numerator only.

usage: boot_cost.py --build-dir DIR [--bench-dir DIR] [--source-dir DIR]
"""
import argparse
import glob
import os
import re
import shutil
import struct
import subprocess
import sys

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "boot"))
import korvu_build  # noqa: E402
import korvu_qemu  # noqa: E402

LOADER = "tests/boot/loader/korvu_boot_loader"
LARGE_KERNEL = "testkernel/korvu_testkernel_large"
INFLATE_PROGRAM = "tests/bench/korvu_bench_boot_cost_inflate"
RUN_ADDRESS = 0x100000
QEMU_MEMORY = "1G"
TARGET_RATIO = 1.02
JOBS = "-j6"


def step(text):
    print(f"== {text}", flush=True)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def build_image(source, build, bench):
    step("building korvu_testkernel_large, the loader and the inflate reference in " + build)
    run(["cmake", "--build", build, JOBS, "--target", "korvu_testkernel_large", "korvu_boot_loader",
         "korvu_bench_boot_cost_inflate"])
    kernel = os.path.join(build, LARGE_KERNEL)
    # The zlib source that the normal build fetched serves the second one too.
    if not os.path.exists(os.path.join(bench, "zlib-source", "zlib", "inflate.c")):
        shutil.copytree(os.path.join(build, "zlib-source"), os.path.join(bench, "zlib-source"), dirs_exist_ok=True)
    step("configuring " + bench + " with KORVU_KERNEL=" + kernel)
    run(["cmake", "-S", source, "-B", bench, "-DKORVU_KERNEL=" + kernel])
    image = os.path.join(bench, "korvu.img")
    if os.path.exists(image):
        os.remove(image)  # so that the builder lays it out again and reports its figures
    step("building korvu.img in " + bench)
    log = run(["cmake", "--build", bench, JOBS, "--target", "korvu_image"])
    report = [line for line in log.splitlines() if line.startswith(("image_move_distance", "memory_needed"))
              or re.match(r".*korvu\.img: \d+ bytes", line)]
    return image, report


def payload_of(image, k):
    """The gzip member: payload_start and payload_bytes of the header, from the part's start."""
    part = (image[k.KORVU_HEADER_SETUP_SECTOR_COUNT] + 1) * k.KORVU_SECTOR_SIZE
    start, length = struct.unpack_from("<II", image, k.KORVU_HEADER_PAYLOAD_START)
    return image[part + start:part + start + length]


def guest_instructions(build, image, shift):
    """Instructions from the loader's jump to the 64-bit entry to the kernel's first, by the guest's TSC."""
    result = korvu_qemu.run(
        "multiboot", loader=os.path.join(build, LOADER), modules=[image],
        append=f"mode=image64 run={RUN_ADDRESS:#x} -- earlyprintk=serial,ttyS0,115200",
        qemu_args=("-m", QEMU_MEMORY, "-icount", f"shift={shift}"), timeout=280.0)
    loader = re.search(r"^KL: tsc (0x[0-9a-f]+)$", result.transcript, re.M)
    kernel = re.search(r"^KT: tsc (0x[0-9a-f]+)$", result.transcript, re.M)
    if result.status != 33 or not loader or not kernel:
        sys.exit(f"the boot with -icount shift={shift} failed (status {result.status}):\n{result.transcript}")
    return int(kernel.group(1), 16) - int(loader.group(1), 16), result.elapsed


def inflate_instructions(build, bench, payload):
    """callgrind's count of the bare raw inflate of payload."""
    payload_file = os.path.join(bench, "boot-cost-payload.gz")
    with open(payload_file, "wb") as f:
        f.write(payload)
    out = os.path.join(bench, "callgrind.boot-cost")
    for old in glob.glob(out + "*"):
        os.remove(old)
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}",
         os.path.join(build, INFLATE_PROGRAM), payload_file])
    counts = {}
    for dump in glob.glob(out + "*"):
        with open(dump) as f:
            text = f.read()
        trigger = re.search(r"^desc: Trigger: Client Request: (.+)$", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if trigger and total:
            counts[trigger.group(1)] = int(total.group(1))
    if "inflate" not in counts:
        sys.exit(f"callgrind's inflate dump not found: {counts}")
    return counts["inflate"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--build-dir", required=True, help="the normal build directory")
    parser.add_argument("--bench-dir", help="the second build directory (default: BUILD-DIR/boot-cost)")
    parser.add_argument("--source-dir", default=os.path.normpath(os.path.join(HERE, "..", "..")))
    a = parser.parse_args(argv)
    build = os.path.abspath(a.build_dir)
    bench = os.path.abspath(a.bench_dir or os.path.join(build, "boot-cost"))
    os.makedirs(bench, exist_ok=True)

    image_path, builder_report = build_image(a.source_dir, build, bench)
    with open(image_path, "rb") as f:
        image = f.read()
    k = korvu_build.load_constants(build)
    payload = payload_of(image, k)
    isize, = struct.unpack_from("<I", payload, len(payload) - 4)
    part_bytes = struct.unpack_from("<I", image, k.KORVU_HEADER_PROTECTED_PART_PARAGRAPHS)[0] * 16

    step("booting by the 64-bit entry with -icount shift=0, shift=1 and shift=0 again")
    guest, seconds = guest_instructions(build, image_path, 0)
    guest_doubled, _ = guest_instructions(build, image_path, 1)
    guest_again, _ = guest_instructions(build, image_path, 0)
    step("counting the bare inflate under callgrind")
    inflate = inflate_instructions(build, bench, payload)

    ratio = guest / inflate
    rows = [
        ("image file", f"{len(image):,} bytes"),
        ("payload (gzip member)", f"{len(payload):,} bytes"),
        ("image overhead (file - payload)", f"{len(image) - len(payload):,} bytes"),
        ("ISIZE (uncompressed kernel)", f"{isize:,} bytes"),
        ("payload / ISIZE", f"{len(payload) / isize:.4f}"),
        ("protected-mode part (moved)", f"{part_bytes:,} bytes"),
        ("guest instructions, 64-bit entry to kernel", f"{guest:,} (QEMU {seconds:.1f} s)"),
        ("  the same with shift=1, shift=0", f"{guest_doubled:,} (2 x {guest_doubled / 2:,.0f}), {guest_again:,}"),
        ("bare inflate, image's zlib (callgrind)", f"{inflate:,}"),
        ("guest - bare inflate", f"{guest - inflate:,} (move, zeroing, segment copies, messages)"),
        ("guest / bare inflate", f"{ratio:.4f} (target <= {TARGET_RATIO})"),
    ]
    print()
    print("builder report:")
    for line in builder_report:
        print("  " + line)
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    if guest_doubled != 2 * guest or guest_again != guest:
        print("error: the guest counts are not exactly proportional to the shift or not repeatable")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
