#!/usr/bin/env python3
"""Measures what one boot of the image costs, with the large test kernel as its payload (a measurement,
not a test).

1. Builds korvu_testkernel_large and the test loader in the normal build directory, configures a second
   build directory with that kernel as KORVU_KERNEL and lays out its korvu.img (the builder's report:
   move distance and margins).
2. Boots that image by the direct 32-bit road under QEMU with -icount shift=0, where the guest's
   time-stamp counter counts instructions: the loader reports its counter right before it enters the
   image ("KL: tsc"), the test kernel at its first instruction ("KT: tsc"); the difference is the whole
   extractor run (CPU check, page tables, move, inflate, segment copies, messages). A second boot with
   shift=1 must give exactly twice the difference, a third with shift=0 the same one.
3. Counts on the host, with callgrind, the instructions of a bare zlib raw inflate of the same gzip
   member into one buffer and of the segment copies (tests/bench/boot_cost_inflate.cpp), once with the
   system's libz and once with the image's zlib source built with the image's code-generation flags.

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
import korvu_qemu  # noqa: E402

LOADER = "tests/boot/loader/korvu_boot_loader"
LARGE_KERNEL = "testkernel/korvu_testkernel_large"
RUN_ADDRESS = 0x100000
QEMU_MEMORY = "1G"
# The image's inflate: these zlib files, with the code-generation flags of the image64 mode.
ZLIB_FILES = ("inflate.c", "inftrees.c", "inffast.c", "zutil.c", "adler32.c")
IMAGE_CODE_FLAGS = ("-O2", "-fPIE", "-mno-red-zone", "-mno-sse", "-mno-sse2", "-mno-mmx", "-mno-avx",
                    "-mgeneral-regs-only", "-fno-jump-tables", "-fno-tree-loop-distribute-patterns",
                    "-DZ_SOLO", "-DNO_GZIP", "-w")


def step(text):
    print(f"== {text}", flush=True)


def run(command, **kwargs):
    result = subprocess.run(command, capture_output=True, text=True, **kwargs)
    if result.returncode != 0:
        sys.exit(f"failed: {' '.join(command)}\n{result.stdout}{result.stderr}")
    return result.stdout + result.stderr


def build_image(source, build, bench):
    step("building korvu_testkernel_large and the loader in " + build)
    run(["cmake", "--build", build, "-j8", "--target", "korvu_testkernel_large", "korvu_boot_loader"])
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
    log = run(["cmake", "--build", bench, "-j8", "--target", "korvu_image"])
    report = [line for line in log.splitlines() if line.startswith(("image_move_distance", "memory_needed"))
              or re.match(r".*korvu\.img: \d+ bytes", line)]
    return image, report


def payload_of(image):
    part = (image[0x1F1] + 1) * 512
    start, length = struct.unpack_from("<II", image, 0x248)
    return image[part + start:part + start + length], part


def guest_instructions(build, image, shift):
    """Instructions from the loader's hand-over to the kernel's entry, by the guest's TSC."""
    result = korvu_qemu.run(
        "multiboot", loader=os.path.join(build, LOADER), modules=[image],
        append=f"mode=image32 run={RUN_ADDRESS:#x} -- earlyprintk=serial,ttyS0,115200",
        qemu_args=("-m", QEMU_MEMORY, "-icount", f"shift={shift}"), timeout=280.0)
    loader = re.search(r"^KL: tsc (0x[0-9a-f]+)$", result.transcript, re.M)
    kernel = re.search(r"^KT: tsc (0x[0-9a-f]+)$", result.transcript, re.M)
    if result.status != 33 or not loader or not kernel:
        sys.exit(f"the boot with -icount shift={shift} failed (status {result.status}):\n{result.transcript}")
    return int(kernel.group(1), 16) - int(loader.group(1), 16), result.elapsed


