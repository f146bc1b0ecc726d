"""Boot-test cases of the BIOS road: QEMU's own loader of the boot protocol on SeaBIOS (-kernel, -append,
-initrd), the raw image booted as a floppy and as a hard disk (the boot sector stub), and our BIOS test
loader (tests/boot/bios_loader) for the loaders that QEMU's is not: the setup segment as the stack, no
heap end, the legacy command-line words, a chosen setup_heap_end, A20 closed, too few setup sectors.

Features these cases need beyond the image: bios_loader (the loader's flat binary) and setup_elf
(korvu-setup.elf, for the setup's symbols).
"""
import os
import re
import struct

from boot_case import EARLY_SERIAL, EXTRACTOR_LINES, KERNEL_BASICS, QUIT_STATUS, Case, Initrd

# The setup's own messages.
SETUP_DEBUG_LINE = "early console in setup code"
ANCIENT_LOADER_LINE = "WARNING: Ancient bootloader, some functionality may be limited!"
UNFIT_CPU_LINE = "Unable to boot - please use a kernel appropriate for your CPU."
MISSING_FEATURES_LINE = "This kernel requires the following features not present on the CPU:"
MISSING_SIGNATURE = "No setup signature found..."
# The boot sector stub's message on the screen (its "\r\n\n" leaves an empty line).
STUB_MESSAGE = ("Use a boot loader.", "", "Remove disk and press any key to reboot...")

# Where QEMU's loader, and our loader unless told otherwise, put the setup segment and (QEMU) the command
# line; QEMU's loader enters the setup with SS = DS and SP 0xfff0.
SETUP_SEGMENT = 0x1000
SETUP_BASE = SETUP_SEGMENT * 16
QEMU_COMMAND_LINE = 0x20000
QEMU_STACK_POINTER = 0xFFF0
# Our loader's stack probe: the setup segment from the end of its loaded sectors (the file up to the
# protected-mode part) to its end; the setup clears its zeroed data in there, and its stack lies above.
# The loader's parameters and the command line name it as PROBE, which loader_disk fills from the build.
PROBE = "{stack_probe}"
# Our loader's legacy command-line offsets: one below the header's legacy_command_line_bound (0x8000),
# in the setup segment; one at the bound, in segment 0x9000.
LEGACY_LOW, LEGACY_HIGH, LEGACY_HIGH_ADDRESS = 0x7000, 0x8000, 0x98000
# SeaBIOS answers INT 15h AX=E980h (the performance-state query) as a function it does not have: AH = 86h
# over the AL passed in, the other registers as passed (EDX the query's signature).
PERFORMANCE_STATE_UNSUPPORTED = "0x8680,0,0,0x47534943"

# SeaBIOS prints the memory map it hands out just before it boots.
BIOS_E820 = re.compile(r"^e820 map has (\d+) items:$", re.M)
BIOS_E820_ENTRY = re.compile(r"^\s*\d+: ([0-9a-f]{16}) - ([0-9a-f]{16}) = (\d+)", re.M)
KERNEL_E820 = re.compile(r"^KT: e820 \d+ 0x([0-9a-f]{16}) 0x([0-9a-f]{16}) (\d+)$", re.M)
KERNEL_SIZE = re.compile(r"^KT: (memory_kib_above_1m|memory_88h) (\d+)$", re.M)
KERNEL_STACK_TOP = re.compile(r"^KT: stack_top 0x([0-9a-f]+)$", re.M)
E820_USABLE = 1
KIB, MIB = 1024, 1024 * 1024
# INT 15h E801h counts up to 15 MiB in KiB above 1 MiB, then 64 KiB blocks; SeaBIOS's AH=88h says at most
# 63 MiB.
E801_LOW_LIMIT = 15 * KIB
E801_BLOCK = 64 * KIB
AH88_LIMIT = 63 * KIB


# ---- The setup's symbols (korvu-setup.elf, ELF32) and the image's header.

def elf32_symbols(path):
    """{name: (value, size)} of an ELF32 file's symbol table (System V gABI records)."""
    with open(path, "rb") as f:
        data = f.read()
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    symbols = {}
    for _name, kind, _flags, _addr, offset, size, link, _info, _align, entsize in sections:
        if kind != 2:  # SHT_SYMTAB
            continue
        strings = sections[link][4]
        for at in range(offset + entsize, offset + size, entsize):
            name_at, value, extent, _info, _other, shndx = struct.unpack_from("<IIIBBH", data, at)
            name = data[strings + name_at:data.index(b"\0", strings + name_at)].decode()
            if name and shndx:
                symbols[name] = (value, extent)
    return symbols


