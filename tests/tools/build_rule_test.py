#!/usr/bin/env python3
"""The build's rules around korvu-mkimage, in a scratch build directory with a kernel of one's own.

The builder removes no file it did not make; the rules that run it remove the outputs they replace
first. So a refused image step (a version text over its slot) leaves no korvu.img, and a refused payload
step (a kernel the builder refuses) leaves neither korvu.img nor the payload; a good build after either
makes both again.

It runs with each generator the machine has, Make and Ninja (Make deletes the changed output of a failed
rule itself, Ninja does not). The scratch directory reuses the zlib source of the main build, so nothing is fetched.
"""
import argparse
import os
import shutil
import subprocess
import sys


class Failure(Exception):
    pass


def run(command, expect=0):
    result = subprocess.run(command, capture_output=True, text=True)
    output = result.stdout + result.stderr
    if expect is not None and result.returncode != expect:
        raise Failure(f"{' '.join(command)}: exit status {result.returncode}, expected {expect}\n{output}")
    return result.returncode, output


def expect(condition, message):
    if not condition:
        raise Failure(message)


def test(a, generator):
    scratch = os.path.join(a.scratch, generator.replace(" ", "-"))
    build = os.path.join(scratch, "build")
    os.makedirs(os.path.join(build, "zlib-source"))
    os.symlink(a.zlib_source, os.path.join(build, "zlib-source", "zlib"))
    sources = os.path.join(a.source_dir, "tests", "tools", "own_kernel")
    kernel = os.path.join(scratch, "kernel.elf")
    run([a.cc, "-c", os.path.join(sources, "kernel.S"), "-o", os.path.join(scratch, "kernel.o")])
    run([a.ld, "-T", os.path.join(sources, "bss_segment.ld"), "-o", kernel, os.path.join(scratch, "kernel.o")])

    image = os.path.join(build, "korvu.img")
    payload = os.path.join(build, "korvu-payload.gz")

    def configure(*options):
        run(["cmake", "-S", a.source_dir, "-B", build, "-G", generator, "-DBUILD_TESTING=OFF",
             f"-DKORVU_KERNEL={kernel}"] + list(options))

    def build_image(expect_status=0):
        return run(["cmake", "--build", build, "-j4", "--target", "korvu_image"], expect=expect_status)

    configure("-DKORVU_VERSION_TEXT=first")
    build_image()
    expect(os.path.isfile(image) and os.path.isfile(payload), "the first build made no korvu.img or payload")

    # The image step refuses: the payload still matches the kernel, the image is gone.
    configure("-DKORVU_VERSION_TEXT=" + "v" * 256)
    status, output = build_image(expect_status=None)
    expect(status != 0 and "the version text (256 bytes) does not fit" in output,
           f"a version text of 256 bytes was not refused:\n{output}")
    expect(not os.path.exists(image), "a refused image step left the earlier korvu.img")
    expect(os.path.isfile(payload), "a refused image step removed the payload, which still matches the kernel")

    configure("-DKORVU_VERSION_TEXT=second")
    build_image()
    expect(os.path.isfile(image), "a good build after a refused one made no korvu.img")

    # The payload step refuses: neither output of the earlier kernel is left.
    with open(kernel, "r+b") as f:
        f.seek(0x18)  # e_entry: no longer the first byte of the segment at 16 MiB
        f.write((0x1000004).to_bytes(8, "little"))
    status, output = build_image(expect_status=None)
    expect(status != 0 and "e_entry 0x1000004 is not the first byte" in output, f"a bad kernel was accepted:\n{output}")
    expect(not os.path.exists(image), "a refused payload step left the earlier korvu.img")
    expect(not os.path.exists(payload), "a refused payload step left the earlier payload")


def main():
    parser = argparse.ArgumentParser(
        description="Checks that the build's rules, not korvu-mkimage, remove the image and the payload that "
                    "a refused step replaces, in a scratch build directory with a kernel of one's own.")
    for option in ("--source-dir", "--scratch", "--zlib-source", "--cc", "--ld"):
        parser.add_argument(option, required=True)
    a = parser.parse_args()
    generators = ["Unix Makefiles"] + (["Ninja"] if shutil.which("ninja") else [])
    shutil.rmtree(a.scratch, ignore_errors=True)
    try:
        for generator in generators:
            try:
                test(a, generator)
            except Failure as failure:
                raise Failure(f"{generator}: {failure}")
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    shutil.rmtree(a.scratch, ignore_errors=True)
    print(f"pass ({', '.join(generators)})")
    return 0


if __name__ == "__main__":
    sys.exit(main())
