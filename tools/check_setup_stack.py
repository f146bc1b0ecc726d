#!/usr/bin/env python3
"""Checks that the real-mode setup's deepest call chain fits the stack room its layout gives. For a loader
without a heap end the stack top lies that room above the zeroed data; otherwise the heap ends that room
below the main sequence's stack pointer. So every chain from the entry down, with the firmware code that
runs on the setup's stack at its deepest point (a BIOS service, the loader's real-mode exit hook), must
stay within the room.

The frames and the calls come from the compiler's call-graph files (-fcallgraph-info=su: OBJECT.ci beside
each OBJECT.o). An indirect call may reach every function whose address the code or data of some object
takes (an absolute relocation against it). The assembly routines and the inline assembly that pushes are
described below. Recursion is refused: no bound on it is known.

Usage: check_setup_stack.py (--room BYTES | --constants KORVU_CONSTANTS_PY) --firmware BYTES OBJECT...
  --room       the stack room of the layout
  --constants  the build's generated constants module, whose KORVU_SETUP_STACK_ROOM is the room
  --firmware   what firmware code may use of the caller's stack while it runs
"""
import argparse
import importlib.util
import os
import re
import subprocess
import sys

# Chains start where setup_entry (setup_entry_16.S) calls into C++; the compiler counts the return address
# in each frame.
ROOTS = ("run_setup", "report_missing_setup_signature")
# Assembly routines: (their deepest use, return address included; the depth at which firmware code runs
# on the stack, or None). bios_call: the caller's state (PUSHAD, FS, GS, EFLAGS: 40 bytes) and the copy
# of the in block (44) lie below the return address when INT pushes its 6 bytes, and the returned image
# (44) takes the place of the INT frame after it.
ASSEMBLY = {
    "bios_call": (4 + 40 + 44 + 44, 4 + 40 + 44 + 6),
    "jump_to_32bit": (4, None),
}
# Pushes of inline assembly in a function's frame, which the compiler does not count: (bytes, whether
# firmware code runs on top of them). call_real_mode_hook saves PUSHAD and four segment registers (40) and
# far-calls the loader's hook (4).
INLINE_PUSHES = {
    "_Z15leave_real_modev": (40 + 4, True),
}
# Any other inline push is a short-lived one of the flag accessors (PUSHFL and a pop).
TRANSIENT_PUSHES = 8
INDIRECT = "__indirect_call"
FIRMWARE = "(firmware)"
ABSOLUTE_RELOCATIONS = {"R_386_32", "R_386_16"}
RELOCATION_SECTION = re.compile(r"^Relocation section '\.rela?(\.[^']+)'")
LOADED_SECTIONS = (".text", ".data", ".rodata")

NODE = re.compile(r'^node: \{ title: "([^"]+)" label: "(.*)"')
EDGE = re.compile(r'^edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)"')
FRAME = re.compile(r"\\n(\d+) bytes \(([a-z,]+)\)")


def plain(title):
    """A call-graph title without the file that the compiler puts before local functions."""
    return title.rsplit(":", 1)[-1]


def read_graph(objects):
    """{function: frame bytes}, {function: set of callees} and the problems of the call-graph files."""
    frames, calls, problems = {}, {}, []
    for obj in objects:
        path = os.path.splitext(obj)[0] + ".ci"
        if not os.path.exists(path):
            problems.append(f"{path}: no call-graph file (compile with -fcallgraph-info=su)")
            continue
        with open(path) as f:
            for line in f:
                node = NODE.match(line)
                if node:
                    frame = FRAME.search(node.group(2))
                    if not frame:
                        continue  # a function defined elsewhere, or the indirect-call placeholder
                    if frame.group(2) == "dynamic":
                        problems.append(f"{plain(node.group(1))}: a frame of unbounded size")
                    frames[plain(node.group(1))] = int(frame.group(1))
                    continue
                edge = EDGE.match(line)
                if edge:
                    calls.setdefault(plain(edge.group(1)), set()).add(plain(edge.group(2)))
    return frames, calls, problems


