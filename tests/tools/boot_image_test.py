#!/usr/bin/env python3
"""scripts/boot-image.sh's verdicts, without a boot: a stand-in QEMU (qemu_standin.py through KORVU_QEMU)
plays what a guest does after the extractor's "Booting the kernel." (a reset, a halt, no end, a flood of
bytes, an end through port 0xf4, a power-off, the kernel's success text) in a build directory made for it:
the build's korvu.img with its own test kernel named as KORVU_KERNEL, so that the image carries "your
kernel". Also the arguments and settings the script refuses up front, the images it must not boot (the
kernel file changed since, KORVU_KERNEL naming a directory after a failed configure) and a harness error,
which is no boot failure.

usage: boot_image_test.py --source-dir DIR --build-dir DIR
"""
import argparse
import concurrent.futures
import dataclasses
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BOOTED = ["serial", "early console in decompress_kernel\r\n\r\nDecompressing Korvu... Parsing ELF... done.\r\n"
                    "Booting the kernel.\r\n"]
HALTED_IN_EXTRACTOR = ["serial", "early console in decompress_kernel\r\n\r\nDecompressing Korvu... \r\n\r\n"
                                 "Kernel is not a valid ELF file\r\n\r\n -- System halted"]
SUCCESS = "KS: data checked"
FLOOD_BYTES = 8_000_000
# What boot-image.sh may print for a boot: a transcript of at most 32 KiB of serial bytes, each shown as at
# most 4 characters (\xNN), and its own lines.
OUTPUT_LIMIT = 4 * 32 * 1024 + 4096
BOOTS = 4  # a build without the EFI test loaders: BIOS, the two direct roads, PE


@dataclasses.dataclass
class Case:
    name: str
    steps: list = None  # the stand-in's script; None: no boot may start
    args: tuple = ()
    env: dict = dataclasses.field(default_factory=dict)
    status: int = 1
    texts: tuple = ()  # each must appear
    forbid: tuple = ()  # none may appear
    seconds: float = 0  # at most this long, when not 0
    build: str = "own"  # own: korvu.img carries "your kernel"; test: the bundled test kernel; efi: own, with
    #                     the EFI test loaders (six boots); changed, directory: see make_build
    failing_mcopy: bool = False  # an mcopy that fails first on PATH


def failed(why):
    return (f"=== FAILED: {why}", f"{BOOTS} of {BOOTS} boots failed")


