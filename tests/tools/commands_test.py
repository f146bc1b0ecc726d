#!/usr/bin/env python3
"""The commands the README names, asked for help and given what they do not take: each answers --help and
-h with its usage (a description in whole sentences) and refuses an unknown argument, before it installs,
builds, boots or fuzzes anything. A directory of stand-ins first on PATH (cmake, ctest, apt-get, sudo,
dpkg-query, mformat) and a stand-in QEMU mark any such step, so a command that went on would be caught at
once. Also tests/fuzz/fuzz-longer.sh's SECONDS and TARGET checks, and one short run of it with a stand-in
fuzz target.

usage: commands_test.py --source-dir DIR --build-dir DIR
"""
import argparse
import os
import subprocess
import sys
import tempfile

# (command, arguments a run needs besides the ones under test)
COMMANDS = (
    (["./boot-demo.sh"], []),
    (["./run-tests.sh"], []),
    (["scripts/install-packages.sh"], []),
    (["scripts/build.sh"], []),
    (["scripts/boot-image.sh"], []),
    (["tests/fuzz/fuzz-longer.sh"], []),
    ([sys.executable, "tests/boot/korvu_qemu.py"], ["bios"]),
    ([sys.executable, "tests/boot/run_case.py"], ["selftest_elf64"]),
    ([sys.executable, "tests/bench/boot_cost.py"], ["--build-dir", "build"]),
    ([sys.executable, "tests/bench/setup_cost.py"], ["--build-dir", "build"]),
)
STAND_INS = ("cmake", "ctest", "apt-get", "sudo", "dpkg-query", "mformat", "qemu")
FAKE_TARGET = "fake_target"


def run(command, cwd, env, timeout=60):
    try:
        result = subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True, timeout=timeout)
    except subprocess.TimeoutExpired:
        return None, ""
    return result.returncode, result.stdout + result.stderr


def description(output):
    """The paragraph after the usage line(s)."""
    paragraphs = [p.strip() for p in output.split("\n\n") if p.strip()]
    return paragraphs[1] if len(paragraphs) > 1 else ""


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--build-dir", required=True)
    a = parser.parse_args()
    problems = []
    with tempfile.TemporaryDirectory(prefix="korvu-commands-") as scratch:
        marks = os.path.join(scratch, "marks")
        bin_dir = os.path.join(scratch, "bin")
        os.makedirs(bin_dir)
        for name in STAND_INS:
            with open(os.path.join(bin_dir, name), "w") as f:
                f.write(f'#!/bin/sh\necho "{name} $*" >> "{marks}"\nexit 99\n')
            os.chmod(os.path.join(bin_dir, name), 0o755)
        build = os.path.join(scratch, "build")
        os.makedirs(build)
        env = {name: value for name, value in os.environ.items() if not name.startswith("KORVU_")}
        env.update(PATH=bin_dir + os.pathsep + env["PATH"], KORVU_BUILD_DIR=build,
                   KORVU_QEMU=os.path.join(bin_dir, "qemu"))

        def check(what, status, output, want_status, *texts):
            found = []
            if status is None:
                found.append("still ran after 60 s")
            elif status != want_status:
                found.append(f"exit status {status}, expected {want_status}")
            for text in texts:
                if text not in output:
                    found.append(f"{text!r} missing")
            if "Traceback" in output:
                found.append("a Python traceback")
            if os.path.exists(marks):
                with open(marks) as f:
                    found.append("it went on: " + f.read().strip().replace("\n", "; "))
                os.remove(marks)
            problems.extend(f"{what}: {p}" for p in found)
            if found:
                problems.append(f"--- output of {what}:\n{output}")

        for command, needed in COMMANDS:
            name = os.path.basename(command[-1])
            for flag in ("--help", "-h"):
                status, output = run(command + [flag], a.source_dir, env)
                check(f"{name} {flag}", status, output, 0, "usage:")
                if status == 0 and not description(output).endswith("."):
                    problems.append(f"{name} {flag}: the description is no whole sentence: {description(output)!r}")
            status, output = run(command + needed + ["--no-such-option"], a.source_dir, env)
            check(f"{name} --no-such-option", status, output, 2, "--no-such-option")
        for command in (["./boot-demo.sh", "extra"], ["./run-tests.sh", "extra"], ["scripts/install-packages.sh", "x"],
                        ["scripts/build.sh", "stray"], ["scripts/boot-image.sh", "one", "two"]):
            status, output = run(command, a.source_dir, env)
            check(" ".join(command), status, output, 2)

        # fuzz-longer.sh: the time and the targets are checked before anything runs; then a short run of a
        # stand-in target that reports as libFuzzer does.
        fuzz = os.path.join(build, "tests", "fuzz")
        os.makedirs(os.path.join(fuzz, "clang-build"))
        seeds = os.path.join(scratch, "seeds")
        os.makedirs(seeds)
        with open(os.path.join(fuzz, "targets.txt"), "w") as f:
            f.write(f"{FAKE_TARGET} 64 {seeds}\n")
        target = os.path.join(fuzz, "clang-build", "fuzz_" + FAKE_TARGET)
        with open(target, "w") as f:
            f.write('#!/bin/sh\necho "#1234 DONE cov: 56 ft: 78 corp: 9/10b exec/s: 617"\n'
                    'echo "stat::number_of_executed_units: 1234"\necho "stat::average_exec_per_sec: 617"\n')
        os.chmod(target, 0o755)
        longer = "tests/fuzz/fuzz-longer.sh"
        for arguments, want, text in ((["abc"], 2, "SECONDS is a whole number above 0, not 'abc'"),
                                      (["0"], 2, "not '0'"), (["-5"], 2, "unknown option -5"),
                                      (["5", "no_such_target"], 2, f"no fuzz target 'no_such_target'; the targets: "
                                                                   f"{FAKE_TARGET}"),
                                      (["1", FAKE_TARGET], 0, f"{FAKE_TARGET:<20} ok")):
            status, output = run([longer] + arguments, a.source_dir, env, timeout=30)
            check(f"fuzz-longer.sh {' '.join(arguments)}", status, output, want, text)
            if want == 0 and "1234" not in output:
                problems.append(f"fuzz-longer.sh {' '.join(arguments)}: the executions are not in the table:\n{output}")
    if problems:
        print("\n".join(problems))
        return 1
    print("pass")
    return 0


if __name__ == "__main__":
    sys.exit(main())