def address_taken(objects):
    """Names whose address the code or data of an object takes (debugging sections do not count); a local
    function shows as its own section .text.NAME."""
    names = set()
    for obj in objects:
        out = subprocess.run(["readelf", "-rW", obj], check=True, capture_output=True, text=True).stdout
        loaded = False
        for line in out.splitlines():
            section = RELOCATION_SECTION.match(line)
            if section:
                loaded = section.group(1).startswith(LOADED_SECTIONS)
                continue
            fields = line.split()
            if loaded and len(fields) >= 5 and fields[2] in ABSOLUTE_RELOCATIONS:
                name = fields[4]
                names.add(name[len(".text."):] if name.startswith(".text.") else name)
    return names


class Walk:
    def __init__(self, frames, calls, indirect_targets, firmware):
        self.frames, self.calls, self.indirect, self.firmware = frames, calls, indirect_targets, firmware
        self.problems = set()
        self.known = {}

    def deepest(self, function, path=()):
        """(bytes, chain) of the deepest use from function's frame down."""
        if function in path:
            self.problems.add(f"recursion: {' -> '.join(path[path.index(function):] + (function,))}")
            return 0, []
        if function in self.known:
            return self.known[function]
        if function in ASSEMBLY:
            own, firmware_at = ASSEMBLY[function]
            best = (own, [function])
            if firmware_at is not None and firmware_at + self.firmware > own:
                best = (firmware_at + self.firmware, [function, FIRMWARE])
        elif function not in self.frames:
            self.problems.add(f"{function}: no frame size known (called from {path[-1] if path else 'nowhere'})")
            best = (0, [function])
        else:
            frame = self.frames[function]
            pushed, firmware_runs = INLINE_PUSHES.get(function, (TRANSIENT_PUSHES, False))
            best = (frame + pushed + (self.firmware if firmware_runs else 0),
                    [function] + ([FIRMWARE] if firmware_runs else []))
            callees = set(self.calls.get(function, ()))
            if INDIRECT in callees:
                callees = (callees - {INDIRECT}) | self.indirect
            for callee in sorted(callees):
                below, chain = self.deepest(callee, path + (function,))
                if frame + below > best[0]:
                    best = (frame + below, [function] + chain)
        self.known[function] = best
        return best


def readable(text):
    """The text with the C++ names in it demangled."""
    return subprocess.run(["c++filt"], input=text, check=True, capture_output=True, text=True).stdout.rstrip("\n")


def load_room(constants):
    module_spec = importlib.util.spec_from_file_location("korvu_constants", constants)
    module = importlib.util.module_from_spec(module_spec)
    module_spec.loader.exec_module(module)
    return module.KORVU_SETUP_STACK_ROOM


def main():
    parser = argparse.ArgumentParser()
    room = parser.add_mutually_exclusive_group(required=True)
    room.add_argument("--room", type=lambda s: int(s, 0))
    room.add_argument("--constants")
    parser.add_argument("--firmware", type=lambda s: int(s, 0), required=True)
    parser.add_argument("objects", nargs="+")
    args = parser.parse_args()
    room = args.room if args.room is not None else load_room(args.constants)

    frames, calls, problems = read_graph(args.objects)
    indirect = {name for name in address_taken(args.objects) if name in frames or name in ASSEMBLY}
    walk = Walk(frames, calls, indirect, args.firmware)
    used, chain = max(walk.deepest(root) for root in ROOTS)
    problems += sorted(walk.problems)
    text = " -> ".join(chain)
    print(readable(f"setup stack: {used} of {room} bytes at the deepest (firmware {args.firmware}): {text}"))
    if used > room:
        problems.append(f"the deepest chain uses {used} bytes of stack, more than the {room} the layout gives: {text}")
    for problem in problems:
        print(readable(f"check_setup_stack: {problem}"), file=sys.stderr)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
