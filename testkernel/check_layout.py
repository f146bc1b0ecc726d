#!/usr/bin/env python3
"""Checks a kernel ELF against the layout the extractor relies on, then replays the extractor's
in-place segment copies and checks that every segment arrives intact.

usage: check_layout.py KERNEL.elf KORVU_CONSTANTS.py   (the constants generated from the C++ records)
"""
import importlib.util
import struct
import sys

PT_LOAD, PT_NOTE = 1, 4
LINK_BASE = None  # the constants' KORVU_KERNEL_LINK_BASE, set by main


def read_program_headers(data):
    if data[:4] != b"\x7fELF" or data[4] != 2 or data[5] != 1:
        raise ValueError("not a little-endian ELF64 file")
    e_type, e_machine = struct.unpack_from("<HH", data, 16)
    e_entry, e_phoff = struct.unpack_from("<QQ", data, 24)
    e_phentsize, e_phnum = struct.unpack_from("<HH", data, 54)
    if e_type != 2 or e_machine != 62:
        raise ValueError("not an x86-64 executable")
    headers = []
    for i in range(e_phnum):
        p_type, _flags, off, vaddr, paddr, filesz, memsz, _align = struct.unpack_from(
            "<IIQQQQQQ", data, e_phoff + i * e_phentsize)
        headers.append(dict(type=p_type, offset=off, vaddr=vaddr, paddr=paddr, filesz=filesz, memsz=memsz))
    return e_entry, headers


def layout_errors(data):
    entry, headers = read_program_headers(data)
    loads = [h for h in headers if h["type"] == PT_LOAD]
    errors = []
    if len(loads) < 2:
        errors.append(f"{len(loads)} PT_LOAD segments, want several")
    notes = [h for h in headers if h["type"] == PT_NOTE]
    if len(notes) != 1:
        errors.append(f"{len(notes)} PT_NOTE headers, want exactly one")
    others = [h["type"] for h in headers if h["type"] not in (PT_LOAD, PT_NOTE)]
    if others:
        errors.append(f"unexpected program header types {others}")
    if entry != LINK_BASE:
        errors.append(f"entry {entry:#x}, want {LINK_BASE:#x}")
    if not any(h["paddr"] == LINK_BASE for h in loads):
        errors.append(f"no load segment linked at {LINK_BASE:#x}")
    for i, h in enumerate(loads):
        dest = h["paddr"] - LINK_BASE
        if h["paddr"] < LINK_BASE:
            errors.append(f"segment {i}: p_paddr {h['paddr']:#x} below the link base")
        if h["vaddr"] != h["paddr"]:
            errors.append(f"segment {i}: p_vaddr {h['vaddr']:#x} differs from p_paddr")
        if dest >= h["offset"]:
            errors.append(f"segment {i}: destination {dest:#x} not below its source {h['offset']:#x}")
        if h["memsz"] < h["filesz"]:
            errors.append(f"segment {i}: p_memsz below p_filesz")
        for j, later in enumerate(loads[i + 1:], start=i + 1):
            if dest < later["offset"] + later["filesz"] and later["offset"] < dest + h["filesz"]:
                errors.append(f"segment {i}: destination overlaps the source of segment {j}")
            if later["paddr"] < h["paddr"] + h["memsz"] and h["paddr"] < later["paddr"] + later["memsz"]:
                errors.append(f"segment {i}: memory image overlaps segment {j}")
    if not any(h["paddr"] - LINK_BASE + h["filesz"] > h["offset"] for h in loads):
        errors.append("no segment overlaps its own source from below")
    if errors:
        return errors

    # The extractor's copies, in table order, inside the buffer that holds the file. With the destination
    # below the source, a forward byte copy gives what a slice assignment gives.
    buffer = bytearray(data)
    end = max(h["paddr"] - LINK_BASE + h["filesz"] for h in loads)
    buffer.extend(bytes(max(0, end - len(buffer))))
    for h in loads:
        dest, src, n = h["paddr"] - LINK_BASE, h["offset"], h["filesz"]
        buffer[dest:dest + n] = buffer[src:src + n]
    for i, h in enumerate(loads):
        dest, src, n = h["paddr"] - LINK_BASE, h["offset"], h["filesz"]
        if buffer[dest:dest + n] != data[src:src + n]:
            errors.append(f"segment {i} does not arrive intact after the in-place copies")
    return errors


def load_constants(path):
    spec = importlib.util.spec_from_file_location("korvu_constants", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def main(argv):
    global LINK_BASE
    if len(argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    LINK_BASE = load_constants(argv[2]).KORVU_KERNEL_LINK_BASE
    with open(argv[1], "rb") as f:
        data = f.read()
    _, headers = read_program_headers(data)
    for h in headers:
        print("type {type} offset {offset:#x} paddr {paddr:#x} filesz {filesz:#x} memsz {memsz:#x}".format(**h))
    errors = layout_errors(data)
    for e in errors:
        print("layout:", e)
    print("layout ok" if not errors else "layout FAIL")
    return 1 if errors else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
