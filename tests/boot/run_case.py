#!/usr/bin/env python3
"""Runs one boot-test case (cases.py collects them) in QEMU and checks its transcript, status and screen.

usage: run_case.py NAME [--build-dir DIR] [--loader F] [--testkernel F] [--testkernel-large F] [--image F]
                   [--part-elf F]

Artifacts default to their places in the build directory. Exits 0 when the case passes; otherwise
prints what failed, the QEMU command, the serial transcript and the screen, and exits 1. A case that
boots the image of a build configured with KORVU_KERNEL is skipped as ctest skips it (exit status 77).
"""
import argparse
import difflib
import os
import re
import struct
import sys
import tempfile
import zlib

sys.dont_write_bytecode = True  # no __pycache__ in the source tree
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import boot_case  # noqa: E402
import cases  # noqa: E402
import efi_facts  # noqa: E402
import guests  # noqa: E402
import image_variants  # noqa: E402
import korvu_build  # noqa: E402
import korvu_qemu  # noqa: E402

DEFAULT_PATHS = {
    "loader": "tests/boot/loader/korvu_boot_loader",
    "testkernel": "testkernel/korvu_testkernel",
    "testkernel_large": "testkernel/korvu_testkernel_large",
    "image": "korvu.img",
    "part_elf": "korvu-part.elf",
    "efi_loader_x64": "tests/boot/efi_loader/korvu-efi-loader-x64.efi",
    "efi_loader_ia32": "tests/boot/efi_loader/korvu-efi-loader-ia32.efi",
    "bios_loader": "tests/boot/bios_loader/korvu_bios_loader.bin",
    "setup_elf": "korvu-setup.elf",
    "firmware_calls_x64": "tests/boot/firmware_calls/korvu-firmware-calls-x64.efi",
    "firmware_calls_ia32": "tests/boot/firmware_calls/korvu-firmware-calls-ia32.efi",
    "bios_call_probe": "tests/boot/bios_call_probe/korvu_bios_call_probe.bin",
}
# The loaders' line with the run address (and the multiboot loader's output address of the image modes).
PART_LINE = re.compile(r"K[LE]: protected-mode part 0x[0-9a-f]+ bytes at (0x[0-9a-f]+)(?:, output (0x[0-9a-f]+))?")
WORD = 8
FIRMWARE_SIGNATURE_BYTES = 4
# ctest's SKIP_RETURN_CODE of the skipped boot cases, and their reason when the build's korvu.img carries
# a kernel of one's own (tests/boot/CMakeLists.txt).
SKIPPED_STATUS = 77
OWN_KERNEL_SKIP_REASON = "needs korvu.img with the bundled test kernel; this one carries KORVU_KERNEL"
DESCRIPTION = ("Runs one boot-test case (a case of tests/boot/cases_*.py) in QEMU and checks its serial transcript, "
               "exit status and screen against what the case expects.")
EPILOG = f"""The artifacts default to their places in the build directory.

exit status: 0 the case passed; 1 it failed (what failed, the QEMU command, the transcript and the screen
are shown); {SKIPPED_STATUS} skipped: the case boots korvu.img with the bundled test kernel and the build carries
KORVU_KERNEL; 2 wrong arguments, or a build directory without its generated constants (not built)."""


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


