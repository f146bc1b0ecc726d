"""The EFI test loader (tests/boot/efi_loader/efi_loader.cpp) as the boot tests drive it: its
configuration, what it reports ("KE: ..." lines) and the checks of a handover boot against that report,
made by run_case.py for every case that the loader boots:

- the loader's own report: as many map lines as it announced, the entry it called at the part's address
  plus the header's firmware_entry_offset (+ 0x200 for the 64-bit entry), the command line's length and
  the initrd's size and CRC-32 as the case gave them, and after hog=all no free range left that could
  hold memory_needed bytes;
- the processor state of the 32-bit hand-over as the loader reports it: the firmware's own with paging on
  (OVMF ia32 runs so) by default, paging and interrupts off with paging=off;
- a processor halted in a handover entry (halted_in efi_loader_entry_64 or efi_loader_entry_32): the
  arguments as the entry receives them, RDI/RSI/RDX = image handle, system table, block on x64; on ia32
  the stack (return address, image handle, system table, block) and paging as the loader reported it;
- on ia32, a processor halted in the running part's EFI stub (efi_main, efi_stub_halt): the page tables
  in CR3, which every firmware call reloads, inside the memory the loader reserved for the part;
- once the test kernel reports (each when its lines are there): the block address; the memory ranges
  (kt.ranges=list) against the loader's map converted to E820 types, as byte coverage per type (the
  stub's own allocations split and join firmware descriptors, never change their E820 type); the
  framebuffer (kt.framebuffer=WxH) as the stub describes the loader's first console-out GOP (else its
  first GOP); the loader's record (kt.loader_record=first) at the same address with the same type,
  length and CRC-32; the part (kt.part=moved|kept) moved away from, or kept at, where the loader put it;
  on ia32 the page tables in CR3 at the kernel's entry inside the kernel's own memory, memory_needed bytes
  from its output address, the only memory the block's table gives as usable that nothing else may use.
- with final_map=yes, the firmware's map as the stub ended boot services on it (KE: final lines): the
  part where the stub left it, up to the end of the kernel's memory image (its output address +
  memory_needed), lies in EfiLoaderData, the type of the stub's reservation, and nowhere in memory the
  firmware could still hand out or owns. The block's table cannot show this: it gives EfiLoaderData and
  free memory alike as usable.
"""
import dataclasses
import importlib.util
import re
import zlib

HEX = "(0x[0-9a-f]+)"
LOADER_LINE = re.compile(rf"KE: korvu efi test loader on (x64|ia32) firmware, image handle {HEX}, system table {HEX}")
HEADER_LINE = re.compile(rf"KE: header version {HEX} preferred {HEX} memory_needed {HEX} alignment {HEX} "
                         rf"entry_offset {HEX}")
PART_LINE = re.compile(rf"KE: protected-mode part {HEX} bytes at {HEX}, reserved {HEX}")
BLOCK_LINE = re.compile(rf"KE: block {HEX} preferred {HEX}")
CMDLINE_LINE = re.compile(rf"KE: cmdline {HEX} length (\d+)")
INITRD_LINE = re.compile(rf"KE: initrd {HEX} size (\d+) crc32 {HEX}")
RECORD_LINE = re.compile(rf"KE: record {HEX} type {HEX} length (\d+) crc32 {HEX}")
GOP_LINE = re.compile(rf"KE: gop (\d+) (\d+)x(\d+) format (\d+) masks {HEX} {HEX} {HEX} {HEX} stride (\d+) "
                      rf"base {HEX} console_out ([01])")
MAP_HEAD_LINE = re.compile(r"KE: memory map (\d+) descriptors of (\d+) bytes, version (\d+)")
MAP_LINE = re.compile(rf"KE: map (\d+) {HEX} {HEX}")
ENTERING_LINE = re.compile(rf"KE: entering the (64|32)-bit handover entry at {HEX}(.*)")
ENTRY_STATE = re.compile(rf" with paging (on|off), interrupts (on|off), cr0 {HEX} cr4 {HEX}")
PLACE_ERROR_LINE = re.compile(rf"KE: error cannot place the (part|block) at {HEX} status {HEX}")
FINAL_PART_LINE = re.compile(rf"KE: final part {HEX}")
FINAL_HEAD_LINE = re.compile(r"KE: final map (\d+) descriptors")
FINAL_LINE = re.compile(rf"KE: final (\d+) {HEX} {HEX}")