CASES = [
    Case("reset after the hand-over", [BOOTED, ["reset"]],
         texts=failed("after the hand-over, the machine reset (a triple fault or a reset request)"),
         forbid=("passed",)),
    Case("halt after the hand-over", [BOOTED, ["halt"]], env={"KORVU_DEMO_TIMEOUT": "40"},
         texts=failed("after the hand-over, the processor halted for good (HLT with interrupts off)"),
         forbid=("passed",), seconds=30),
    Case("no end after the hand-over", [BOOTED, ["run"]], env={"KORVU_DEMO_TIMEOUT": "1"},
         texts=failed("after the hand-over, nothing ended QEMU within 1 s"), forbid=("passed",)),
    Case("a flood of bytes, then an end", [BOOTED, ["flood", FLOOD_BYTES], ["exit", 65]], status=0,
         texts=("=== passed: after the hand-over, the kernel ended QEMU with status 65 (it wrote 0x20 to port 0xf4)",
                f"bytes of the serial line left out here: the guest wrote {FLOOD_BYTES + len(BOOTED[1])} bytes",
                f"all {BOOTS} boots passed")),
    Case("an end through port 0xf4, no success named", [BOOTED, ["exit", 67]], status=0,
         texts=("=== passed: after the hand-over, the kernel ended QEMU with status 67", "name its success")),
    Case("a power-off, no success named", [BOOTED, ["power-off"]], status=0,
         texts=("=== passed: after the hand-over, the machine was powered off",)),
    Case("another status than the success status", [BOOTED, ["exit", 67]], args=("--success-status", "65"),
         texts=failed("your kernel did not end QEMU with status 65; after the hand-over, the kernel ended QEMU with "
                      "status 67 (it wrote 0x21 to port 0xf4)")),
    Case("the success status", [BOOTED, ["exit", 65]], env={"KORVU_SUCCESS_STATUS": "65"}, status=0,
         texts=("ends QEMU with status 65.", "=== passed: after the hand-over, the kernel ended QEMU with status 65",
                f"all {BOOTS} boots passed")),
    Case("the success text, the kernel running on", [BOOTED, ["serial", SUCCESS + "\r\n"], ["run"]],
         args=("--success-text", SUCCESS), env={"KORVU_DEMO_TIMEOUT": "40"}, status=0,
         texts=(f'=== passed: after the hand-over, your kernel wrote "{SUCCESS}"', f"all {BOOTS} boots passed"),
         seconds=30),
    Case("the success text after a flood", [BOOTED, ["flood", 3_000_000], ["serial", SUCCESS], ["run"]],
         env={"KORVU_SUCCESS_TEXT": SUCCESS, "KORVU_DEMO_TIMEOUT": "40"}, status=0,
         texts=(f'=== passed: after the hand-over, your kernel wrote "{SUCCESS}"',), seconds=30),
    Case("a halt before the success text", [BOOTED, ["halt"]], args=("--success-text", SUCCESS),
         texts=failed(f'your kernel did not write "{SUCCESS}"; after the hand-over, the processor halted for good'),
         forbid=("passed",)),
    Case("the extractor halting", [HALTED_IN_EXTRACTOR, ["halt"]], env={"KORVU_DEMO_TIMEOUT": "40"},
         texts=failed('the extractor did not report "Booting the kernel."; the processor halted for good'),
         seconds=30),
    Case("the test kernel resetting", [BOOTED, ["reset"]], build="test",
         texts=("korvu.img carries the bundled test kernel",) + failed("the machine reset (a triple fault or a reset "
                                                                        "request)")),
    Case("the harness failing on the EFI roads", [BOOTED, ["exit", 65]], build="efi", failing_mcopy=True,
         status=2, texts=("=== NOT RUN: the harness could not run this boot", "korvu_qemu.py: error: mcopy",
                          "2 of 6 boots could not be run by the harness"), forbid=("FAILED",)),
    # Refused before any boot.
    Case("a time-out that is no number", env={"KORVU_DEMO_TIMEOUT": "abc"}, status=2,
         texts=("KORVU_DEMO_TIMEOUT is a whole number of seconds above 0, not 'abc'",)),
    Case("a time-out of 0", env={"KORVU_DEMO_TIMEOUT": "0"}, status=2, texts=("not '0'",)),
    Case("a negative time-out", env={"KORVU_DEMO_TIMEOUT": "-5"}, status=2, texts=("not '-5'",)),
    Case("an even success status", args=("--success-status", "64"), status=2, texts=("64 is even",)),
    Case("a success status above 255", env={"KORVU_SUCCESS_STATUS": "300"}, status=2, texts=("not '300'",)),
    Case("an empty success text", args=("--success-text", ""), status=2, texts=("--success-text needs a value",)),
    Case("two successes", args=("--success-text", "x", "--success-status", "65"), status=2,
         texts=("name one success",)),
    Case("an unknown option", args=("--no-such-option",), status=2, texts=("unknown option --no-such-option",)),
    Case("two build directories", args=("/tmp",), status=2, texts=("one build directory only",)),
    Case("a kernel file changed since the build", build="changed",
         texts=("korvu.img does not carry your kernel", "korvu.img is not booted")),
    Case("KORVU_KERNEL naming a directory", build="directory",
         texts=("a directory, not a kernel file (the last configure failed)", "korvu.img is not booted")),
]