def host_program(bench, zlib_source):
    """The host reference linked with the system's libz (zlib_source None) or with zlib_source's files
    built like the image's."""
    program = os.path.join(bench, "boot_cost_inflate" + ("_imageflags" if zlib_source else ""))
    libraries = ["-lz"]
    if zlib_source:
        libraries = []
        for name in ZLIB_FILES:
            obj = os.path.join(bench, "boot-cost-" + name.replace(".c", ".o"))
            run(["cc", "-c", *IMAGE_CODE_FLAGS, "-I", zlib_source, "-o", obj, os.path.join(zlib_source, name)])
            libraries.append(obj)
    run(["c++", "-std=c++20", "-O2", "-o", program, os.path.join(HERE, "boot_cost_inflate.cpp"), *libraries])
    return program


def host_instructions(bench, program, payload):
    """(inflate, segment copies) instructions under callgrind."""
    payload_file = os.path.join(bench, "boot-cost-payload.gz")
    with open(payload_file, "wb") as f:
        f.write(payload)
    out = os.path.join(bench, "callgrind.boot-cost")
    for old in glob.glob(out + "*"):
        os.remove(old)
    run(["valgrind", "--tool=callgrind", "--collect-atstart=no", f"--callgrind-out-file={out}", program,
         payload_file])
    counts = {}
    for dump in glob.glob(out + "*"):
        with open(dump) as f:
            text = f.read()
        trigger = re.search(r"^desc: Trigger: Client Request: (.+)$", text, re.M)
        total = re.search(r"^(?:totals|summary): (\d+)", text, re.M)
        if trigger and total:
            counts[trigger.group(1)] = int(total.group(1))
    if set(counts) != {"inflate", "segment copies"}:
        sys.exit(f"callgrind dumps not found: {counts}")
    return counts["inflate"], counts["segment copies"]


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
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
    payload, part_offset = payload_of(image)
    isize, = struct.unpack_from("<I", payload, len(payload) - 4)
    part_bytes = struct.unpack_from("<I", image, 0x1F4)[0] * 16

    step("booting with -icount shift=0, shift=1 and shift=0 again")
    guest, seconds = guest_instructions(build, image_path, 0)
    guest_doubled, _ = guest_instructions(build, image_path, 1)
    guest_again, _ = guest_instructions(build, image_path, 0)
    step("counting host instructions under callgrind")
    inflate, copies = host_instructions(bench, host_program(bench, None), payload)
    zlib_source = os.path.join(bench, "zlib-source", "zlib")
    alike, _ = host_instructions(bench, host_program(bench, zlib_source), payload)

    host = inflate + copies
    rows = [
        ("image file", f"{len(image):,} bytes"),
        ("payload (gzip member)", f"{len(payload):,} bytes"),
        ("image overhead (file - payload)", f"{len(image) - len(payload):,} bytes"),
        ("ISIZE (uncompressed kernel)", f"{isize:,} bytes"),
        ("payload / ISIZE", f"{len(payload) / isize:.4f}"),
        ("protected-mode part (moved)", f"{part_bytes:,} bytes, {part_bytes // 8:,} rep movsq steps"),
        ("guest instructions, extractor run", f"{guest:,} (QEMU {seconds:.1f} s)"),
        ("  the same with shift=1, shift=0", f"{guest_doubled:,} (2 x {guest_doubled / 2:,.0f}), {guest_again:,}"),
        ("host inflate, system libz", f"{inflate:,}"),
        ("host segment copies (memmove)", f"{copies:,}"),
        ("host inflate + copies", f"{host:,}"),
        ("guest / host", f"{guest / host:.3f}"),
        ("host inflate, image's zlib and flags", f"{alike:,}"),
        ("guest - that inflate", f"{guest - alike:,} (move, segment copies, set-up, messages)"),
    ]
    print()
    print("builder report:")
    for line in builder_report:
        print("  " + line)
    width = max(len(label) for label, _ in rows)
    for label, value in rows:
        print(f"{label:<{width}}  {value}")
    if guest_doubled != 2 * guest or guest_again != guest:
        print("note: the guest counts are not exactly proportional to the shift or not repeatable")
    return 0


if __name__ == "__main__":
    sys.exit(main())