def rebased_globals_pages(image):
    """START-END (0x%08x each, as the test kernel prints addresses) of the whole pages that hold the
    globals reached through global_address_table, at their link offsets (the table's entries)."""
    spans = [(value, image.object_at(value).size) for value in image.global_address_table()]
    start = min(value for value, _ in spans) // image.k.KORVU_PAGE_SIZE * image.k.KORVU_PAGE_SIZE
    end = -(-max(value + size for value, size in spans) // image.k.KORVU_PAGE_SIZE) * image.k.KORVU_PAGE_SIZE
    return f"0x{start:08x}-0x{end:08x}"


def data_area(image):
    """Part offsets of stub_data_area and of its end."""
    return image.symbol("stub_data_area").value, image.symbol("stub_data_end").value


def placed(transcript):
    """The run and output addresses that the loader reported (the output None when it reported none), or
    None."""
    found = PART_LINE.search(transcript)
    if not found:
        return None
    return int(found.group(1), 16), found.group(2) and int(found.group(2), 16)


def copy_base(image, transcript):
    """Where the part is copied: the output address + image_move_distance (as the image file carries it)."""
    addresses = placed(transcript)
    return None if addresses is None or addresses[1] is None else addresses[1] + image.image_move_distance()


def placeholder_values(case, image):
    """The values of the placeholders that need the image and its symbols."""
    values = {}
    names = case.placeholders()
    if "image_firmware" in names:
        at = image.k.KORVU_BLOCK_FIRMWARE_INFO
        values["image_firmware"] = quoted(image.data[at:at + FIRMWARE_SIGNATURE_BYTES].decode("latin-1"))
    if "rebased_globals" in names:
        values["rebased_globals"] = rebased_globals_pages(image)
    if names & {"copy_data_area", "copy_data_area_words"}:
        start, end = data_area(image)
        distance = image.image_move_distance()
        values["copy_data_area"] = f"{distance + start:#x}-{distance + end:#x}"
        values["copy_data_area_words"] = str((end - start) // WORD - 1)
    for name in names:
        if name.startswith("part:"):
            values[name] = f"{image.symbol(name[len('part:'):]).value:#x}"
    return values


def firmware_started(case):
    """The firmware itself starts the image (the PE road): no loader reports where the part runs."""
    return case.road in ("ovmf64", "ovmf32") and case.efi_boot != "loader"


def kernel_command_line(case, cmdline):
    """The command line the kernel receives: on the PE road the load options, which the UEFI shell
    begins with the command it ran and OVMF's -kernel road ends with " initrd=initrd" when -initrd is
    given."""
    if firmware_started(case) and case.efi_boot == "shell":
        return f"{korvu_qemu.SHELL_COMMAND} {cmdline}"
    if firmware_started(case) and case.efi_boot == "kernel" and case.initrd is not None:
        return f"{cmdline} initrd=initrd"
    return cmdline


def only_hlt_offset(image, name):
    """The offset of the one HLT instruction of a symbol whose bytes hold exactly one 0xf4."""
    start = image.file_offset(name)
    code = image.data[start:start + image.symbol(name).extent]
    if code.count(bytes([korvu_qemu.HLT_INSTRUCTION])) != 1:
        raise ValueError(f"{name} does not hold exactly one HLT byte")
    return code.index(korvu_qemu.HLT_INSTRUCTION)


def halted_part_commands(case, image):
    """The monitor commands that read, on the PE road, the bytes of the case's symbol around the halted
    instruction pointer and the part's entry code where the part must start if the processor halted
    there: where the firmware put the part is known only from the halted processor."""
    name, _ = case.halted_in
    behind_hlt = only_hlt_offset(image, name) + 1
    return (f"x /{image.symbol(name).extent}xb $pc-{behind_hlt}",
            f"x /{image.k.KORVU_ENTRY_CODE_END}xb $pc-{image.symbol(name).value + behind_hlt}")


def monitor_bytes(result, command):
    answer = (result.monitor or {}).get(command, "")
    return bytes(int(b, 16) for b in re.findall(r"0x([0-9a-fA-F]{2})\b", answer))


def check_halted_pe(case, result, image):
    """On the PE road: the bytes around the halted instruction pointer are those of the case's symbol,
    with the pointer just behind its one HLT, and the part's entry code stands where that puts the part."""
    name, _ = case.halted_in
    symbol_command, head_command = halted_part_commands(case, image)
    start = image.file_offset(name)
    expected = image.data[start:start + image.symbol(name).extent]
    seen = monitor_bytes(result, symbol_command)
    if seen != expected:
        return [f"the processor halted at {result.instruction_pointer() - 1:#x}, whose bytes ({seen.hex(' ')}) are not "
                f"those of {name} around its HLT ({expected.hex(' ')})"]
    head = image.data[image.part_offset:image.part_offset + image.k.KORVU_ENTRY_CODE_END]
    if monitor_bytes(result, head_command) != head:
        return [f"the processor halted at {result.instruction_pointer() - 1:#x} on bytes like those of {name}, but the "
                "part's entry code does not stand where that would put the part"]
    return []


def check_halted(case, result, image):
    """The processor sits halted for good on a HLT instruction of the case's symbol: of the part at its
    run address, or of its copy."""
    if result.registers is None:
        return ["QEMU ended before the processor was seen halted (a triple fault?): no registers read"]
    ip = result.instruction_pointer()
    if ip is None:
        return ["no instruction pointer among the registers"]
    if not result.halted:
        return [f"the processor did not halt for good within {case.timeout:.0f} s (HLT={result.registers.get('HLT')}, "
                f"EFL={result.registers.get('EFL', 0):#x}), last at {ip:#x}"]
    if firmware_started(case):
        return check_halted_pe(case, result, image)
    addresses = placed(result.transcript)
    if addresses is None:
        return ["the loader did not report the run and output addresses"]
    name, where = case.halted_in
    if where == "copy" and addresses[1] is None:
        return ["the loader did not report the output address"]
    symbol = image.symbol(name)
    start = (addresses[0] if where == "run" else copy_base(image, result.transcript)) + symbol.value
    # The instruction pointer of a halted processor lies just behind its HLT.
    if not start <= ip - 1 < start + symbol.extent:
        return [f"the processor halted at {ip - 1:#x}, not in {name} ({start:#x}..{start + symbol.extent:#x})"]
    return []


def read_copy_data_area(image):
    """An inspect function for korvu_qemu.run: (copy base, bytes) of the moved copy's stub_data_area."""
    start, end = data_area(image)

    def inspect(read_memory, transcript):
        base = copy_base(image, transcript)
        return None if base is None else (base, read_memory(base + start, end - start))
    return inspect


def copy_data_area_report(image, inspected):
    """The harness's "KH: copy_data_area" line on the copy's data area as decompress_kernel finds it: zero
    apart from the return address of the call, the word below the end of stub_stack, which points into
    the copy. A failure names the first other word that is not zero (as an offset in the part) and
    counts them among all the other words."""
    if inspected is None:
        return "KH: copy_data_area not read"
    base, data = inspected
    start, end = data_area(image)
    return_slot = image.symbol("stub_stack_end").value - WORD - start
    not_zero = []
    for at in range(0, len(data), WORD):
        word, = struct.unpack_from("<Q", data, at)
        if at == return_slot and base <= word < base + start:
            continue
        if word:
            not_zero.append((at, word))
    if not not_zero:
        return "KH: copy_data_area zero ok"
    at, word = not_zero[0]
    return (f"KH: copy_data_area FAIL at +{start + at:#x} is 0x{word:016x}, words not zero {len(not_zero)} "
            f"of {len(data) // WORD - 1}")


def check(case, result, fill, image, harness_lines=(), paths=None, constants=None):
    problems = []
    lines = [korvu_qemu.TERMINAL_CONTROL.sub("", line) for line in result.lines()] + list(harness_lines)
    if result.timed_out and case.status is not None:
        problems.append(f"timed out after {case.timeout:.0f} s")
    elif result.status != case.status:
        problems.append(f"exit status {result.status}, expected {case.status}")
    elif case.wait_for and case.status == boot_case.QUIT_STATUS and not result.quit_by_harness:
        problems.append("QEMU ended by itself before it was told to quit")
    missing = find_in_order([fill(p) for p in case.expect], lines)
    if missing is not None:
        problems.append(f"line missing or out of order: {missing!r}")
    for pattern in map(fill, case.expect_any):
        if not any(matches(pattern, line) for line in lines):
            problems.append(f"line missing: {pattern!r}")
    if case.echo and case.cmdline is not None:
        echo = "KT: cmdline " + quoted(kernel_command_line(case, fill(case.cmdline)))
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
        problems += check_halted(case, result, image)
    for extra in case.checks:
        problems += extra(result, paths, constants)
    return problems


def run_case(case, paths, constants):
    if case.efi_boot == "loader":
        paths = dict(paths, efi_loader=paths["efi_loader_x64" if case.road == "ovmf64" else "efi_loader_ia32"])
    needs = case.needs - {"guests"} | ({"part_elf"} if "image" in case.needs else set())
    for need in sorted(needs):
        if not os.path.exists(paths[need]):
            return [f"{need} not found at {paths[need]}"], None, []
    image = korvu_build.Image.load(paths["image"], paths["part_elf"], constants) if "image" in case.needs else None
    with tempfile.TemporaryDirectory(prefix="korvu-case-") as scratch:
        if case.payload in guests.GUESTS:
            paths = dict(paths, **{case.payload: guests.make_guest(case.payload, scratch, constants)})
        if case.payload in image_variants.VARIANTS:
            paths = dict(paths, **{case.payload: image_variants.make_variant(case.payload, image, scratch)})
        values = placeholder_values(case, image) if image else {}
        initrd_path = None
        if case.initrd is not None:
            data = case.initrd.data()
            initrd_path = os.path.join(scratch, "initrd.bin")
            with open(initrd_path, "wb") as f:
                f.write(data)
            values.update(initrd_size=str(len(data)), initrd_crc32=f"0x{zlib.crc32(data):08x}")
        volume = [(initrd.data(), path) for initrd, path in case.volume]
        if volume and case.initrd is None:
            joined = b"".join(data for data, _ in volume)
            values.update(initrd_size=str(len(joined)), initrd_crc32=f"0x{zlib.crc32(joined):08x}")

        def fill(text):
            for key, value in values.items():
                text = text.replace("{" + key + "}", value)
            return text

        cmdline = None if case.cmdline is None else fill(case.cmdline)
        payload = paths[case.payload]
        if case.prepare:  # a disk, say, made of the payload, the command line and the initrd
            payload = case.prepare(paths, scratch, cmdline, initrd_path, constants)
        arguments = dict(qemu_args=case.qemu_args, timeout=case.timeout, wait_for=case.wait_for,
                         screen=bool(case.screen_expect or case.screen_block),
                         halt="loop" if case.halt_loop else bool(case.halted_in),
                         registers=bool(case.halted_in or case.halt_loop),
                         inspect=read_copy_data_area(image) if case.read_copy_data_area else None,
                         screen_script=case.screen_script, after_script=case.after_script,
                         bios_log=case.bios_log)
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
                                       case.initrd.data() if case.initrd else None, fill(case.loader), constants)
            return check(case, result, fill, image, []) + problems, result, []
        else:
            if case.halted_in and firmware_started(case):
                arguments["monitor"] = halted_part_commands(case, image)
            result = korvu_qemu.run(case.road, image=payload, append=cmdline or "", initrd=initrd_path,
                                    efi_boot=case.efi_boot, fat_files=volume, **arguments)
        harness_lines = [copy_data_area_report(image, result.inspected)] if case.read_copy_data_area else []
        return check(case, result, fill, image, harness_lines, paths, constants), result, harness_lines


def configured_kernel(build_dir):
    """KORVU_KERNEL of the build directory's cache, "" when it has none."""
    try:
        with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
            for line in f:
                if line.startswith("KORVU_KERNEL:"):
                    return line.rstrip("\n").split("=", 1)[1]
    except FileNotFoundError:
        pass
    return ""


def main(argv=None):
    parser = argparse.ArgumentParser(description=DESCRIPTION, epilog=EPILOG)
    parser.add_argument("name", metavar="NAME", help="the case's name (ctest's test boot_NAME)")
    parser.add_argument("--build-dir", default=".", help="the build directory (default: the current directory)")
    for need, default in DEFAULT_PATHS.items():
        parser.add_argument("--" + need.replace("_", "-"), dest=need, metavar="FILE",
                            help=f"instead of BUILD_DIR/{default}")
    a = parser.parse_args(argv)
    paths = {need: getattr(a, need) or os.path.join(a.build_dir, default) for need, default in DEFAULT_PATHS.items()}
    if a.name not in cases.BY_NAME:
        close = difflib.get_close_matches(a.name, cases.BY_NAME, n=5, cutoff=0.5)
        parser.error(f"no boot case {a.name!r}" + (f"; close ones: {', '.join(close)}" if close else ""))
    case = cases.BY_NAME[a.name]
    if "image" in case.needs and not a.image and configured_kernel(a.build_dir):
        print(f"boot case {case.name} skipped: it {OWN_KERNEL_SKIP_REASON}")
        return SKIPPED_STATUS
    try:
        constants = korvu_build.load_constants(a.build_dir)
    except FileNotFoundError as error:
        parser.error(str(error))
    problems, result, harness_lines = run_case(case, paths, constants)
    if not problems:
        print(f"boot case {case.name}: pass ({result.elapsed:.1f} s)")
        return 0
    print(f"boot case {case.name}: FAIL")
    for p in problems:
        print("  " + p)
    if result is not None:
        print("--- command:\n" + " ".join(result.command))
        print("--- serial transcript:\n" + result.transcript.rstrip())
        if harness_lines:
            print("--- harness:\n" + "\n".join(harness_lines))
        if result.qemu_log.strip():
            print("--- qemu:\n" + result.qemu_log.rstrip())
        if result.registers is not None:
            print("--- registers:\n" + " ".join(f"{n}={v:#x}" for n, v in result.registers.items()))
        if result.screen is not None:
            print("--- screen:\n" + "\n".join(result.screen).rstrip())
    return 1


if __name__ == "__main__":
    sys.exit(main())