KERNEL_BLOCK_LINE = re.compile(rf"KT: block {HEX}( .*)?")
KERNEL_RANGE_LINE = re.compile(rf"KT: range (\d+) {HEX} {HEX} (\d+)")
KERNEL_FRAMEBUFFER_LINE = re.compile(r"KT: (framebuffer .*) (ok|FAIL)( expected .*)?")
KERNEL_RECORD_LINE = re.compile(rf"KT: loader_record {HEX} type {HEX} length (\d+) crc32 {HEX} (ok|FAIL).*")
KERNEL_PART_LINE = re.compile(rf"KT: part {HEX} preferred {HEX} (moved|kept) (ok|FAIL).*")
KERNEL_CR3_LINE = re.compile(rf"KT: cr3 {HEX}")
KERNEL_OUTPUT_LINE = re.compile(rf"KT: output {HEX}( .*)?")

ENTRY_64_SYMBOL = "efi_loader_entry_64"
ENTRY_32_SYMBOL = "efi_loader_entry_32"
# The running part's EFI stub code, where the processor halts before the move (a stopped efi_main) or
# after a failed step (efi_stub_halt): its page tables are those of every firmware call.
STUB_SYMBOLS = ("efi_main", "efi_stub_halt")
# The ia32 handover's stack at the entry, read through the monitor: return address, handle, table, block.
STACK_COMMAND = "xp /4wx $esp"
# UEFI memory descriptors count pages of 4 KiB (UEFI 2.10, 7.2 EFI_BOOT_SERVICES.GetMemoryMap()).
EFI_PAGE = 0x1000
EFI_CONVENTIONAL_MEMORY = 7
EFI_LOADER_DATA = 2
# UEFI memory types to E820 range types as the EFI roads convert them; types 15 and above are skipped.
E820_OF_EFI = {0: 2, 1: 1, 2: 1, 3: 1, 4: 1, 5: 2, 6: 2, 7: 1, 8: 5, 9: 3, 10: 4, 11: 2, 12: 2, 13: 2, 14: 7}
E820_USABLE = 1

