#!/usr/bin/env python3
"""Runs one boot-test case of cases.py in QEMU and checks its transcript, status and screen.

usage: run_case.py NAME [--build-dir DIR] [--loader F] [--testkernel F] [--testkernel-large F] [--image F]

Artifacts default to their places in the build directory. Exits 0 when the case passes; otherwise
prints what failed, the QEMU command, the serial transcript and the screen, and exits 1.
"""
import argparse
import os
import re
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import guests  # noqa: E402
import korvu_qemu  # noqa: E402

DEFAULT_PATHS = {
    "loader": "tests/boot/loader/korvu_boot_loader",
    "testkernel": "testkernel/korvu_testkernel",
    "testkernel_large": "testkernel/korvu_testkernel_large",
    "image": "korvu.img",
}


def quoted(text):
    """The test kernel's quoting of the command line."""
    out = []
    for byte in text.encode("latin-1"):
        c = chr(byte)
        if c in '"\\':
            out.append("\\" + c)
        elif byte < 0x20 or byte > 0x7E:
            out.append(f"\\x{byte:02x}")
        else:
            out.append(c)
    return '"' + "".join(out) + '"'


def matches(pattern, line):
    if pattern.startswith("re:"):
        return re.fullmatch(pattern[3:], line) is not None
    return pattern == line


def find_in_order(patterns, lines):
    """The first pattern that does not appear after the previous one's line, or None."""
    position = 0
    for pattern in patterns:
        while position < len(lines) and not matches(pattern, lines[position]):
            position += 1
        if position == len(lines):
            return pattern
        position += 1
    return None


def check(case, result, fill):
    problems = []
    lines = result.lines()
    if result.timed_out and case.status is not None:
        problems.append(f"timed out after {case.timeout:.0f} s")
    elif result.status != case.status:
        problems.append(f"exit status {result.status}, expected {case.status}")
    missing = find_in_order([fill(p) for p in case.expect], lines)
    if missing is not None:
        problems.append(f"line missing or out of order: {missing!r}")
    for pattern in map(fill, case.expect_any):
        if not any(matches(pattern, line) for line in lines):
            problems.append(f"line missing: {pattern!r}")
    if case.echo and case.cmdline is not None:
        echo = "KT: cmdline " + quoted(fill(case.cmdline))
        if echo not in lines:
            problems.append(f"command line not echoed: {echo!r}")
    for pattern in map(fill, case.forbid):
        for line in lines:
            if matches(pattern, line):
                problems.append(f"forbidden line present: {line!r}")
    if case.screen_expect:
        if result.screen is None:
            problems.append("the screen was not read")
        else:
            missing = find_in_order(list(case.screen_expect), result.screen)
            if missing is not None:
                problems.append(f"screen line missing or out of order: {missing!r}")
    return problems


def run_case(case, paths):
    for need in sorted(case.needs - {"guests"}):
        if not os.path.exists(paths[need]):
            return [f"{need} not found at {paths[need]}"], None
    with tempfile.TemporaryDirectory(prefix="korvu-case-") as scratch:
        if case.payload in guests.GUESTS:
            paths = dict(paths, **{case.payload: guests.make_guest(case.payload, scratch)})
        values = {}
        initrd_path = None
        if case.initrd is not None:
            data = case.initrd.data()
            initrd_path = os.path.join(scratch, "initrd.bin")
            with open(initrd_path, "wb") as f:
                f.write(data)
            values = {"initrd_size": str(len(data)), "initrd_crc32": f"0x{zlib.crc32(data):08x}"}

        def fill(text):
            for key, value in values.items():
                text = text.replace("{" + key + "}", value)
            return text

        cmdline = None if case.cmdline is None else fill(case.cmdline)
        payload = paths[case.payload]
        arguments = dict(qemu_args=case.qemu_args, timeout=case.timeout, wait_for=case.wait_for,
                         screen=bool(case.screen_expect))
        if case.road == "multiboot":
            append = case.loader + ("" if cmdline is None else " -- " + cmdline)
            modules = [payload] + ([initrd_path] if initrd_path else [])
            result = korvu_qemu.run("multiboot", loader=paths["loader"], modules=modules, append=append, **arguments)
        else:
            result = korvu_qemu.run(case.road, image=payload, append=cmdline or "", initrd=initrd_path,
                                    efi_boot=case.efi_boot, **arguments)
        return check(case, result, fill), result


def main(argv=None):
    parser = argparse.ArgumentParser(description="Runs one boot-test case.")
    parser.add_argument("name", choices=sorted(cases.BY_NAME), metavar="NAME")
    parser.add_argument("--build-dir", default=".")
    for need in DEFAULT_PATHS:
        parser.add_argument("--" + need.replace("_", "-"), dest=need)
    a = parser.parse_args(argv)
    paths = {need: getattr(a, need) or os.path.join(a.build_dir, default) for need, default in DEFAULT_PATHS.items()}
    case = cases.BY_NAME[a.name]
    problems, result = run_case(case, paths)
    if not problems:
        print(f"boot case {case.name}: pass ({result.elapsed:.1f} s)")
        return 0
    print(f"boot case {case.name}: FAIL")
    for p in problems:
        print("  " + p)
    if result is not None:
        print("--- command:\n" + " ".join(result.command))
        print("--- serial transcript:\n" + result.transcript.rstrip())
        if result.qemu_log.strip():
            print("--- qemu:\n" + result.qemu_log.rstrip())
        if result.screen is not None:
            print("--- screen:\n" + "\n".join(result.screen).rstrip())
    return 1


if __name__ == "__main__":
    sys.exit(main())
