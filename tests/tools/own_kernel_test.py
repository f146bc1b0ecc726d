#!/usr/bin/env python3
"""The cmake path as a user with a kernel of their own meets it, in a scratch build directory.

build:   a kernel linked by ld (a segment of .bss alone) under a path with ';' and a blank, a version
         text with ';' and quotes, BUILD_TESTING=OFF with GoogleTest and Google Benchmark out of reach:
         configure, the default build (korvu.img and the test loader, nothing of the tests), every road
         of scripts/boot-image.sh booting into that kernel; a reconfigure that refuses a kernel, after
         which boot-image.sh boots nothing; an empty version text; a kernel path that names nothing or a
         directory, refused at configure time; a kernel the builder refuses, which leaves no korvu.img.
skipped: testing on with one's own kernel: the boot cases that need the test kernel are there, reported
         as skipped by ctest and by run_case.py run by hand.

The scratch directory reuses the zlib source of the main build, so nothing is fetched.

usage: own_kernel_test.py build|skipped --source-dir DIR --scratch DIR --zlib-source DIR --cc CC --ld LD
"""
import argparse
import os
import re
import shutil
import subprocess
import sys

VERSION_TEXT = 'my kernel; "1.0" $HOME #1'


class Failure(Exception):
    pass


def run(command, cwd=None, env=None, expect=0):
    result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)
    output = result.stdout + result.stderr
    if expect is not None and result.returncode != expect:
        raise Failure(f"{' '.join(command)}: exit status {result.returncode}, expected {expect}\n{output}")
    return result.returncode, output


def expect(condition, message):
    if not condition:
        raise Failure(message)


def version_text(image):
    with open(image, "rb") as f:
        data = f.read()
    start = int.from_bytes(data[0x20E:0x210], "little") + 0x200
    return data[start:data.index(b"\0", start)].decode()


