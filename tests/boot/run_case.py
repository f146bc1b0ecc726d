#!/usr/bin/env python3
"""Runs one boot-test case of cases.py in QEMU and checks its transcript, status and screen.

usage: run_case.py NAME [--build-dir DIR] [--loader F] [--testkernel F] [--testkernel-large F] [--image F]
                   [--part-elf F]

Artifacts default to their places in the build directory. Exits 0 when the case passes; otherwise
prints what failed, the QEMU command, the serial transcript and the screen, and exits 1.
"""
import argparse
import os
import re
import struct
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import cases  # noqa: E402
import efi_facts  # noqa: E402
import guests  # noqa: E402
import image_variants  # noqa: E402
import korvu_qemu  # noqa: E402

DEFAULT_PATHS = {
    "loader": "tests/boot/loader/korvu_boot_loader",
    "testkernel": "testkernel/korvu_testkernel",
    "testkernel_large": "testkernel/korvu_testkernel_large",
    "image": "korvu.img",
    "part_elf": "korvu-part.elf",
    "efi_loader_x64": "tests/boot/efi_loader/korvu-efi-loader-x64.efi",
    "efi_loader_ia32": "tests/boot/efi_loader/korvu-efi-loader-ia32.efi",
    "constants": "generated/korvu_constants.py",
}
# The loaders' line with the run address (and the multiboot loader's output address of the image modes).
PART_LINE = re.compile(r"K[LE]: protected-mode part 0x[0-9a-f]+ bytes at (0x[0-9a-f]+)(?:, output (0x[0-9a-f]+))?")
PAGE = 0x1000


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


def find_block(patterns, lines):
    """True when the patterns match consecutive lines."""
    return any(all(matches(p, lines[start + i]) for i, p in enumerate(patterns))
               for start in range(len(lines) - len(patterns) + 1))


