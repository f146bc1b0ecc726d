#!/usr/bin/env python3
"""tools/check_setup_stack.py on small programs compiled as the setup is (16-bit, call-graph files): a
chain that fits and one that does not, a frame reached only through a table of function pointers, the
firmware's share at the BIOS call and at the loader's exit hook, recursion, a frame of unbounded size.

usage: check_setup_stack_test.py --source-dir DIR --cxx COMPILER
"""
import argparse
import os
import subprocess
import sys
import tempfile

FLAGS = ["-m16", "-march=i386", "-Os", "-mregparm=3", "-mpreferred-stack-boundary=2", "-fomit-frame-pointer",
         "-fno-pic", "-fno-pie", "-ffreestanding", "-fno-exceptions", "-fno-asynchronous-unwind-tables",
         "-ffunction-sections", "-fdata-sections", "-fno-inline", "-fcallgraph-info=su", "-c"]

# The setup's entry points and the assembly the checker knows, as the programs declare them.
PROLOGUE = """
extern "C" __attribute__((regparm(0))) void bios_call(unsigned char vector, const void* in, void* out);
void sink(volatile char* p) { asm volatile("" : : "r"(p)); }
"""
# A frame of 200 bytes and more.
BIG = "void big() { volatile char b[200]; sink(b); }\n"
MISSING = 'extern "C" void report_missing_setup_signature() {}\n'

# (name, program, room, firmware, expected exit status, texts the output must hold)
CASES = [
    ("a direct chain that fits", BIG + 'extern "C" void run_setup() { big(); }\n' + MISSING, 512, 0, 0,
     ["run_setup -> big()"]),
    ("a direct chain beyond the room", BIG + 'extern "C" void run_setup() { big(); }\n' + MISSING, 150, 0, 1,
     ["more than the 150 the layout gives: run_setup -> big()"]),
    ("a frame reached only through a table of function pointers",
     BIG + "void small() {}\nvoid (*table[])() = {small, big};\n"
     'extern "C" void run_setup() { for (auto f : table) f(); }\n' + MISSING, 150, 0, 1,
     ["run_setup -> big()"]),
    ("the firmware's share at the BIOS call",
     'extern "C" void run_setup() { char r[44]; bios_call(0x10, r, r); }\n' + MISSING, 300, 200, 1,
     ["-> bios_call -> (firmware)"]),
    ("the BIOS call without the firmware's share",
     'extern "C" void run_setup() { char r[44]; bios_call(0x10, r, r); }\n' + MISSING, 300, 0, 0,
     ["-> bios_call"]),
    ("the firmware's share at the loader's exit hook",
     'void leave_real_mode() { sink(0); }\nextern "C" void run_setup() { leave_real_mode(); }\n' + MISSING, 200, 180, 1,
     ["run_setup -> leave_real_mode() -> (firmware)"]),
    ("recursion", 'int down(int n) { return n > 1 ? down(n - 1) + down(n - 2) : n; }\n'
     'extern "C" void run_setup() { sink((volatile char*)down(3)); }\n' + MISSING, 512, 0, 1,
     ["recursion: down(int) -> down(int)"]),
    ("a frame of unbounded size", 'extern "C" void run_setup(int n) { sink((volatile char*)__builtin_alloca(n)); }\n'
     + MISSING, 512, 0, 1, ["run_setup: a frame of unbounded size"]),
]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("--source-dir", required=True)
    parser.add_argument("--cxx", required=True)
    a = parser.parse_args()
    checker = os.path.join(a.source_dir, "tools", "check_setup_stack.py")
    problems = []
    with tempfile.TemporaryDirectory() as scratch:
        for index, (name, program, room, firmware, status, texts) in enumerate(CASES):
            source = os.path.join(scratch, f"case{index}.cpp")
            obj = os.path.join(scratch, f"case{index}.o")
            with open(source, "w") as f:
                f.write(PROLOGUE + program)
            subprocess.run([a.cxx, *FLAGS, source, "-o", obj], check=True)
            result = subprocess.run([sys.executable, checker, "--room", str(room), "--firmware", str(firmware), obj],
                                    capture_output=True, text=True)
            output = result.stdout + result.stderr
            if result.returncode != status:
                problems.append(f"{name}: exit status {result.returncode}, expected {status}\n{output}")
            problems += [f"{name}: no {text!r} in the output\n{output}" for text in texts if text not in output]
    for problem in problems:
        print(problem)
    print(f"{len(CASES) - len({p.split(':')[0] for p in problems})} of {len(CASES)} cases pass")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
