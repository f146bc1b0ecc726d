#!/usr/bin/env python3
"""The scripts a user runs by hand, as a user meets them: the QEMU harness's command line given too
little, and scripts/boot-image.sh (the boots of boot-demo.sh) with a boot that fails, one that never
ends, no image at all, and the image of the build directory.

A stand-in for QEMU (KORVU_QEMU) makes a boot fail or hang; the real boots run only when the build's
korvu.img carries the bundled test kernel.

usage: scripts_test.py --source-dir DIR --build-dir DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile


def run(command, env=None):
    result = subprocess.run(command, env=dict(os.environ, **(env or {})), capture_output=True, text=True,
                            timeout=240)
    return result.returncode, result.stdout + result.stderr


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    a = parser.parse_args()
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