def elf_symbols(path):
    """{name: (value, extent)} of an ELF64 file's symbol table; a symbol without a size extends to
    the next symbol of its section."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x3A)
    sections = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = []
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][4]
        for at in range(offset, offset + size, entsize):
            name_at, _info, _other, shndx, value, extent = struct.unpack_from("<IBBHQQ", data, at)
            name = data[strings + name_at:data.index(b"\0", strings + name_at)].decode()
            if name:
                symbols.append((name, shndx, value, extent))
    result = {}
    for name, shndx, value, extent in symbols:
        if extent == 0:
            above = [v for _, s, v, _ in symbols if s == shndx and v > value]
            extent = min(above) - value if above else 1
        result[name] = (value, extent)
    return result


def find_symbol(symbols, name):
    """A symbol by its name, or by the name of a namespace-level C++ function (its mangled form)."""
    if name in symbols:
        return symbols[name]
    prefix = f"_Z{len(name)}{name}"
    for candidate, entry in symbols.items():
        if candidate.startswith(prefix) and not candidate[len(prefix):len(prefix) + 1].isdigit():
            return entry
    raise KeyError(f"no symbol {name!r} in the protected-mode part")


def rebased_globals_pages(part_elf):
    """START-END (0x%08x each, as the test kernel prints addresses) of the whole pages that hold the
    globals reached through global_address_table, at their link offsets."""
    symbols = elf_symbols(part_elf)
    spans = [find_symbol(symbols, name) for name in cases.REBASED_GLOBALS]
    start = min(value for value, _ in spans) // PAGE * PAGE
    end = -(-max(value + extent for value, extent in spans) // PAGE) * PAGE
    return f"0x{start:08x}-0x{end:08x}"


def check_halted(case, result, paths):
    """The processor sits halted in the case's symbol: of the part at its run address, or of its copy at
    the output address + image_move_distance (as the image file carries it)."""
    if result.registers is None:
        return ["QEMU ended before the end of the wait (a triple fault?): no registers read"]
    symbol, where = case.halted_in
    placed = PART_LINE.search(result.transcript)
    if not placed:
        return ["the loader did not report the run and output addresses"]
    run, output = int(placed.group(1), 16), placed.group(2) and int(placed.group(2), 16)
    symbols = elf_symbols(paths["part_elf"])
    value, extent = find_symbol(symbols, symbol)
    base = run
    if where == "copy" and output is None:
        return ["the loader did not report the output address"]
    if where == "copy":
        with open(paths["image"], "rb") as f:
            image = f.read()
        part_offset = (image[0x1F1] + 1) * 512
        distance, = struct.unpack_from("<Q", image, part_offset + find_symbol(symbols, "image_move_distance")[0])
        base = output + distance
    start = base + value
    ip = result.instruction_pointer()
    if ip is None:
        return ["no instruction pointer among the registers"]
    problems = []
    if result.registers.get("HLT") != 1:
        problems.append(f"the processor is not halted (HLT={result.registers.get('HLT')}), at {ip:#x}")
    if not start <= ip < start + extent:
        problems.append(f"the processor is at {ip:#x}, not in {symbol} ({start:#x}..{start + extent:#x})")
    return problems


def check(case, result, fill, paths):
    problems = []
    lines = result.lines()
    if result.timed_out and case.status is not None:
        problems.append(f"timed out after {case.timeout:.0f} s")
    elif result.status != case.status:
        problems.append(f"exit status {result.status}, expected {case.status}")
    elif case.wait_for and case.status == cases.QUIT_STATUS and not result.quit_by_harness:
        problems.append("QEMU ended by itself before it was told to quit")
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
    if case.serial_ends_with and not result.raw_transcript.endswith(case.serial_ends_with):
        problems.append(f"the serial line does not end with {case.serial_ends_with!r}")
    if case.screen_expect or case.screen_block:
        if result.screen is None:
            problems.append("the screen was not read")
        else:
            missing = find_in_order(list(case.screen_expect), result.screen)
            if missing is not None:
                problems.append(f"screen line missing or out of order: {missing!r}")
            if case.screen_block and not find_block(case.screen_block, result.screen):
                problems.append(f"screen lines not found one below the other: {case.screen_block!r}")
    if case.halted_in:
        problems += check_halted(case, result, paths)
    return problems


def run_case(case, paths):
    if case.efi_boot == "loader":
        paths = dict(paths, efi_loader=paths["efi_loader_x64" if case.road == "ovmf64" else "efi_loader_ia32"])
    needs = case.needs - {"guests"} | ({"part_elf"} if case.needs_part_elf else set())
    for need in sorted(needs):
        if not os.path.exists(paths[need]):
            return [f"{need} not found at {paths[need]}"], None
    with tempfile.TemporaryDirectory(prefix="korvu-case-") as scratch:
        if case.payload in guests.GUESTS:
            paths = dict(paths, **{case.payload: guests.make_guest(case.payload, scratch)})
        if case.payload in image_variants.VARIANTS:
            paths = dict(paths, **{case.payload: image_variants.make_variant(case.payload, paths["image"], scratch)})
        values = {}
        if "image" in case.needs:
            with open(paths["image"], "rb") as f:
                f.seek(0x1C0)
                values["image_firmware"] = quoted(f.read(4).decode("latin-1"))
        if case.uses("rebased_globals"):
            values["rebased_globals"] = rebased_globals_pages(paths["part_elf"])
        initrd_path = None
        if case.initrd is not None:
            data = case.initrd.data()
            initrd_path = os.path.join(scratch, "initrd.bin")
            with open(initrd_path, "wb") as f:
                f.write(data)
            values.update(initrd_size=str(len(data)), initrd_crc32=f"0x{zlib.crc32(data):08x}")

        def fill(text):
            for key, value in values.items():
                text = text.replace("{" + key + "}", value)
            return text

        cmdline = None if case.cmdline is None else fill(case.cmdline)
        payload = paths[case.payload]
        arguments = dict(qemu_args=case.qemu_args, timeout=case.timeout, wait_for=case.wait_for,
                         screen=bool(case.screen_expect or case.screen_block), settle=case.settle,
                         registers=bool(case.halted_in), halt=bool(case.halted_in) and not case.settle)
        if case.road == "multiboot":
            append = fill(case.loader) + ("" if cmdline is None else " -- " + cmdline)
            modules = [payload] + ([initrd_path] if initrd_path else [])
            result = korvu_qemu.run("multiboot", loader=paths["loader"], modules=modules, append=append, **arguments)
        elif case.efi_boot == "loader":
            config = efi_facts.loader_config(fill(case.loader), cmdline, initrd_path is not None)
            files = [(initrd_path, efi_facts.INITRD_NAME)] if initrd_path else []
            result = korvu_qemu.run_efi_loader(case.road, efi_loader=paths["efi_loader"], image=payload,
                                               config=config, files=files, monitor=(efi_facts.STACK_COMMAND,),
                                               **arguments)
            problems = efi_facts.check(result.lines(), case.halted_in and case.halted_in[0], result, cmdline,
                                       case.initrd.data() if case.initrd else None, fill(case.loader),
                                       efi_facts.load_constants(paths["constants"]))
            return check(case, result, fill, paths) + problems, result
        else:
            result = korvu_qemu.run(case.road, image=payload, append=cmdline or "", initrd=initrd_path,
                                    efi_boot=case.efi_boot, **arguments)
        return check(case, result, fill, paths), result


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
        if result.registers is not None:
            print("--- registers:\n" + " ".join(f"{n}={v:#x}" for n, v in result.registers.items()))
        if result.screen is not None:
            print("--- screen:\n" + "\n".join(result.screen).rstrip())
    return 1


if __name__ == "__main__":
    sys.exit(main())