def make_build(scratch, source_build, kind):
    """A build directory for boot-image.sh: the build's korvu.img and constants, a test loader (never run:
    QEMU is the stand-in) and the cache's KORVU_KERNEL."""
    build = os.path.join(scratch, kind)
    os.makedirs(os.path.join(build, "generated"))
    os.makedirs(os.path.join(build, "tests", "boot", "loader"))
    shutil.copy(os.path.join(source_build, "korvu.img"), build)
    shutil.copy(os.path.join(source_build, "generated", "korvu_constants.py"), os.path.join(build, "generated"))
    open(os.path.join(build, "tests", "boot", "loader", "korvu_boot_loader"), "wb").close()
    test_kernel = os.path.join(source_build, "testkernel", "korvu_testkernel")
    kernel = os.path.join(build, "kernel.elf")
    if kind == "test":
        os.makedirs(os.path.join(build, "testkernel"))
        shutil.copy(test_kernel, os.path.join(build, "testkernel"))
        kernel = ""
    elif kind == "directory":
        kernel = os.path.join(build, "adir.elf")
        os.makedirs(kernel)
    else:
        shutil.copy(test_kernel, kernel)  # the kernel the image carries, as "your kernel"
    if kind == "changed":
        with open(kernel, "ab") as f:
            f.write(b"\0")
    if kind == "efi":
        os.makedirs(os.path.join(build, "tests", "boot", "efi_loader"))
        for arch in ("x64", "ia32"):
            open(os.path.join(build, "tests", "boot", "efi_loader", f"korvu-efi-loader-{arch}.efi"), "wb").close()
    with open(os.path.join(build, "CMakeCache.txt"), "w") as f:
        f.write(f"KORVU_KERNEL:FILEPATH={kernel}\n")
    return build


def run_case(case, boot_image, builds, tools):
    env = {name: value for name, value in os.environ.items() if not name.startswith("KORVU_")}
    env.update(KORVU_QEMU=os.path.join(HERE, "qemu_standin.py"), KORVU_STANDIN=json.dumps(case.steps or []))
    if case.failing_mcopy:
        env["PATH"] = tools + os.pathsep + env["PATH"]
    env.update(case.env)
    build = builds[case.build]
    start = time.monotonic()
    try:
        result = subprocess.run([boot_image, *case.args, build], env=env, capture_output=True, timeout=200)
    except subprocess.TimeoutExpired:
        return [f"{case.name}: boot-image.sh still ran after 200 s"]
    elapsed = time.monotonic() - start
    output = (result.stdout + result.stderr).decode("utf-8", "replace")
    problems = []
    if result.returncode != case.status:
        problems.append(f"exit status {result.returncode}, expected {case.status}")
    for text in case.texts:
        if text not in output:
            problems.append(f"{text!r} missing")
    for text in case.forbid:
        if text in output:
            problems.append(f"{text!r} present")
    if "Traceback" in output:
        problems.append("a Python traceback")
    if case.steps is None and "===" in output:
        problems.append("a boot started")
    if case.seconds and elapsed > case.seconds:
        problems.append(f"took {elapsed:.0f} s, more than {case.seconds:.0f} s")
    if len(output) > OUTPUT_LIMIT * (6 if case.build == "efi" else BOOTS):
        problems.append(f"{len(output)} bytes of output")
    if problems:
        shown = output if len(output) < 20000 else output[:10000] + "\n[...]\n" + output[-10000:]
        return [f"{case.name}: {p}" for p in problems] + [f"--- output of {case.name}:\n{shown}"]
    return []


def main():
    parser = argparse.ArgumentParser(description="Tests the verdicts of scripts/boot-image.sh with a stand-in QEMU.")
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    a = parser.parse_args()
    boot_image = os.path.join(a.source_dir, "scripts", "boot-image.sh")
    with tempfile.TemporaryDirectory(prefix="korvu-verdicts-") as scratch:
        builds = {kind: make_build(scratch, a.build_dir, kind)
                  for kind in ("own", "test", "efi", "changed", "directory")}
        tools = os.path.join(scratch, "tools")  # an mcopy that fails, as a full or broken volume makes it
        os.makedirs(tools)
        with open(os.path.join(tools, "mcopy"), "w") as f:
            f.write("#!/bin/sh\necho 'mcopy stand-in: Disk full' >&2\nexit 1\n")
        os.chmod(os.path.join(tools, "mcopy"), 0o755)
        with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
            results = list(pool.map(lambda case: run_case(case, boot_image, builds, tools), CASES))
    problems = [line for result in results for line in result]
    if problems:
        print("\n".join(problems))
        return 1
    print(f"pass: {len(CASES)} cases")
    return 0


if __name__ == "__main__":
    sys.exit(main())
