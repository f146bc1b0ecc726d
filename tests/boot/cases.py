#!/usr/bin/env python3
"""The boot-test cases. ctest runs each as boot_<name> through run_case.py; a case is registered
when the build has everything it needs (cases.py --list FEATURE... prints those names).

Features (artifacts): loader (the multiboot test loader), testkernel, testkernel_large, image
(korvu.img, the image built with the test kernel as its payload, and korvu-part.elf beside it; the
image_* variants of image_variants.py are made from it), guests (the generated minimal guests of
guests.py, always there).

The cases live in the modules cases_<road>.py beside this file, each with a list CASES; this module
collects every such module, in the order of their names. Case and the helpers that make the usual kinds
of case are in boot_case.py. Adding a case: one entry in the CASES of its road's module; a new road
gets a new module, which is found without being named here (CMake reconfigures when one appears).
"""
import glob
import importlib
import os
import sys

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
HERE = os.path.dirname(os.path.abspath(__file__))
if HERE not in sys.path:
    sys.path.insert(0, HERE)

MODULE_PATTERN = "cases_*.py"


def case_modules():
    """The names of the per-road case modules, sorted."""
    return sorted(os.path.basename(path)[:-3] for path in glob.glob(os.path.join(HERE, MODULE_PATTERN)))


def collect():
    cases = []
    for name in case_modules():
        cases += importlib.import_module(name).CASES
    return cases


CASES = collect()
BY_NAME = {case.name: case for case in CASES}
if len(BY_NAME) != len(CASES):
    duplicates = sorted({case.name for case in CASES if sum(c.name == case.name for c in CASES) > 1})
    raise AssertionError(f"duplicate case names: {', '.join(duplicates)}")


def main(argv):
    if len(argv) >= 1 and argv[0] == "--list":
        features = set(argv[1:])
        for case in CASES:
            if case.needs <= features:
                print(case.name)
        return 0
    print("usage: cases.py --list FEATURE...", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