def cache_value(build, name):
    with open(os.path.join(build, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.rstrip("\n").split("=", 1)[1]
    return None


def scratch_tree(a):
    """A fresh scratch directory with the main build's zlib source and the kernel linked by ld."""
    shutil.rmtree(a.scratch, ignore_errors=True)
    os.makedirs(os.path.join(a.scratch, "build", "zlib-source"))
    os.symlink(a.zlib_source, os.path.join(a.scratch, "build", "zlib-source", "zlib"))
    kernels = os.path.join(a.scratch, "my kernels;v1")
    os.makedirs(kernels)
    sources = os.path.join(a.source_dir, "tests", "tools", "own_kernel")
    run([a.cc, "-c", os.path.join(sources, "kernel.S"), "-o", os.path.join(a.scratch, "kernel.o")])
    link(a, "bss_segment.ld", os.path.join(kernels, "kernel.elf"))
    return os.path.join(a.scratch, "build"), os.path.join("my kernels;v1", "kernel.elf")


def link(a, script, kernel):
    """Links the assembled kernel with one of the scripts of tests/tools/own_kernel."""
    run([a.ld, "-T", os.path.join(a.source_dir, "tests", "tools", "own_kernel", script), "-o", kernel,
         os.path.join(a.scratch, "kernel.o")])


def configure(a, build, *options, expect_status=0):
    return run(["cmake", "-S", a.source_dir, "-B", build] + list(options), cwd=a.scratch, expect=expect_status)


def test_build(a):
    build, kernel = scratch_tree(a)
    absolute_kernel = os.path.join(a.scratch, kernel)

    # A wrong KORVU_KERNEL stops the very first configure, naming the absolute path.
    for wrong, reason in (("no/such/kernel.elf", "does not exist"), ("my kernels;v1", "names a directory")):
        fresh = os.path.join(a.scratch, "refused")
        shutil.rmtree(fresh, ignore_errors=True)
        _, output = configure(a, fresh, f"-DKORVU_KERNEL={wrong}", expect_status=1)
        message = re.sub(r"\s*\n\s*", " ", output)  # cmake wraps its messages at blanks
        expect(reason in message and os.path.join(a.scratch, wrong) in message,
               f"KORVU_KERNEL={wrong}: no clear refusal:\n{output}")

    no_test_tools = ["-DCMAKE_DISABLE_FIND_PACKAGE_GTest=ON", "-DCMAKE_DISABLE_FIND_PACKAGE_benchmark=ON"]
    configure(a, build, "-DBUILD_TESTING=OFF", *no_test_tools, f"-DKORVU_KERNEL={kernel}",
              f"-DKORVU_VERSION_TEXT={VERSION_TEXT}")
    expect(cache_value(build, "KORVU_KERNEL") == absolute_kernel,
           f"KORVU_KERNEL in the cache is {cache_value(build, 'KORVU_KERNEL')!r}, not {absolute_kernel!r}")
    run(["cmake", "--build", build, "-j4"])
    image = os.path.join(build, "korvu.img")
    expect(version_text(image) == VERSION_TEXT, f"version text {version_text(image)!r}")
    expect(os.path.isfile(os.path.join(build, "tests", "boot", "loader", "korvu_boot_loader")),
           "the test loader was not built")
    built = [os.path.relpath(os.path.join(d, f), build) for d, _, files in os.walk(build) for f in files]
    for name in ("korvu_mkimage_tests_host", "libkorvu_extractor_host.a", "libkorvu_mkimage_host_sanitized.a",
                 "korvu_testkernel"):
        expect(not any(os.path.basename(p) == name for p in built), f"{name} was built without BUILD_TESTING")

    # Every road reaches the kernel, which reports where it runs and ends QEMU with status 65; then the
    # same with its data moved up to a 2 MiB boundary, clear of its file bytes, and that status named as
    # the kernel's success.
    env = {name: value for name, value in os.environ.items() if not name.startswith("KORVU_SUCCESS_")}
    env.update(KORVU_DEMO_TIMEOUT="60")
    boot_image = os.path.join(a.source_dir, "scripts", "boot-image.sh")
    for script, success in (("bss_segment.ld", ()), ("aligned_data.ld", ("--success-status", "65"))):
        if script != "bss_segment.ld":
            link(a, script, absolute_kernel)
            run(["cmake", "--build", build, "-j4"])
        _, output = run([boot_image, *success, build], env=env)
        for line in ("KS: own kernel entered at 0x0000000001000000", "KS: own kernel entered at 0x0000000001400000",
                     "KS: data checked", "=== passed: after the hand-over, the kernel ended QEMU with status 65",
                     "all 4 boots passed"):
            expect(line in output, f"{script}: boot-image.sh: {line!r} missing:\n{output}")

    # A configure that refuses the kernel leaves the image of the earlier one: boot-image.sh boots nothing.
    directory = os.path.join(a.scratch, "adir.elf")
    os.makedirs(directory)
    configure(a, build, f"-DKORVU_KERNEL={directory}", expect_status=1)
    status, output = run([boot_image, build], env=env, expect=None)
    expect(status == 1 and f"configured for KORVU_KERNEL={directory}, a directory" in output and "===" not in output,
           f"boot-image.sh after a failed configure: status {status}:\n{output}")
    configure(a, build, f"-DKORVU_KERNEL={kernel}")

    configure(a, build, "-DKORVU_VERSION_TEXT=")
    run(["cmake", "--build", build, "-j4"])
    expect(version_text(image) == "", f"version text {version_text(image)!r}, expected none")

    # A kernel the builder refuses: the build fails and takes the earlier korvu.img with it.
    with open(absolute_kernel, "r+b") as f:
        f.seek(0x18)  # e_entry: no longer the first byte of the segment at 16 MiB
        f.write((0x1000004).to_bytes(8, "little"))
    status, output = run(["cmake", "--build", build, "-j4"], expect=None)
    expect(status != 0 and "e_entry 0x1000004 is not the first byte" in output, f"bad kernel accepted:\n{output}")
    expect(not os.path.exists(image), "korvu.img of the earlier kernel is still there")


def test_skipped(a):
    build, kernel = scratch_tree(a)
    _, output = configure(a, build, f"-DKORVU_KERNEL={kernel}")
    reported = re.search(r"(\d+) boot cases are skipped", output)
    expect(reported, f"configure does not report skipped boot cases:\n{output}")
    # They need nothing built: ctest runs just them, and counts each as skipped.
    status, output = run(["ctest", "--test-dir", build, "-L", "skipped"], expect=None)
    skipped = set(re.findall(r"boot_(\S+) \(Skipped\)", output))
    expect(status == 0 and len(skipped) == int(reported.group(1)),
           f"ctest did not report the {reported.group(1)} cases as skipped:\n{output}")
    # Among them every case of the multiboot road that boots the image.
    cases = os.path.join(a.source_dir, "tests", "boot", "cases.py")
    every = set(run([sys.executable, cases, "--list", "loader", "testkernel", "guests", "image"])[1].split())
    without_image = set(run([sys.executable, cases, "--list", "loader", "testkernel", "guests"])[1].split())
    expect(every - without_image and every - without_image <= skipped,
           f"image cases not skipped: {sorted(every - without_image - skipped)}")
    _, verbose = run(["ctest", "--test-dir", build, "-R", f"^boot_{min(skipped)}$", "-V"], expect=None)
    expect("needs korvu.img with the bundled test kernel" in verbose, f"a skipped case does not say why:\n{verbose}")
    # Run by hand, such a case says the same.
    run_case = os.path.join(a.source_dir, "tests", "boot", "run_case.py")
    status, output = run([sys.executable, run_case, min(skipped), "--build-dir", build], expect=None)
    expect(status == 77 and f"boot case {min(skipped)} skipped: it needs korvu.img with the bundled test kernel; "
           "this one carries KORVU_KERNEL" in output and "missing" not in output,
           f"run_case.py on a skipped case: status {status}:\n{output}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("mode", choices=("build", "skipped"))
    for option in ("--source-dir", "--scratch", "--zlib-source", "--cc", "--ld"):
        parser.add_argument(option, required=True)
    a = parser.parse_args()
    try:
        (test_build if a.mode == "build" else test_skipped)(a)
    except Failure as failure:
        print(f"FAIL: {failure}")
        return 1
    shutil.rmtree(a.scratch, ignore_errors=True)
    print("pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
