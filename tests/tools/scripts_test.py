#!/usr/bin/env python3
"""The scripts a user runs by hand, as a user meets them: the QEMU harness's command line given too
little or a time-out that is no time, its ends (a guest that resets, one that halts, a flood of bytes
with a transcript limit), its FAT volume for an image larger than the smallest volume, and
scripts/boot-image.sh (the boots of boot-demo.sh) with a boot that fails, one that never ends, no image
at all, and the image of the build directory.

A stand-in for QEMU (KORVU_QEMU, tests/tools/qemu_standin.py or a shell script) makes a boot fail, hang
or flood; the resetting and halting guests are boot sectors under the real QEMU; the real boots of the
image run only when the build's korvu.img carries the bundled test kernel.

usage: scripts_test.py --source-dir DIR --build-dir DIR
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # no __pycache__ in the source tree
korvu_qemu = None  # the harness of --source-dir, imported by main

BOOT_SIGNATURE = b"\x55\xaa"
# Real mode: cli; lidt [idt]; int3 with an interrupt table of limit 0: a triple fault.
TRIPLE_FAULT = bytes.fromhex("fa0f011e207ccc ebfe".replace(" ", "")).ljust(0x20, b"\0") + bytes(6)
# Real mode: cli; hlt; jmp back to the hlt.
HALT = bytes.fromhex("faf4ebfd")
LARGE_IMAGE_BYTES = 40 * 1024 * 1024  # more than the smallest FAT volume of the EFI roads holds


def boot_sector(code):
    return code.ljust(510, b"\0") + BOOT_SIGNATURE


def run(command, env=None):
    result = subprocess.run(command, env=dict(os.environ, **(env or {})), capture_output=True, text=True,
                            errors="replace", timeout=240)
    return result.returncode, result.stdout + result.stderr


def check_fat_volume(scratch, large, problems):
    """A FAT volume for a file larger than the smallest volume holds it whole."""
    fat = os.path.join(scratch, "large-fat.img")
    try:
        korvu_qemu._make_fat(fat, [(large, "korvu.img"), (b"cmdline=x\n", "korvu-loader.cfg")])
    except (korvu_qemu.BootError, subprocess.CalledProcessError) as error:
        problems.append(f"FAT volume for a {LARGE_IMAGE_BYTES}-byte file: {error}")
        return
    copy = os.path.join(scratch, "large-copy.img")
    subprocess.run(["mcopy", "-i", fat, "::/korvu.img", copy], check=True, capture_output=True)
    with open(large, "rb") as f, open(copy, "rb") as g:
        if f.read() != g.read():
            problems.append("the FAT volume's korvu.img differs from the file put on it")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    a = parser.parse_args()
    global korvu_qemu
    sys.path.insert(0, os.path.join(a.source_dir, "tests", "boot"))
    import korvu_qemu
    harness = os.path.join(a.source_dir, "tests", "boot", "korvu_qemu.py")
    boot_image = os.path.join(a.source_dir, "scripts", "boot-image.sh")
    problems = []
    # The BIOS road, the direct roads, the PE road, and the two EFI handover roads when the build has the EFI
    # test loaders.
    efi_loaders = [os.path.join(a.build_dir, "tests", "boot", "efi_loader", f"korvu-efi-loader-{arch}.efi")
                   for arch in ("x64", "ia32")]
    boots = 6 if all(map(os.path.exists, efi_loaders)) else 4

    def check(what, status, output, want_status, *texts):
        if status != want_status:
            problems.append(f"{what}: exit status {status}, expected {want_status}")
        if "Traceback" in output:
            problems.append(f"{what}: a Python traceback")
        for text in texts:
            if text not in output:
                problems.append(f"{what}: {text!r} missing")
        if problems and problems[-1].startswith(what):
            problems.append(f"--- output of {what}:\n{output}")

    with tempfile.TemporaryDirectory(prefix="korvu-scripts-") as scratch:
        status, output = run([sys.executable, harness, "multiboot", "--module", "korvu.img"])
        check("harness without --loader", status, output, 2, "the multiboot road needs --loader")
        status, output = run([sys.executable, harness, "bios-disk", "--image", os.path.join(scratch, "none.img")])
        check("harness with a missing image", status, output, 2, "korvu_qemu.py: error:", "none.img")
        for timeout in ("abc", "0", "-5"):
            status, output = run([sys.executable, harness, "bios-disk", "--image", "x.img", "--timeout", timeout])
            check(f"harness with --timeout {timeout}", status, output, 2, "argument --timeout: not a")

        # Boot sectors under the real QEMU: a reset has its own status and words; a halt is seen.
        for name, code, options, want_status, texts in (
                ("reset", TRIPLE_FAULT, [], korvu_qemu.RESET_STATUS,
                 ("--- end: reset: the guest reset the machine", "--- status: reset")),
                ("halt", HALT, ["--halt"], 0, ("--- halted for good", "--- end: halt: the processor halted"))):
            sector = os.path.join(scratch, f"{name}.img")
            with open(sector, "wb") as f:
                f.write(boot_sector(code))
            status, output = run([sys.executable, harness, "bios-disk", "--image", sector, "--timeout", "30", *options])
            check(f"harness, a guest that ends in a {name}", status, output, want_status, *texts)

        standin = os.path.join(HERE, "qemu_standin.py")
        flood = json.dumps([["serial", "Booting the kernel.\r\n"], ["flood", 5_000_000], ["exit", 65]])
        status, output = run([sys.executable, harness, "bios", "--image", "x.img", "--transcript-limit", "4096"],
                             {"KORVU_QEMU": standin, "KORVU_STANDIN": flood})
        check("harness, a flood with a transcript limit", status, output, 65, "Booting the kernel.",
              "bytes of the serial line left out here: the guest wrote 5000021 bytes",
              "--- end: port: the guest wrote 0x20 to port 0xf4 (status 65)")
        if len(output) > 4 * 4096 + 2048:
            problems.append(f"harness, a flood with a transcript limit: {len(output)} bytes of output")

        large = os.path.join(scratch, "large.img")
        with open(large, "wb") as f:
            f.write(os.urandom(LARGE_IMAGE_BYTES))
        check_fat_volume(scratch, large, problems)
        status, output = run([sys.executable, harness, "ovmf64", "--efi-loader", large, "--image", large],
                             {"KORVU_QEMU": standin, "KORVU_STANDIN": json.dumps([["exit", 33]])})
        check("harness, the EFI test loader's volume with a large image", status, output, 33,
              "--- end: port: the guest wrote 0x10")

        status, output = run([boot_image, scratch])
        check("boot-image.sh without an image", status, output, 1, "korvu.img is missing")

        failing = os.path.join(scratch, "qemu-fails")
        hanging = os.path.join(scratch, "qemu-hangs")
        with open(failing, "w") as f:
            f.write("#!/bin/sh\necho 'qemu stand-in: cannot start' >&2\nexit 1\n")
        with open(hanging, "w") as f:
            f.write("#!/bin/sh\nexec sleep 600\n")
        for script in (failing, hanging):
            os.chmod(script, 0o755)
        status, output = run([boot_image, a.build_dir], {"KORVU_QEMU": failing})
        check("boot-image.sh, QEMU failing", status, output, 1, "at most 60 s", "=== FAILED",
              f"{boots} of {boots} boots failed")
        status, output = run([boot_image, a.build_dir], {"KORVU_QEMU": hanging, "KORVU_DEMO_TIMEOUT": "1"})
        check("boot-image.sh, QEMU never ending", status, output, 1, "at most 1 s", "--- status: time-out",
              f"{boots} of {boots} boots failed")

    status, output = run([boot_image, a.build_dir])
    if "carries the bundled test kernel" in output:
        check("boot-image.sh", status, output, 0, "=== passed: the test kernel reported KT: PASS",
              f"all {boots} boots passed")
    else:
        print("the build's korvu.img carries another kernel: its boots are not judged here")

    if problems:
        print("\n".join(problems))
        return 1
    print("pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
