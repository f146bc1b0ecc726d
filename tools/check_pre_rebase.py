#!/usr/bin/env python3
"""Checks that code which can run before moved_image_entry rebases global_address_table never reaches the
globals routed through that table: the objects of the entry slots, the EFI stub and the run-time may
reference only each other and symbols that the linker script defines, never global_address_table, and
hand over to the extractor only through moved_image_entry.

Usage: check_pre_rebase.py --early OBJECT... --late OBJECT...
  --early  objects whose code can run before the rebasing
  --late   the other objects of the part (the extractor, zlib)
"""
import argparse
import subprocess
import sys

TABLE = "global_address_table"
# The one way from early code into the extractor: the entry of the moved copy, which rebases the table.
HAND_OVER = {"moved_image_entry"}


def symbols(obj, *flags):
    out = subprocess.run(["nm", "--format=posix", *flags, obj], check=True, capture_output=True, text=True).stdout
    return {line.split()[0] for line in out.splitlines() if line.strip()}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--early", nargs="+", required=True)
    parser.add_argument("--late", nargs="*", default=[])
    args = parser.parse_args()

    late_defined = {}
    for obj in args.late:
        for name in symbols(obj, "--defined-only", "--extern-only"):
            late_defined[name] = obj

    problems = []
    for obj in args.early:
        for name in sorted(symbols(obj, "--undefined-only")):
            if name == TABLE:
                problems.append(f"{obj}: refers to {TABLE}, whose entries are not addresses before the rebasing")
            elif name in late_defined and name not in HAND_OVER:
                problems.append(f"{obj}: calls or reads {name} of {late_defined[name]}, which may use {TABLE}")
    if problems:
        print("code that can run before the rebasing of global_address_table reaches extractor code:", file=sys.stderr)
        for p in problems:
            print("  " + p, file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