def load_constants(path):
    """The constants module that tools/constants generates from the C++ records (generated/korvu_constants.py
    of a build directory)."""
    spec = importlib.util.spec_from_file_location("korvu_constants", path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


# The initrd's name on the loader's volume.
INITRD_NAME = "initrd.bin"


def loader_config(options, command_line=None, initrd=False):
    """The configuration file: the space-separated KEY=VALUE words of options one per line, then the
    command line (when there is one, even empty) and the initrd (\\initrd.bin) when the case has one."""
    lines = options.split()
    for word in lines:
        if "=" not in word or word.startswith(("cmdline=", "initrd=")):
            raise ValueError(f"EFI test loader option {word!r}: KEY=VALUE, and not cmdline= or initrd=")
    if command_line is not None:
        lines.append("cmdline=" + command_line)
    if initrd:
        lines.append("initrd=\\" + INITRD_NAME)
    return "".join(line + "\n" for line in lines)


@dataclasses.dataclass
class LoaderFacts:
    firmware: str  # "x64" or "ia32"
    handle: int
    system_table: int
    header: dict  # version, preferred, memory_needed, alignment, entry_offset
    part: int  # where the loader put the protected-mode part
    part_bytes: int
    part_reserved: int  # bytes the loader reserved from the part's address
    block: int
    block_preferred: int  # preferred_load_address as the loader left it in the block
    command_line: object  # (address, length) or None
    initrd: object  # (address, size, crc32) or None
    record: object  # (address, type, length, crc32) or None
    displays: list  # dicts of the GOP lines, in the firmware's handle order
    map_count: object  # descriptors announced by the map's head line
    memory_map: list  # (UEFI type, base, pages) as the loader saw them just before the hand-over
    entry: object  # (bits, address) of the handover entry called, or None
    entry_state: object  # 32-bit: (paging on, interrupts on, cr0, cr4) as the entry is called, or None


def _search(pattern, lines):
    for line in lines:
        found = pattern.fullmatch(line)
        if found:
            return found
    return None


def _numbers(found):
    return tuple(int(g, 0) for g in found.groups())


def loader_facts(lines):
    """The loader's report, or None when it did not get as far as placing the part."""
    head, header, part, block = (_search(p, lines) for p in (LOADER_LINE, HEADER_LINE, PART_LINE, BLOCK_LINE))
    if not (head and header and part and block):
        return None
    command_line, initrd, record = (_search(p, lines) for p in (CMDLINE_LINE, INITRD_LINE, RECORD_LINE))
    map_head, entering = _search(MAP_HEAD_LINE, lines), _search(ENTERING_LINE, lines)
    displays = []
    for line in lines:
        found = GOP_LINE.fullmatch(line)
        if found:
            values = _numbers(found)
            displays.append(dict(zip(("index", "width", "height", "format", "red_mask", "green_mask", "blue_mask",
                                      "reserved_mask", "stride", "base", "console_out"), values)))
    version, preferred, needed, alignment, entry_offset = _numbers(header)
    state = entering and ENTRY_STATE.fullmatch(entering.group(3))
    return LoaderFacts(
        firmware=head.group(1), handle=int(head.group(2), 16), system_table=int(head.group(3), 16),
        header=dict(version=version, preferred=preferred, memory_needed=needed, alignment=alignment,
                    entry_offset=entry_offset),
        part=int(part.group(2), 16), part_bytes=int(part.group(1), 16), part_reserved=int(part.group(3), 16),
        block=int(block.group(1), 16), block_preferred=int(block.group(2), 16),
        command_line=_numbers(command_line) if command_line else None,
        initrd=_numbers(initrd) if initrd else None, record=_numbers(record) if record else None,
        displays=displays, map_count=int(map_head.group(1)) if map_head else None,
        memory_map=[_numbers(found) for found in map(MAP_LINE.fullmatch, lines) if found],
        entry=(int(entering.group(1)), int(entering.group(2), 16)) if entering else None,
        entry_state=(state.group(1) == "on", state.group(2) == "on", int(state.group(3), 16),
                     int(state.group(4), 16)) if state else None)


# ---- The loader's own report.

def check_loader_report(facts, command_line, initrd_data, options, constants):
    problems = []
    if facts.map_count is not None and facts.map_count != len(facts.memory_map):
        problems.append(f"the loader announced {facts.map_count} map descriptors and printed "
                        f"{len(facts.memory_map)}")
    if facts.entry is not None:
        bits, address = facts.entry
        distance = constants.KORVU_EFI_LOADER_ENTRY_64 - constants.KORVU_EFI_LOADER_ENTRY_32
        expected = facts.part + facts.header["entry_offset"] + (distance if bits == 64 else 0)
        if (bits == 64) != (facts.firmware == "x64") or address != expected:
            problems.append(f"the loader entered the {bits}-bit entry at {address:#x}, expected the "
                            f"{64 if facts.firmware == 'x64' else 32}-bit one at {expected:#x}")
    settings = dict(word.split("=", 1) for word in options.split())
    if facts.entry is not None and facts.entry[0] == 32:
        problems += check_entry_state(facts, settings.get("paging", "firmware"), constants)
    if command_line is not None and (facts.command_line is None or facts.command_line[1] != len(command_line)):
        problems.append(f"the loader's command line (address, length) {facts.command_line}, expected "
                        f"{len(command_line)} bytes")
    if initrd_data is not None:
        expected = (len(initrd_data), zlib.crc32(initrd_data))
        if facts.initrd is None or facts.initrd[1:] != expected:
            problems.append(f"the loader's initrd (size, crc32) {facts.initrd and facts.initrd[1:]}, expected "
                            f"{expected}")
    for name, placed in (("part", facts.part), ("block", facts.block)):
        wanted = settings.get(name, "any")
        if wanted == "any":
            continue
        wanted = facts.header["preferred"] if wanted == "preferred" else int(wanted, 0)
        if wanted != placed:
            problems.append(f"the loader put the {name} at {placed:#x}, not at {wanted:#x}")
    preferred = settings.get("preferred")
    expected = facts.header["preferred"] if preferred is None else facts.part if preferred == "part" else int(preferred, 0)
    if facts.block_preferred != expected:
        problems.append(f"the block's preferred_load_address is {facts.block_preferred:#x}, expected {expected:#x}")
    if settings.get("hog") == "all":
        needed = facts.header["memory_needed"]
        for kind, base, pages in facts.memory_map:
            if kind == EFI_CONVENTIONAL_MEMORY and pages * EFI_PAGE >= needed:
                problems.append(f"after hog=all the free range {base:#x}+{pages * EFI_PAGE:#x} still holds "
                                f"memory_needed ({needed:#x}) bytes")
    return problems


def check_entry_state(facts, paging, constants):
    """The 32-bit hand-over in the state its paging word asks for: the firmware's own, which on OVMF ia32
    has paging on (else the case would not call the entry as EFI-aware loaders do), or paging and
    interrupts off."""
    if facts.entry_state is None:
        return ["the loader did not report the processor state of the 32-bit hand-over"]
    paging_on, interrupts_on, cr0, _ = facts.entry_state
    if paging_on != bool(cr0 & constants.KORVU_CR0_PAGING):
        return [f"the loader reports paging {'on' if paging_on else 'off'} with cr0 {cr0:#x}"]
    if paging == "off" and (paging_on or interrupts_on):
        return [f"paging=off, but the 32-bit entry is called with paging {'on' if paging_on else 'off'}, "
                f"interrupts {'on' if interrupts_on else 'off'}"]
    if paging != "off" and not paging_on:
        return [f"the firmware's state at the 32-bit entry has paging off (cr0 {cr0:#x}): not the state of OVMF "
                "ia32 that EFI-aware loaders call it in"]
    return []


def check_refused_place(lines, options):
    """A part that the loader could not place at the preferred address: that address was asked for."""
    header, refused = _search(HEADER_LINE, lines), _search(PLACE_ERROR_LINE, lines)
    if not (header and refused and refused.group(1) == "part" and "part=preferred" in options.split()):
        return []
    preferred, asked = _numbers(header)[1], int(refused.group(2), 16)
    return [] if asked == preferred else [f"the loader asked for the part at {asked:#x}, not at the preferred "
                                          f"{preferred:#x}"]


# ---- A processor halted in a handover entry.

def _stack_words(answer):
    """The words of an "xp /Nwx" answer."""
    return [int(w, 16) for w in re.findall(r"0x([0-9a-fA-F]{8})\b", answer.split(":", 1)[1])] if ":" in answer else []


def check_handover_arguments(facts, result, constants):
    """The entry's arguments as the halted processor holds them."""
    registers = result.registers or {}
    if facts.firmware == "x64":
        held = {name: registers.get(name) for name in ("RDI", "RSI", "RDX")}
        expected = {"RDI": facts.handle, "RSI": facts.system_table, "RDX": facts.block}
        return [f"{name} is {held[name]:#x} at the 64-bit entry, expected {value:#x}" if held[name] is not None
                else f"no {name} among the registers" for name, value in expected.items() if held[name] != value]
    problems = []
    paging_on = facts.entry_state is not None and facts.entry_state[0]
    cr0 = registers.get("CR0")
    if cr0 is None or bool(cr0 & constants.KORVU_CR0_PAGING) != paging_on:
        problems.append(f"paging is {'on' if cr0 is not None and cr0 & constants.KORVU_CR0_PAGING else 'off'} at "
                        f"the 32-bit entry (CR0 {cr0 or 0:#x}), the loader called it with paging "
                        f"{'on' if paging_on else 'off'}")
    words = _stack_words((result.monitor or {}).get(STACK_COMMAND, ""))
    expected = [facts.handle, facts.system_table, facts.block]
    if words[1:4] != expected:
        problems.append(f"the 32-bit entry's stack holds {[hex(w) for w in words]}, expected a return address "
                        f"then {[hex(w) for w in expected]}")
    return problems


# ---- The 32-bit road's page tables.

def _span(start, length):
    return f"{start:#x}-{start + length:#x}"


def check_stub_page_tables(facts, result, constants):
    """ia32, the processor halted in the running part's stub: CR3's tables, which every firmware call
    reloads, lie in the memory the loader reserved for the part."""
    cr3 = (result.registers or {}).get("CR3")
    if cr3 is None:
        return ["no CR3 among the registers"]
    size = constants.KORVU_IDENTITY_PAGE_TABLES_SIZE
    if facts.part <= cr3 and cr3 + size <= facts.part + facts.part_reserved:
        return []
    return [f"the page tables {_span(cr3, size)} of the firmware calls lie outside the loader's reservation for the "
            f"part {_span(facts.part, facts.part_reserved)}"]


def check_kernel_page_tables(facts, lines, constants):
    """ia32: at the kernel's entry CR3's tables lie in the kernel's own memory, memory_needed bytes from its
    output address (which the stub reserved with the moved part). Elsewhere they would lie in memory that
    the firmware held or that the block's table gives the kernel as free; a fault names those ranges."""
    cr3, output = _search(KERNEL_CR3_LINE, lines), _search(KERNEL_OUTPUT_LINE, lines)
    if facts.firmware != "ia32" or not (cr3 and output):
        return []
    cr3, output = int(cr3.group(1), 16), int(output.group(1), 16)
    size, needed = constants.KORVU_IDENTITY_PAGE_TABLES_SIZE, facts.header["memory_needed"]
    if output <= cr3 and cr3 + size <= output + needed:
        return []
    ranges = [tuple(int(g, 0) for g in found.groups()[1:]) for found in map(KERNEL_RANGE_LINE.fullmatch, lines)
              if found]
    usable = [_span(base, length) for base, length, kind in ranges
              if kind == E820_USABLE and base < cr3 + size and cr3 < base + length]
    held = [f"type {kind} {_span(base, pages * EFI_PAGE)}" for kind, base, pages in facts.memory_map
            if base < cr3 + size and cr3 < base + pages * EFI_PAGE]
    return [f"the page tables {_span(cr3, size)} at the kernel's entry lie outside the kernel's memory "
            f"{_span(output, needed)}: in the loader's map {', '.join(held) or 'nothing'}; usable in the block's table "
            f"{', '.join(usable) or 'nothing'}"]


# ---- The test kernel's report against the loader's.

def e820_coverage(ranges):
    """{E820 type: merged [start, end) intervals} of (base, length, type) ranges."""
    by_type = {}
    for base, length, kind in ranges:
        by_type.setdefault(kind, []).append((base, base + length))
    merged = {}
    for kind, intervals in by_type.items():
        out = []
        for start, end in sorted(intervals):
            if out and start <= out[-1][1]:
                out[-1] = (out[-1][0], max(out[-1][1], end))
            else:
                out.append((start, end))
        merged[kind] = out
    return merged


def converted_map(memory_map):
    """The loader's descriptors as E820 ranges (base, length, type), skipped types left out."""
    return [(base, pages * EFI_PAGE, E820_OF_EFI[kind]) for kind, base, pages in memory_map if kind in E820_OF_EFI]


def check_memory_ranges(facts, lines):
    reported = [tuple(int(g, 0) for g in found.groups()[1:]) for found in map(KERNEL_RANGE_LINE.fullmatch, lines)
                if found]
    if not reported:
        return []
    expected, observed = e820_coverage(converted_map(facts.memory_map)), e820_coverage(reported)
    problems = []
    for kind in sorted(set(expected) | set(observed)):
        if expected.get(kind, []) != observed.get(kind, []):
            problems.append(f"E820 type {kind}: the block covers {_intervals(observed.get(kind, []))}, the "
                            f"loader's map {_intervals(expected.get(kind, []))}")
    return problems


def _intervals(intervals):
    return ", ".join(f"{start:#x}-{end:#x}" for start, end in intervals) or "nothing"


def _channels(masks):
    """(bits, shift) of each mask: the run of set bits from the lowest one."""
    out = []
    for mask in masks:
        if not mask:
            out.append((0, 0))
            continue
        shift = (mask & -mask).bit_length() - 1
        bits = 0
        while mask >> (shift + bits) & 1:
            bits += 1
        out.append((bits, shift))
    return out


def expected_framebuffer(display, constants):
    """The kernel's framebuffer line (up to its verdict) for a GOP display."""
    width, height, stride, fmt = display["width"] & 0xFFFF, display["height"] & 0xFFFF, display["stride"], display["format"]
    if fmt == 0:
        depth, line, channels = 32, stride * 4, [(8, 0), (8, 8), (8, 16), (8, 24)]
    elif fmt == 1:
        depth, line, channels = 32, stride * 4, [(8, 16), (8, 8), (8, 0), (8, 24)]
    elif fmt == 2:
        channels = _channels([display[m] for m in ("red_mask", "green_mask", "blue_mask", "reserved_mask")])
        depth = sum(bits for bits, _ in channels)
        line = (depth * stride & 0xFFFFFFFF) // 8
    else:
        depth, line, channels = 4, width >> 1, [(0, 0)] * 4
    depth, line = depth & 0xFFFF, line & 0xFFFF
    base = display["base"] & 0xFFFFFFFF
    names = ("red", "green", "blue", "reserved")
    return (f"framebuffer {width}x{height} kind {constants.KORVU_DISPLAY_KIND_EFI_FRAMEBUFFER:#04x} depth {depth} line {line} base 0x{base:08x} "
            f"size {height * line & 0xFFFFFFFF} word32 1 flags 0x00000001 "
            + " ".join(f"{name} {bits}@{shift}" for name, (bits, shift) in zip(names, channels)))


def check_framebuffer(facts, lines, constants):
    found = _search(KERNEL_FRAMEBUFFER_LINE, lines)
    if not found or not facts.displays:
        return []
    chosen = next((d for d in facts.displays if d["console_out"]), facts.displays[0])
    expected = expected_framebuffer(chosen, constants)
    if found.group(1) != expected:
        return [f"the kernel's {found.group(1)!r} is not the loader's GOP {chosen['index']}: {expected!r}"]
    return []


def check_kernel_report(facts, lines, constants):
    problems = []
    block = _search(KERNEL_BLOCK_LINE, lines)
    if block and int(block.group(1), 16) != facts.block:
        problems.append(f"the kernel got the block {block.group(1)}, the loader filled {facts.block:#x}")
    problems += check_memory_ranges(facts, lines)
    problems += check_framebuffer(facts, lines, constants)
    record = _search(KERNEL_RECORD_LINE, lines)
    if record and facts.record and tuple(int(g, 0) for g in record.groups()[:4]) != facts.record:
        problems.append(f"the kernel's first record {record.group(0)!r} is not the loader's "
                        f"{tuple(hex(v) for v in facts.record)}")
    problems += check_kernel_page_tables(facts, lines, constants)
    part = _search(KERNEL_PART_LINE, lines)
    if part:
        run, preferred = int(part.group(1), 16), int(part.group(2), 16)
        where = preferred if part.group(3) == "moved" else run
        if where != facts.part:
            problems.append(f"the kernel's part line says the part was at {where:#x}, the loader put it at "
                            f"{facts.part:#x}")
    return problems


# ---- The final map: the memory the kernel runs in belongs to the stub.

def output_address(run, alignment, constants):
    """The extractor's output address for a part running at run: rounded up to the alignment, at least
    kernel_link_base."""
    aligned = (run + alignment - 1) & -alignment if alignment else 0
    return max(aligned, constants.KORVU_KERNEL_LINK_BASE)


def uncovered(start, end, intervals):
    """The pieces of [start, end) that no (start, end) of intervals covers."""
    gaps, at = [], start
    for low, high in sorted(intervals):
        if high <= at or low >= end:
            continue
        if low > at:
            gaps.append((at, low))
        at = max(at, high)
        if at >= end:
            break
    if at < end:
        gaps.append((at, end))
    return gaps


def check_final_map(facts, lines, constants):
    """With final_map=yes: [part, output + memory_needed) lies in EfiLoaderData of the map the stub ended
    boot services with (the part as the stub left it, and the kernel's memory image)."""
    part = _search(FINAL_PART_LINE, lines)
    if part is None:
        return []
    head = _search(FINAL_HEAD_LINE, lines)
    descriptors = [_numbers(found) for found in map(FINAL_LINE.fullmatch, lines) if found]
    if head is None or int(head.group(1)) != len(descriptors):
        return [f"the loader announced {head and head.group(1)} final map descriptors and printed {len(descriptors)}"]
    run = int(part.group(1), 16)
    output = output_address(run, facts.header["alignment"], constants)
    end = output + facts.header["memory_needed"]
    loader_data = [(base, base + pages * EFI_PAGE) for kind, base, pages in descriptors if kind == EFI_LOADER_DATA]
    problems = []
    for low, high in uncovered(run, end, loader_data):
        kinds = sorted({kind for kind, base, pages in descriptors if base < high and low < base + pages * EFI_PAGE})
        problems.append(f"{low:#x}-{high:#x} of the part at {run:#x} and its kernel image (output {output:#x} to "
                        f"{end:#x}) is not EfiLoaderData in the final map (UEFI types there: "
                        f"{', '.join(map(str, kinds)) or 'none'})")
    return problems


def check(lines, halted_symbol, result, command_line, initrd_data, options, constants):
    """Every check above that the transcript allows; the problems found. constants: the generated
    korvu_constants module of the build."""
    facts = loader_facts(lines)
    if facts is None:  # the loader stopped early: the case's own lines tell why
        return check_refused_place(lines, options)
    problems = check_loader_report(facts, command_line, initrd_data, options, constants)
    if halted_symbol in (ENTRY_64_SYMBOL, ENTRY_32_SYMBOL) and result.halted:
        problems += check_handover_arguments(facts, result, constants)
    if halted_symbol in STUB_SYMBOLS and result.halted and facts.firmware == "ia32":
        problems += check_stub_page_tables(facts, result, constants)
    return problems + check_kernel_report(facts, lines, constants) + check_final_map(facts, lines, constants)