def header_u16(image_path, offset):
    with open(image_path, "rb") as f:
        f.seek(offset)
        return struct.unpack("<H", f.read(2))[0]


# ---- Checks after a boot.

def bios_e820(bios_log):
    """The last memory map SeaBIOS printed: [(base, length, type)], or None."""
    found = list(BIOS_E820.finditer(bios_log))
    if not found:
        return None
    count = int(found[-1].group(1))
    entries = BIOS_E820_ENTRY.findall(bios_log, found[-1].end())[:count]
    return [(int(start, 16), int(end, 16) - int(start, 16), int(kind)) for start, end, kind in entries]


def memory_matches_bios(result, paths, k):
    """The block's E820 ranges are the BIOS's, in its order; E801 and AH=88h report the RAM range at
    1 MiB as SeaBIOS does."""
    bios = bios_e820(result.bios_log)
    if not bios:
        return ["SeaBIOS printed no memory map"]
    kernel = [(int(b, 16), int(n, 16), int(t)) for b, n, t in KERNEL_E820.findall(result.transcript)]
    problems = []
    if kernel != bios:
        problems.append(f"the block's memory ranges {kernel} are not the BIOS's {bios}")
    ram = [base + length for base, length, kind in bios if kind == E820_USABLE and base == MIB]
    if not ram:
        return problems + ["the BIOS reported no RAM range at 1 MiB"]
    above = ram[0] - MIB
    e801 = above // KIB if above <= E801_LOW_LIMIT * KIB else \
        E801_LOW_LIMIT + (above - E801_LOW_LIMIT * KIB) // E801_BLOCK * (E801_BLOCK // KIB)
    sizes = {name: int(value) for name, value in KERNEL_SIZE.findall(result.transcript)}
    for name, expected in (("memory_kib_above_1m", e801), ("memory_88h", min(above // KIB, AH88_LIMIT))):
        if sizes.get(name) != expected:
            problems.append(f"{name} is {sizes.get(name)}, the BIOS reports {expected}")
    return problems


def probe_range(k):
    """START-END of the stack probe in a build whose constants are k."""
    return f"{SETUP_BASE + k.KORVU_PROTECTED_PART_FILE_OFFSET:#x}-{SETUP_BASE + k.KORVU_SETUP_SEGMENT_SIZE:#x}"


def with_probe(text, k):
    return text.replace(PROBE, probe_range(k))


def stack_top_is(expected):
    """The setup's stack top, the end of the highest word it changed in the probe, is expected(k, paths)
    in the setup segment."""
    def check(result, paths, k):
        want = SETUP_BASE + expected(k, paths)
        found = KERNEL_STACK_TOP.search(result.transcript)
        if not found or int(found.group(1), 16) != want:
            return [f"the setup's stack top is {found and '0x' + found.group(1)}, not {want:#x}"]
        return []
    return check


def halted_in_setup_halt(result, paths, k):
    """The processor halts in setup_halt's loop, in the setup segment (with interrupts on: each interrupt
    returns into the loop)."""
    if result.registers is None:
        return ["QEMU ended before the processor was seen halted: no registers read"]
    start, size = elf32_symbols(paths["setup_elf"])["setup_halt"]
    ip = result.instruction_pointer()
    if not result.halted:
        return [f"the processor did not halt in a loop (HLT={result.registers.get('HLT')}), last at {ip:#x}"]
    # The instruction pointer of a halted processor lies just behind its HLT.
    if result.registers.get("CS") != SETUP_SEGMENT or not start <= ip - 1 < start + size:
        return [f"the processor halted at {result.registers.get('CS', 0):#x}:{ip - 1:#x}, not in setup_halt "
                f"({SETUP_SEGMENT:#x}:{start:#x}..{start + size:#x})"]
    return []


# ---- Disks for the BIOS test loader.

def loader_disk(parameters=""):
    """prepare() of a case booted by our loader: its sectors, the parameter sector, the image, the command
    line and the initrd, each from a sector boundary on."""
    def prepare(paths, scratch, cmdline, initrd_path, k):
        def sectors(data):
            return data + bytes(-len(data) % k.KORVU_SECTOR_SIZE)
        with open(paths["bios_loader"], "rb") as f:
            loader = sectors(f.read())
        with open(paths["image"], "rb") as f:
            files = [("image", f.read())]
        if cmdline is not None:
            files.append(("cmdline", with_probe(cmdline, k).encode("latin-1") + b"\0"))
        if initrd_path:
            with open(initrd_path, "rb") as f:
                files.append(("initrd", f.read()))
        lba = len(loader) // k.KORVU_SECTOR_SIZE + 1
        words, body = [], b""
        for name, data in files:
            words.append(f"{name}={lba},{len(data)}")
            body += sectors(data)
            lba += len(sectors(data)) // k.KORVU_SECTOR_SIZE
        text = " ".join(words + [with_probe(parameters, k)]).encode()
        if len(text) >= k.KORVU_SECTOR_SIZE:
            raise ValueError("the loader's parameters do not fit their sector")
        disk = os.path.join(scratch, "loader-disk.img")
        with open(disk, "wb") as f:
            f.write(loader + sectors(text) + body)
        return disk
    return prepare


# ---- An image whose 32-bit entry checks the state the setup hands over.

# Placed over the protected-mode part's 32-bit entry: ends QEMU with 0x10 (status 33) when EAX is the
# header's protected_entry_address, ESI the block, ECX, EDX, EBX, EBP and EDI zero, CS 0x10, the data
# segments 0x18, the task register 0x20, no local descriptor table, paging and interrupts off, ESP inside
# the setup segment above its data, and the descriptor table the setup's own (limit 0x27, flat 32-bit code
# at 0x10); else with 0x11 (status 35). The source:
#   cmpl $0x100000, %eax; jne fail; cmpl $BLOCK, %esi; jne fail
#   orl %ecx, %edx; orl %ebx, %edx; orl %ebp, %edx; orl %edi, %edx; jnz fail
#   movl %cs, %edx; cmpw $0x10, %dx; jne fail          (then %ds, %es, %fs, %gs, %ss with 0x18)
#   str %dx; cmpw $0x20, %dx; jne fail; sldt %dx; testw %dx, %dx; jnz fail
#   movl %cr0, %edx; testl $0x80000000, %edx; jnz fail; pushfl; popl %edx; testl $0x200, %edx; jnz fail
#   cmpl $LOWEST, %esp; jb fail; cmpl $HIGHEST, %esp; ja fail
#   subl $8, %esp; sgdt (%esp); cmpw $0x27, (%esp); jne fail; movl 2(%esp), %edx
#   cmpl $TABLE, %edx; jne fail; cmpl $0x00cf9b00, 0x14(%edx); jne fail
#   movb $0x10, %al; outb %al, $0xf4; fail: movb $0x11, %al; outb %al, $0xf4; 1: hlt; jmp 1b
HANDOVER_PROBE = bytes.fromhex(
    "3d000010000f85ad00000081fe111111110f85a100000009ca09da09ea09fa0f85930000008cca6683fa100f8587000000"
    "8cda6683fa18757f8cc26683fa1875778ce26683fa18756f8cea6683fa1875678cd26683fa18755f660f00ca6683fa2075"
    "55660f00c26685d2754c0f20c2f7c20000008075419c5af7c200020000753781fc22222222722f81fc33333333772783ec"
    "080f01042466833c242775198b54240281fa44444444750d817a14009bcf007504b010e6f4b011e6f4f4ebfd")
HANDOVER_PLACEHOLDERS = {"block": 0x11111111, "lowest": 0x22222222, "highest": 0x33333333, "table": 0x44444444}


def handover_probe_image(paths, scratch, cmdline, initrd_path, k):
    symbols = elf32_symbols(paths["setup_elf"])
    table = [value for name, (value, _) in symbols.items() if "handover_descriptor_table" in name]
    values = {"block": SETUP_BASE + symbols["setup_block"][0], "lowest": SETUP_BASE + symbols["setup_data_end"][0],
              "highest": SETUP_BASE + QEMU_STACK_POINTER, "table": SETUP_BASE + table[0]}
    probe = HANDOVER_PROBE
    for name, placeholder in HANDOVER_PLACEHOLDERS.items():
        probe = probe.replace(struct.pack("<I", placeholder), struct.pack("<I", values[name]))
    with open(paths["image"], "rb") as f:
        image = bytearray(f.read())
    part = k.KORVU_PROTECTED_PART_FILE_OFFSET + k.KORVU_ENTRY_32BIT
    image[part:part + len(probe)] = probe
    path = os.path.join(scratch, "handover-probe.img")
    with open(path, "wb") as f:
        f.write(image)
    return path


# ---- The kinds of case.

def bios(name, cmdline="", **fields):
    """QEMU's loader: setup at 0x10000 with SS = DS and SP 0xfff0, heap end 0xfe00, A20 open."""
    fields.setdefault("expect", EXTRACTOR_LINES + ("KT: PASS",))
    return Case(name="bios_" + name, road="bios", payload="image", cmdline=(EARLY_SERIAL + " " + cmdline).strip(),
                **fields)


def loader(name, parameters, cmdline="", **fields):
    """Our loader from a disk: its parameters, then the setup, the extractor and the kernel."""
    fields.setdefault("expect", ("re:KB: entering the setup .*",) + EXTRACTOR_LINES + ("KT: PASS",))
    fields["requires"] = ("bios_loader",) + fields.get("requires", ())
    return Case(name="bios_loader_" + name, road="bios-disk", payload="image",
                cmdline=(EARLY_SERIAL + " " + cmdline).strip(), prepare=loader_disk(parameters), **fields)


def echoed(cmdline):
    """The test kernel echoes the command line that loader_disk gave it, the probe filled in (the
    common echo check knows no PROBE)."""
    def check(result, paths, k):
        echo = f'KT: cmdline "{with_probe(cmdline, k)}"'
        return [] if echo in result.lines() else [f"command line not echoed: {echo!r}"]
    return check


def stack_top(name, parameters, expected, **fields):
    """The setup's stack, found as the highest word it changed in the probe the loader filled."""
    cmdline = f"kt.stack_probe={PROBE}"
    return loader(name, parameters + " probe=" + PROBE, cmdline, echo=False,
                  checks=(stack_top_is(expected), echoed(f"{EARLY_SERIAL} {cmdline}")), **fields)


def unfit_cpu(name, cpu, lines):
    """A processor the setup refuses: its reasons, the closing line, a halt in setup_halt, no kernel."""
    return Case(name="bios_unfit_" + name, road="bios", payload="image", cmdline=EARLY_SERIAL, echo=False,
                expect=lines + (UNFIT_CPU_LINE,), expect_any=(), qemu_args=("-cpu", cpu),
                forbid=(EXTRACTOR_LINES[0], "re:KT: .*"), status=QUIT_STATUS, wait_for=UNFIT_CPU_LINE,
                halt_loop=True, checks=(halted_in_setup_halt,), requires=("setup_elf",), timeout=60.0)


def stub(name, road):
    """The raw image booted by the BIOS: the stub's message, a key, the BIOS boots the disk again."""
    return Case(name="bios_stub_" + name, road=road, payload="image", cmdline=None, expect=(), expect_any=(),
                echo=False, status=QUIT_STATUS, timeout=60.0,
                screen_script=((STUB_MESSAGE[0], 1, ("ret",)), (STUB_MESSAGE[0], 2, ())),
                screen_block=STUB_MESSAGE)


# Every fact the setup gathers, checked by the kernel (and the memory against SeaBIOS's report).
INITRD = Initrd(size=70000, seed=11)
EVERYTHING = ("kt.bios=print kt.keyboard_flags=bda kt.system_configuration=rom "
              f"kt.performance_state={PERFORMANCE_STATE_UNSUPPORTED} "
              "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}")
EVERYTHING_LINES = KERNEL_BASICS + (
    "re:KT: keyboard_flags [0-9]+ ok", "re:KT: system_configuration .* ok", "re:KT: performance_state .* ok",
    "KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok")
SEGMENT_TOP = lambda k, paths: k.KORVU_SETUP_SEGMENT_SIZE - 4  # noqa: E731


CASES = [
    # What the BIOS told the setup, as the kernel finds it in the block: the memory map and sizes
    # (against SeaBIOS's own report), keyboard flags, the configuration table, the performance-state
    # query, the command line where QEMU put it, the initrd.
    bios("everything", EVERYTHING + f" kt.cmdline_address={QEMU_COMMAND_LINE:#x}", initrd=INITRD,
         expect_any=EVERYTHING_LINES + (f"KT: cmdline_address {QEMU_COMMAND_LINE:#010x} ok",),
         bios_log=True, checks=(memory_matches_bios,)),
    bios("small_memory", "kt.bios=print", qemu_args=("-m", "24M"), bios_log=True, checks=(memory_matches_bios,)),
    # "debug": the setup says so on the serial line that earlyprintk gives it, before the extractor.
    bios("debug", "debug", expect=(SETUP_DEBUG_LINE,) + EXTRACTOR_LINES + ("KT: PASS",)),
    bios("no_debug", "", forbid=(SETUP_DEBUG_LINE, ANCIENT_LOADER_LINE)),
    # The state in which the setup enters the 32-bit entry, checked there by a probe in its place.
    Case(name="bios_handover_state", road="bios", payload="image", cmdline="", prepare=handover_probe_image,
         requires=("setup_elf",), expect=(), expect_any=(), echo=False, timeout=60.0),

    # Processors the setup refuses, with its reasons.
    unfit_cpu("no_long_mode", "qemu64,-lm", ("This kernel requires an x86-64 CPU, but only detected an i686 CPU.",)),
    unfit_cpu("no_sse2", "qemu64,-sse2", (MISSING_FEATURES_LINE, "sse2 ")),
    unfit_cpu("no_pae_cmov", "qemu64,-pae,-cmov", (MISSING_FEATURES_LINE, "pae cmov ")),

    # The raw image as a floppy and as a hard disk: the boot sector stub.
    stub("floppy", "bios-floppy"),
    stub("disk", "bios-disk"),

    # Our loader: the ways of loaders that QEMU's is not.
    loader("everything", "heap_end=0xfe00", EVERYTHING, initrd=INITRD, expect_any=EVERYTHING_LINES,
           bios_log=True, checks=(memory_matches_bios,)),
    # The stack top: the loader's SP when SS = DS (a multiple of 4, 0 to 3 giving the segment's last word);
    # else the heap end (or the data end) plus the stack room, past 64 KiB the segment's last word.
    stack_top("stack_in_setup_segment", "stack=ds:0x9002", lambda k, paths: 0x9000),
    stack_top("stack_pointer_below_4", "stack=ds:0x2", SEGMENT_TOP),
    stack_top("heap_end_fe00", "heap_end=0xfe00", SEGMENT_TOP),
    stack_top("heap_end_8000", "heap_end=0x8000", lambda k, paths: 0x8000 + k.KORVU_SETUP_STACK_ROOM),
    stack_top("ancient", "ancient", lambda k, paths: (header_u16(paths["image"], k.KORVU_HEADER_SETUP_HEAP_END)
                                                       + k.KORVU_SETUP_STACK_ROOM),
              expect=("re:KB: entering the setup .*", ANCIENT_LOADER_LINE) + EXTRACTOR_LINES + ("KT: PASS",)),
    loader("legacy_command_line_low", f"legacy={LEGACY_LOW:#x}", f"kt.cmdline_address={SETUP_BASE + LEGACY_LOW:#x}",
           expect_any=KERNEL_BASICS + (f"KT: cmdline_address {SETUP_BASE + LEGACY_LOW:#010x} ok",)),
    loader("legacy_command_line_high", f"legacy={LEGACY_HIGH:#x}", f"kt.cmdline_address={LEGACY_HIGH_ADDRESS:#x}",
           expect_any=KERNEL_BASICS + (f"KT: cmdline_address {LEGACY_HIGH_ADDRESS:#010x} ok",)),
    loader("a20_closed", "a20=closed",
           expect=("re:KB: entering the setup .* A20 closed",) + EXTRACTOR_LINES + ("KT: PASS",)),
    # A loader that loads fewer setup sectors than the header names, here only the one after the boot
    # sector (with the header's magic): the entry finds no signature, says so on the screen and halts.
    loader("missing_setup_sectors", "setup_sectors=1", echo=False, requires=("setup_elf",),
           expect=("re:KB: entering the setup .*",), expect_any=(), forbid=(EXTRACTOR_LINES[0], "re:KT: .*"),
           status=QUIT_STATUS, screen_script=((MISSING_SIGNATURE, 1, ()),), halt_loop=True,
           checks=(halted_in_setup_halt,), timeout=60.0),
]
