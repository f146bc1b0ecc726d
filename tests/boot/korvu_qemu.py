#!/usr/bin/env python3
"""Runs one boot of the Korvu image or of the test kernel in QEMU and returns the serial transcript,
the exit status and, on request, the text screen.

Roads:
  multiboot  the boot-test loader as -kernel, its command line as -append, modules as -initrd "a,b"
  bios       SeaBIOS, QEMU itself loading the image by its boot protocol (-kernel IMG -append -initrd)
  bios-disk  SeaBIOS booting the image as a raw disk (-drive format=raw, a private copy)
  bios-floppy SeaBIOS booting the image as a 1.44 MB floppy (a private copy, zero-padded to that size)
  ovmf64     q35 with OVMF x64: the image as -kernel (efi_boot="kernel", the append text as load options),
             as \\EFI\\BOOT\\BOOTX64.EFI on a FAT disk (efi_boot="disk", no load options), or started
             by the firmware's UEFI shell (efi_boot="shell"): a FAT disk with the image as \\korvu.efi and a
             \\startup.nsh that runs "\\korvu.efi APPEND" (the shell hands the whole line as the load
             options); without a network card, so the boot manager reaches the shell at once, and with a
             key sent to skip the shell's countdown
  ovmf32     q35 with OVMF ia32: -kernel, or a FAT disk whose \\EFI\\BOOT\\BOOTIA32.EFI is efi_app
run_efi_loader() boots either OVMF road from a FAT disk that holds the EFI test loader, the image as
\\korvu.img, its configuration as \\korvu-loader.cfg and further files (initrds) at the root.

Every run: TCG, no display, COM1 into a file, -no-reboot, isa-debug-exit at 0xf4 (a guest write of v
ends QEMU with status 2v+1), a hard time-out, and a private temporary directory, so runs can go in
parallel. The screen (pmemsave of 0xb8000 through QMP) can only be read from a guest that is still
running: give wait_for (a text the guest prints on the serial line before it halts); the screen is
read when that text appears, or at the time-out, and QEMU is then told to quit.

A halted guest can be inspected too: halt polls the processor through QMP (after wait_for, or from the
start without it) until it halts for good: "info registers" shows HLT=1 with the interrupt flag clear,
the byte before the instruction pointer is a HLT instruction, and the next reading shows the same. Its
registers are then those of the halted processor (registers alone reads them once, at the end of the
wait). A guest that ended meanwhile (a triple fault under -no-reboot, say) gives no registers and
quit_by_harness False; one that does not halt by the time-out gives timed_out and its last registers.
inspect(read_memory, transcript), when given, runs after the wait while QEMU still runs: read_memory
(address, length) reads physical memory, transcript is the serial text so far; its result is the
run's inspected. monitor lists monitor commands ("xp /4wx $esp", say) whose answers are read once the
processor has halted for good. halt="loop" waits for a processor that halts with interrupts on, in a loop
around its HLT: the same readings, but the interrupt flag may be set (each interrupt returns into the
loop); in real mode the HLT is found at CS * 16 + IP.

A guest that writes only to the text screen is waited for through it: screen_script is a list of steps
(text, count, keys): wait until the screen shows text at least count times (a text "re:PATTERN": the
regular expression matches the screen's lines joined by line feeds that often, so ^ is the first row's
start), then type keys (QEMU key names, through "sendkey"); after the last step the screen is read,
before any halt is waited for. A step may carry a fourth item, seconds: while its text has not appeared
by then, the keys of the step before are typed again (for a guest that may have discarded them). The
screen each step found is kept in the result's screens. after_script="run" lets the guest run on after
the last step until it ends QEMU itself (or the time-out), instead of telling QEMU to quit.
bios_log keeps SeaBIOS's debug output (port 0x402) in the result.

qmp=True talks to QEMU through QMP even when nothing else needs it (QEMU starts paused and is let go
once the harness is connected, unless the QEMU arguments hold -S), so that the result tells a reset
(a triple fault, say: -no-reboot turns it into QEMU's end) from a power-off and from the harness's own
quit: shutdown_reason is QMP's reason ("guest-reset", "guest-shutdown", "host-qmp-quit"), None when
no QMP session saw the end. stop_at (a serial text, with halt or nothing else to wait for) ends the wait
as soon as it appears, and QEMU is told to quit (stopped). transcript_limit keeps only that many bytes
of the serial line, its start and its end (left_out says what was dropped), however much the guest
wrote.

CLI: korvu_qemu.py ROAD [options] [-- extra QEMU arguments]; prints the transcript, how the run ended,
the status and the screen, and exits with a status of its own for each end (see main()'s help).
"""
import argparse
import dataclasses
import json
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time

QEMU = os.environ.get("KORVU_QEMU", "qemu-system-x86_64")
OVMF_DIR = "/usr/share/OVMF"
OVMF64 = (f"{OVMF_DIR}/OVMF_CODE_4M.fd", f"{OVMF_DIR}/OVMF_VARS_4M.fd")
OVMF32 = (f"{OVMF_DIR}/OVMF32_CODE_4M.secboot.fd", f"{OVMF_DIR}/OVMF32_VARS_4M.fd")
ROADS = ("multiboot", "bios", "bios-disk", "bios-floppy", "ovmf64", "ovmf32")
FLOPPY_BYTES = 1474560  # 3.5-inch, 1.44 MB
BIOS_DEBUG_PORT = 0x402  # SeaBIOS's debug output
DEFAULT_MEMORY = "1G"
SCREEN_ADDRESS = 0xB8000
TIMED_OUT_STATUS = 124
# The CLI's status after a reset of the guest (an even number: no write to port 0xf4 gives it) and
# after an error of the harness itself (a road without what it needs, a tool that failed).
RESET_STATUS = 122
HARNESS_ERROR_STATUS = 2
# QMP's SHUTDOWN reasons that the CLI tells apart.
SHUTDOWN_RESET = "guest-reset"
SHUTDOWN_POWER_OFF = "guest-shutdown"
# isa-debug-exit: a guest write of v to DEBUG_EXIT_PORT ends QEMU with status 2v+1.
DEBUG_EXIT_PORT = 0xF4
# The FAT volumes of the EFI roads: at least this size, more when their files need it.
FAT_VOLUME_BYTES = 32 * 1024 * 1024
FAT_MEBIBYTE = 1024 * 1024
# The EFI test loader's volume: its configuration and the image at the root.
EFI_LOADER_CONFIG = "korvu-loader.cfg"
EFI_LOADER_IMAGE = "korvu.img"
HLT_INSTRUCTION = 0xF4
EFLAGS_INTERRUPT = 1 << 9
CR0_PROTECTION_ENABLE = 1
# Between two QMP readings while waiting for a serial text, for QEMU's end or for a halt.
POLL_INTERVAL = 0.02
# A terminal control sequence (ECMA-48 CSI): ESC [, parameter bytes, a final letter.
TERMINAL_CONTROL = re.compile(r"\x1b\[[0-9;=?]*[A-Za-z]")
# The shell road: the image's name on the volume, the command that startup.nsh runs before the append
# text, and the shell's countdown before it runs startup.nsh, which any key but ESC ends.
SHELL_IMAGE = "korvu.efi"
SHELL_COMMAND = "\\" + SHELL_IMAGE
SHELL_COUNTDOWN = "seconds to skip"
SHELL_KEY = "ret"


@dataclasses.dataclass
class RunResult:
    command: list
    transcript: str  # COM1, carriage returns before line feeds removed
    raw_transcript: bytes  # COM1 byte for byte
    status: object  # QEMU's exit status, None after a time-out
    timed_out: bool
    screen: object  # list of text lines, or None when not read
    registers: object  # {name: int} of "info registers", or None when not read
    halted: bool  # halt: the processor was seen halted for good
    inspected: object  # what inspect returned, or None
    monitor: object  # {command: answer} of the monitor commands, or None when not read
    quit_by_harness: bool  # QEMU was still running at the end of the wait and was told to quit
    qemu_log: str  # QEMU's own standard output and error
    elapsed: float
    bios_log: str = ""  # SeaBIOS's debug output, when asked for
    screens: list = dataclasses.field(default_factory=list)  # the screen each screen_script step found
    shutdown_reason: object = None  # QMP's reason for QEMU's end ("guest-reset", ...), None when not seen
    stopped: bool = False  # stop_at appeared, and QEMU was told to quit
    serial_bytes: int = 0  # what the guest wrote to COM1, in bytes
    left_out: object = None  # with transcript_limit: (offset in raw_transcript, bytes left out there)

    @property
    def reset(self):
        """The guest reset the machine (seen through QMP): a triple fault or a reset request."""
        return self.shutdown_reason == SHUTDOWN_RESET

    def lines(self):
        return self.transcript.split("\n")

    def instruction_pointer(self):
        return _instruction_pointer(self.registers) if self.registers else None


class BootError(Exception):
    pass


def _normalise(raw):
    text = raw.decode("latin-1")
    return "\n".join(line.rstrip("\r") for line in text.replace("\r\n", "\n").split("\n"))


def screen_text(data, columns=80, rows=25):
    """Text-mode memory (character, attribute pairs) as lines of text, trailing blanks removed."""
    lines = []
    for r in range(rows):
        row = data[2 * columns * r:2 * columns * (r + 1)]
        chars = "".join(chr(c) if 0x20 <= c < 0x7F else (" " if c == 0 else ".") for c in row[0::2])
        lines.append(chars.rstrip())
    return lines


def parse_registers(text):
    """The NAME=HEX fields of "info registers" ("ES =0018" included), the first of each name."""
    registers = {}
    for name, value in re.findall(r"\b([A-Z][A-Z0-9]*) ?=([0-9a-fA-F]+)\b", text):
        registers.setdefault(name, int(value, 16))
    return registers


class _Qmp:
    def __init__(self, path, deadline, alive):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        while True:
            try:
                self.sock.connect(path)
                break
            except (FileNotFoundError, ConnectionRefusedError):
                if not alive():
                    self.sock.close()
                    raise BootError("QEMU ended before its QMP socket was up")
                if time.monotonic() > deadline:
                    self.sock.close()
                    raise BootError("QMP socket did not appear")
                time.sleep(0.02)
        self.sock.settimeout(max(1.0, deadline - time.monotonic()))
        self.stream = self.sock.makefile("rwb")
        self.shutdown_reason = None  # of the SHUTDOWN event, once one has been read
        self._read()  # greeting
        self.execute("qmp_capabilities")

    def _read(self):
        while True:
            line = self.stream.readline()
            if not line:
                raise BootError("QMP connection closed")
            message = json.loads(line)
            if "event" not in message:
                return message
            if message["event"] == "SHUTDOWN":
                self.shutdown_reason = message.get("data", {}).get("reason")

    def read_shutdown(self, seconds=2.0):
        """Reads what QEMU sent before it ended, until the connection closes: the SHUTDOWN event's
        reason, or None."""
        try:
            self.sock.settimeout(seconds)
            while self.shutdown_reason is None:
                self._read()
        except (BootError, OSError, ValueError):
            pass
        return self.shutdown_reason

    def execute(self, command, **arguments):
        request = {"execute": command}
        if arguments:
            request["arguments"] = arguments
        self.stream.write(json.dumps(request).encode() + b"\r\n")
        self.stream.flush()
        reply = self._read()
        if "error" in reply:
            raise BootError(f"QMP {command}: {reply['error']}")
        return reply.get("return")

    def close(self):
        try:
            self.stream.close()
            self.sock.close()
        except OSError:
            pass


def _mtools(command):
    """One mtools command; its failure is the harness's error, with what the tool said."""
    try:
        subprocess.run(command, check=True, capture_output=True)
    except subprocess.CalledProcessError as error:
        said = (error.stderr or error.stdout or b"").decode("utf-8", "replace").strip()
        raise BootError(f"{' '.join(command)} failed (status {error.returncode}): {said or 'no message'}") from None


def fat_volume_bytes(file_sizes):
    """The size of a FAT volume for files of these sizes: FAT_VOLUME_BYTES, or what the files take with room
    for the file allocation tables, directories and the last cluster of each file, in whole MiB."""
    needed = sum(file_sizes) * 21 // 20 + len(file_sizes) * 64 * 1024 + 4 * FAT_MEBIBYTE
    return max(FAT_VOLUME_BYTES, -(-needed // FAT_MEBIBYTE) * FAT_MEBIBYTE)


def _make_fat(path, files):
    """A FAT disk image holding files, a list of (source path or bytes, destination path with '/'), sized
    for them (fat_volume_bytes)."""
    sources = []
    for number, (source, destination) in enumerate(files):
        if isinstance(source, bytes):
            data, source = source, f"{path}.{number}"
            with open(source, "wb") as f:
                f.write(data)
        sources.append((source, destination))
    with open(path, "wb") as f:
        f.truncate(fat_volume_bytes([os.path.getsize(source) for source, _ in sources]))
    _mtools(["mformat", "-i", path, "::"])
    made = set()
    for source, destination in sources:
        parts = destination.strip("/").split("/")
        for depth in range(1, len(parts)):
            directory = "/".join(parts[:depth])
            if directory.upper() not in made:
                _mtools(["mmd", "-i", path, "::/" + directory])
                made.add(directory.upper())
        _mtools(["mcopy", "-i", path, source, "::/" + "/".join(parts)])


def _module_list(modules):
    items = []
    for m in modules:
        text = " ".join(m) if isinstance(m, (tuple, list)) else str(m)
        if "," in text:
            raise BootError(f"a module string cannot hold a comma: {text!r}")
        items.append(text)
    return ",".join(items)


def _road_arguments(road, workdir, image, loader, modules, append, initrd, efi_app, efi_boot, fat_files):
    args = []
    if road == "multiboot":
        if not loader or not modules:
            raise BootError("the multiboot road needs the loader and at least one module")
        args += ["-kernel", loader, "-append", append, "-initrd", _module_list(modules)]
    elif road == "bios":
        if not image:
            raise BootError("the bios road needs the image")
        args += ["-kernel", image, "-append", append]
        if initrd:
            args += ["-initrd", initrd]
    elif road == "bios-disk":
        if not image:
            raise BootError("the bios-disk road needs the image")
        disk = os.path.join(workdir, "disk.img")
        shutil.copyfile(image, disk)
        args += ["-drive", f"format=raw,file={disk}"]
    elif road == "bios-floppy":
        if not image or os.path.getsize(image) > FLOPPY_BYTES:
            raise BootError("the bios-floppy road needs an image of at most 1.44 MB")
        floppy = os.path.join(workdir, "floppy.img")
        shutil.copyfile(image, floppy)
        with open(floppy, "r+b") as f:
            f.truncate(FLOPPY_BYTES)
        args += ["-drive", f"if=floppy,format=raw,file={floppy}", "-boot", "a"]
    elif road in ("ovmf64", "ovmf32"):
        code, variables = OVMF64 if road == "ovmf64" else OVMF32
        private_variables = os.path.join(workdir, "vars.fd")
        shutil.copyfile(variables, private_variables)
        args += ["-machine", "q35",
                 "-drive", f"if=pflash,format=raw,unit=0,readonly=on,file={code}",
                 "-drive", f"if=pflash,format=raw,unit=1,file={private_variables}"]
        if efi_boot == "kernel":
            if not image:
                raise BootError(f"the {road} road with efi_boot='kernel' needs the image")
            args += ["-kernel", image, "-append", append]
            if initrd:
                args += ["-initrd", initrd]
        elif efi_boot == "shell":
            if not image:
                raise BootError(f"the {road} road with efi_boot='shell' needs the image")
            script = f"fs0:\r\n{SHELL_COMMAND} {append}\r\n".encode("latin-1")
            fat = os.path.join(workdir, "fat.img")
            _make_fat(fat, [(image, SHELL_IMAGE), (script, "startup.nsh")] + list(fat_files))
            args += ["-drive", f"format=raw,file={fat}", "-net", "none"]
        elif efi_boot == "disk":
            app = efi_app or image
            if not app:
                raise BootError(f"the {road} road with efi_boot='disk' needs an EFI application")
            name = "BOOTX64.EFI" if road == "ovmf64" else "BOOTIA32.EFI"
            fat = os.path.join(workdir, "fat.img")
            _make_fat(fat, [(app, f"EFI/BOOT/{name}")] + list(fat_files))
            args += ["-drive", f"format=raw,file={fat}"]
        else:
            raise BootError(f"unknown efi_boot {efi_boot!r}")
    else:
        raise BootError(f"unknown road {road!r}; roads: {', '.join(ROADS)}")
    return args


def run(road, *, image=None, loader=None, modules=(), append="", initrd=None, efi_app=None, efi_boot="kernel",
        fat_files=(), qemu_args=(), timeout=60.0, screen=False, wait_for=None, screen_size=(80, 25),
        halt=False, registers=False, inspect=None, monitor=(), screen_script=(), bios_log=False,
        serial_keys=(), keep_dir=False, after_script="quit", qmp=False, stop_at=None, transcript_limit=None):
    """One boot; see the module text for the roads. modules: paths or (path, arguments) pairs.
    serial_keys: (text, key) pairs, in order: when text appears on the serial line, the key is typed."""
    if stop_at is not None and (wait_for or screen_script):
        raise BootError("stop_at ends a plain wait or the wait for a halt, not wait_for or screen_script")
    if road in ("ovmf64", "ovmf32") and efi_boot == "shell":
        serial_keys = ((SHELL_COUNTDOWN, SHELL_KEY),) + tuple(serial_keys)
    workdir = tempfile.mkdtemp(prefix="korvu-qemu-")
    serial = os.path.join(workdir, "serial.txt")
    qmp_path = os.path.join(workdir, "qmp.sock")
    log_path = os.path.join(workdir, "qemu.log")
    command = [QEMU, "-accel", "tcg", "-display", "none", "-no-reboot",
               "-serial", f"file:{serial}", "-device", "isa-debug-exit,iobase=0xf4,iosize=0x04"]
    if "-m" not in qemu_args:
        command += ["-m", DEFAULT_MEMORY]
    use_qmp = bool(screen or wait_for or halt or registers or inspect or screen_script or serial_keys or qmp
                   or stop_at is not None)
    if use_qmp:
        command += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
    # Paused until the harness is connected, so that no event of the guest's is missed.
    start_paused = qmp and "-S" not in qemu_args
    if start_paused:
        command += ["-S"]
    bios_log_path = os.path.join(workdir, "bios.log")
    if bios_log:
        command += ["-chardev", f"file,id=biosdebug,path={bios_log_path}",
                    "-device", f"isa-debugcon,iobase={BIOS_DEBUG_PORT:#x},chardev=biosdebug"]
    try:
        command += _road_arguments(road, workdir, image, loader, modules, append, initrd, efi_app, efi_boot,
                                   fat_files)
        command += list(qemu_args)
        start = time.monotonic()
        deadline = start + timeout
        with open(log_path, "wb") as log:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
        watched = _Watched()
        try:
            if use_qmp:
                watched = _watch(process, serial, qmp_path, deadline, screen or bool(screen_script), wait_for,
                                 screen_size, halt, registers, inspect, monitor, screen_script, after_script,
                                 serial_keys, stop_at=stop_at, start_paused=start_paused)
            timed_out = watched.timed_out
            try:
                process.wait(timeout=max(0.1, deadline - time.monotonic()))
            except subprocess.TimeoutExpired:
                timed_out = True
        finally:
            if process.poll() is None:
                process.kill()
                process.wait()
        elapsed = time.monotonic() - start
        raw, serial_bytes, left_out = _read_serial(serial, transcript_limit)
        with open(log_path, "rb") as f:
            qemu_log = f.read().decode("utf-8", "replace")
        bios_text = ""
        if bios_log and os.path.exists(bios_log_path):
            with open(bios_log_path, "rb") as f:
                bios_text = f.read().decode("latin-1")
        return RunResult(command=command, transcript=_normalise(raw), raw_transcript=raw,
                         status=None if timed_out else process.returncode, timed_out=timed_out, screen=watched.screen,
                         registers=watched.registers, halted=watched.halted, inspected=watched.inspected,
                         monitor=watched.monitor,
                         quit_by_harness=watched.quit_sent, qemu_log=qemu_log,
                         elapsed=elapsed, bios_log=bios_text, screens=watched.screens,
                         shutdown_reason=watched.shutdown_reason, stopped=watched.stopped, serial_bytes=serial_bytes,
                         left_out=left_out)
    finally:
        if not keep_dir:
            shutil.rmtree(workdir, ignore_errors=True)


def _read_serial(path, limit=None):
    """The bytes of the serial line, their number and what was left out: with limit, at most that many
    bytes, the first three quarters of them from the start and the rest from the end, and (offset of the
    gap, bytes left out); the whole line and None otherwise."""
    if not os.path.exists(path):
        return b"", 0, None
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        if limit is None or size <= limit:
            raw = f.read()
            return raw, len(raw), None
        head = f.read(limit * 3 // 4)
        f.seek(size - (limit - len(head)))
        tail = f.read()
    return head + tail, size, (len(head), size - len(head) - len(tail))


class _SerialText:
    """Whether a text has appeared on the serial line (carriage returns before line feeds dropped), reading
    only what was added since the last look: a guest that floods the line costs no more than its bytes."""

    def __init__(self, path, text):
        self.path = path
        self.text = text.encode("utf-8", "surrogateescape")
        self.keep = 2 * len(self.text) + 1  # raw bytes that may hold the start of the text
        self.offset = 0
        self.tail = b""
        self.found = False

    def __call__(self):
        if self.found:
            return True
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                new = f.read(1 << 20)
        except FileNotFoundError:
            return False
        self.offset += len(new)
        window = self.tail + new
        self.found = self.text in window.replace(b"\r\n", b"\n")
        self.tail = window[-self.keep:]
        return self.found


def _serial_holds(path, text):
    try:
        with open(path, "rb") as f:
            return text in _normalise(f.read())
    except FileNotFoundError:
        return False


@dataclasses.dataclass
class _Watched:
    screen: object = None
    registers: object = None
    halted: bool = False
    inspected: object = None
    monitor: object = None
    timed_out: bool = False
    quit_sent: bool = False
    screens: list = dataclasses.field(default_factory=list)
    stopped: bool = False
    shutdown_reason: object = None


def _ends_soon(process, seconds=2.0):
    """True when QEMU has ended or ends within seconds."""
    try:
        process.wait(timeout=seconds)
    except subprocess.TimeoutExpired:
        return False
    return True


def _wait_while_running(process, until, condition=lambda: False):
    """Polls until condition() holds (True), QEMU ends or the time until passes (False)."""
    while process.poll() is None:
        if condition():
            return True
        if time.monotonic() > until:
            return False
        time.sleep(POLL_INTERVAL)
    return False


def _read_registers(qmp):
    return parse_registers(qmp.execute("human-monitor-command", **{"command-line": "info registers"}))


def _instruction_pointer(registers):
    return registers.get("RIP", registers.get("EIP"))


def _byte_at(qmp, address):
    """The byte at a virtual address of the processor's current mode ("x" of the monitor)."""
    text = qmp.execute("human-monitor-command", **{"command-line": f"x /1xb {address:#x}"})
    found = re.search(r":\s*0x([0-9a-fA-F]{2})\s*$", text)
    return int(found.group(1), 16) if found else None


def _halted_for_good(qmp, registers, interrupts_on=False):
    """HLT=1, interrupts off (or on, in a halt loop), and the instruction before the instruction pointer
    a HLT: nothing but an NMI or a reset can wake the processor (an interrupt returns to the HLT)."""
    ip = _instruction_pointer(registers)
    if ip and not registers.get("CR0", CR0_PROTECTION_ENABLE) & CR0_PROTECTION_ENABLE:
        ip += registers.get("CS", 0) * 16  # real mode: the monitor reads linear addresses
    flags = registers.get("EFL", registers.get("RFL", 0))  # "info registers" says RFL in 64-bit mode
    return (registers.get("HLT") == 1 and (interrupts_on or not flags & EFLAGS_INTERRUPT) and ip
            and _byte_at(qmp, ip - 1) == HLT_INSTRUCTION)


def _wait_for_halt(process, qmp, deadline, watched, interrupts_on=False, stop=lambda: False):
    """Polls the registers until the processor has halted for good, on two readings in a row at the same
    instruction pointer; True then, False when QEMU ended, the deadline passed or stop() held first. The
    last reading stays in watched.registers."""
    previous = None
    while process.poll() is None:
        if stop():
            return False
        registers = _read_registers(qmp)
        watched.registers = registers
        if _halted_for_good(qmp, registers, interrupts_on):
            if previous is not None and _instruction_pointer(previous) == _instruction_pointer(registers):
                return True
            previous = registers
            continue
        previous = None
        if time.monotonic() > deadline:
            return False
        time.sleep(POLL_INTERVAL)
    return False


def _read_memory(qmp, directory, address, length):
    """Physical memory through the monitor's pmemsave."""
    dump = os.path.join(directory, "memory.bin")
    qmp.execute("human-monitor-command", **{"command-line": f'pmemsave {address:#x} {length} "{dump}"'})
    with open(dump, "rb") as f:
        return f.read()


def _read_screen(qmp, directory, screen_size):
    columns, rows = screen_size
    return screen_text(_read_memory(qmp, directory, SCREEN_ADDRESS, 2 * columns * rows), columns, rows)


def _follow_screen(process, qmp, directory, deadline, screen_size, screen_script, screens):
    """The steps of screen_script, each step's screen appended to screens; False when QEMU ended or the
    time-out came first."""
    def send(keys):
        for key in keys:
            qmp.execute("human-monitor-command", **{"command-line": f"sendkey {key}"})

    def last_line_holds(lines, text):
        last = next((line for line in reversed(lines) if line.strip()), "")
        return bool(re.search(text[3:], last)) if text.startswith("re:") else text in last

    previous_text, previous_keys = None, ()
    for text, count, keys, *retry in screen_script:
        found = []

        def shown(text=text, count=count):
            lines = _read_screen(qmp, directory, screen_size)
            found[:] = [lines]
            if text.startswith("re:"):
                return len(re.findall(text[3:], "\n".join(lines))) >= count
            return sum(line.count(text) for line in lines) >= count
        while True:
            until = min(deadline, time.monotonic() + retry[0]) if retry else deadline
            if _wait_while_running(process, until, shown):
                break
            if not retry or process.poll() is not None or time.monotonic() > deadline:
                return False
            # The previous keys were lost only while the guest still shows the text they answered as its
            # last line; once it has gone on (a slow listing, say), typing them again would answer the next.
            if previous_text is not None and last_line_holds(found[0], previous_text):
                send(previous_keys)
        screens.append(found[0])
        send(keys)
        previous_text, previous_keys = text, keys
    return True


def _watch(process, serial, qmp_path, deadline, screen, wait_for, screen_size, halt, registers, inspect, monitor=(),
           screen_script=(), after_script="quit", serial_keys=(), stop_at=None, start_paused=False):
    """Types the serial_keys as their texts appear on the serial line, waits for wait_for on the serial line
    and for the steps of screen_script (or the time-out), then for the halt (each ended early by stop_at),
    reads the registers and the screen, runs inspect, tells QEMU to quit. QEMU's own end leaves its
    SHUTDOWN reason in the result."""
    watched = _Watched()
    try:
        qmp = _Qmp(qmp_path, deadline, lambda: process.poll() is None)
    except (BootError, OSError):
        if process.poll() is not None or (time.monotonic() <= deadline and _ends_soon(process)):
            return watched
        if time.monotonic() > deadline:
            watched.timed_out = True  # QEMU still runs, but never let the harness in
            return watched
        raise
    stop_text = _SerialText(serial, stop_at) if stop_at is not None else None

    def stopped():
        watched.stopped = watched.stopped or (stop_text is not None and stop_text())
        return watched.stopped
    try:
        try:
            if start_paused:
                qmp.execute("cont")
            directory = os.path.dirname(qmp_path)
            for text, key in serial_keys:
                if not _wait_while_running(process, deadline, lambda: _serial_holds(serial, text)):
                    break
                qmp.execute("human-monitor-command", **{"command-line": f"sendkey {key}"})
            if wait_for:
                seen = _wait_while_running(process, deadline, lambda: _serial_holds(serial, wait_for))
                watched.timed_out = not seen and process.poll() is None
            if screen_script and not watched.timed_out:
                followed = _follow_screen(process, qmp, directory, deadline, screen_size, screen_script,
                                          watched.screens)
                watched.timed_out = not followed and process.poll() is None
                if followed and after_script == "run":
                    _wait_while_running(process, deadline)
                    watched.timed_out = process.poll() is None
            elif not halt and not wait_for:
                _wait_while_running(process, deadline, stopped)
                watched.timed_out = process.poll() is None and not watched.stopped
            if halt and not watched.timed_out and process.poll() is None:
                watched.halted = _wait_for_halt(process, qmp, deadline, watched, interrupts_on=halt == "loop",
                                                stop=stopped)
                watched.timed_out = not watched.halted and not watched.stopped and process.poll() is None
            if process.poll() is not None:
                watched.registers = None
                return watched
            if registers and not halt:
                watched.registers = _read_registers(qmp)
            if monitor and watched.halted:
                watched.monitor = {command: qmp.execute("human-monitor-command", **{"command-line": command})
                                   for command in monitor}
            if screen:
                watched.screen = _read_screen(qmp, directory, screen_size)
            if inspect:
                with open(serial, "rb") as f:
                    transcript = _normalise(f.read())
                watched.inspected = inspect(lambda address, length: _read_memory(qmp, directory, address, length),
                                            transcript)
            qmp.execute("quit")
            watched.quit_sent = True
        except (BootError, OSError):
            # QEMU closes its QMP connection as it ends: a reading cut off then is no harness error.
            if not _ends_soon(process):
                raise
            watched.registers = None
        return watched
    finally:
        if process.poll() is not None or watched.quit_sent:
            watched.shutdown_reason = qmp.read_shutdown()
        qmp.close()


def run_efi_loader(road, *, efi_loader, image, config="", files=(), **run_arguments):
    """OVMF x64 (road ovmf64) or ia32 (ovmf32) starting the EFI test loader efi_loader from a FAT disk
    that also holds image as \\korvu.img, the configuration text config as \\korvu-loader.cfg and each
    (source path or bytes, name) of files at the root; the other arguments are run()'s."""
    if road not in ("ovmf64", "ovmf32"):
        raise BootError(f"the EFI test loader boots on ovmf64 or ovmf32, not {road!r}")
    volume = [(image, EFI_LOADER_IMAGE), (config.encode(), EFI_LOADER_CONFIG)] + list(files)
    return run(road, efi_boot="disk", efi_app=efi_loader, fat_files=volume, **run_arguments)


CLI_DESCRIPTION = """Boots once in QEMU, by one road: the Korvu image, the test kernel or another guest. Prints the
QEMU command, the serial transcript, how the run ended and QEMU's status, and exits with a status that
says how it ended."""
CLI_EPILOG = f"""roads:
  multiboot    the multiboot test loader (--loader) as QEMU's -kernel with the --module files; --append is
               the loader's command line
  bios         SeaBIOS, QEMU itself loading --image by its boot protocol (--append, --initrd)
  bios-disk    SeaBIOS booting --image as a raw disk
  bios-floppy  SeaBIOS booting --image as a 1.44 MB floppy
  ovmf64       OVMF x64: --image as -kernel (--append as its load options), as BOOTX64.EFI on a FAT disk
               (--efi-boot disk) or from the UEFI shell (--efi-boot shell); or the EFI test loader
               (--efi-loader) starting --image by its handover entry
  ovmf32       OVMF ia32: --image as -kernel, --efi-app as BOOTIA32.EFI, or the EFI test loader

exit status:
  2v+1   the guest wrote the byte v to port {DEBUG_EXIT_PORT:#x} (isa-debug-exit): 33 for 0x10, say
  0      the harness told QEMU to quit: after --wait-for or --stop-at, or once --halt saw the halt;
         or the guest powered the machine off
  {RESET_STATUS}    the guest reset the machine: a triple fault or a reset request (-no-reboot ends QEMU)
  {TIMED_OUT_STATUS}    time-out: nothing ended QEMU within --timeout seconds, and the harness stopped it
  {HARNESS_ERROR_STATUS}      the harness's own error (arguments, a missing file, a tool that failed): no boot result
  other  QEMU's own status (1 when it fails, with its messages under "--- qemu:")
The line "--- end: KIND: ..." says the same in words; KIND is port, power-off, reset, halt, stop-at,
wait-for, time-out, qemu or signal.

Extra QEMU arguments go at the end, after a "--" of their own."""
# Control characters of a transcript that would act on the terminal showing it: C0 but tab, line feed
# and carriage return, DEL, and C1.
UNPRINTABLE = re.compile(r"[\x00-\x08\x0b\x0c\x0e-\x1f\x7f-\x9f]")


def positive_seconds(text):
    try:
        value = float(text)
    except ValueError:
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}") from None
    if not value > 0 or value == float("inf"):
        raise argparse.ArgumentTypeError(f"not a positive number of seconds: {text!r}")
    return value


def positive_bytes(text):
    if not text.isdigit() or int(text) < 2:
        raise argparse.ArgumentTypeError(f"not a number of bytes (2 or more): {text!r}")
    return int(text)


def shown(raw):
    """Serial bytes as the terminal may show them: carriage returns before line feeds dropped, terminal
    control sequences left out (OVMF's console clears the screen and sets colours), other control
    characters written as \\xNN."""
    text = TERMINAL_CONTROL.sub("", _normalise(raw))
    return UNPRINTABLE.sub(lambda m: f"\\x{ord(m.group()):02x}", text)


def end_of_run(result, timeout, wait_for, stop_at):
    """(kind, words) of how the run ended, and the CLI's exit status for it."""
    if result.timed_out:
        return ("time-out", f"nothing ended QEMU within {timeout:g} s; the harness stopped it"), TIMED_OUT_STATUS
    if result.reset:
        return ("reset", "the guest reset the machine (a triple fault or a reset request); -no-reboot ended "
                "QEMU"), RESET_STATUS
    if result.stopped:
        return ("stop-at", f"{stop_at!r} appeared on the serial line; the harness told QEMU to quit"), 0
    if result.halted:
        return ("halt", "the processor halted for good (HLT with interrupts off); the harness told QEMU to quit"), 0
    if result.quit_by_harness:
        return ("wait-for", f"{wait_for!r} appeared on the serial line; the harness told QEMU to quit"), 0
    status = result.status
    if result.shutdown_reason == SHUTDOWN_POWER_OFF:
        return ("power-off", "the guest powered the machine off"), status
    if status < 0:
        return ("signal", f"QEMU was killed by signal {-status}"), 128 - status
    if status % 2 == 1 and not (status == 1 and result.qemu_log.strip()):
        return ("port", f"the guest wrote {status // 2:#x} to port {DEBUG_EXIT_PORT:#x} (status {status})"), status
    return ("qemu", f"QEMU ended with status {status}"), status


def main(argv=None):
    parser = argparse.ArgumentParser(description=CLI_DESCRIPTION, epilog=CLI_EPILOG,
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     usage="%(prog)s ROAD [options] [-- QEMU arguments]")
    parser.add_argument("road", choices=ROADS, metavar="ROAD", help="one of: " + ", ".join(ROADS))
    parser.add_argument("--image", help="the boot image file")
    parser.add_argument("--loader", help="the multiboot test loader")
    parser.add_argument("--module", action="append", default=[], help="multiboot module: 'FILE[ ARGS]'")
    parser.add_argument("--append", default="", help="loader or kernel command line")
    parser.add_argument("--initrd", help="initrd file (bios, ovmf roads)")
    parser.add_argument("--efi-app", help="EFI application for efi-boot=disk")
    parser.add_argument("--efi-boot", choices=("kernel", "disk", "shell"), default="kernel",
                        help="ovmf roads: -kernel, BOOTX64.EFI on a FAT disk, or the UEFI shell running the image "
                             "with --append as its options")
    parser.add_argument("--fat-file", action="append", default=[], metavar="SRC=DEST",
                        help="extra file on the FAT disk (efi-boot disk or shell)")
    parser.add_argument("--timeout", type=positive_seconds, default=60.0, metavar="SECONDS",
                        help="stop QEMU after this many seconds (default 60)")
    parser.add_argument("--screen", action="store_true", help="read the text screen (needs --wait-for)")
    parser.add_argument("--wait-for", metavar="TEXT", help="serial text after which the screen is read and QEMU quits")
    parser.add_argument("--halt", action="store_true",
                        help="after --wait-for (or from the start), wait until the processor halts for good")
    parser.add_argument("--stop-at", metavar="TEXT",
                        help="tell QEMU to quit as soon as TEXT appears on the serial line (with --halt: the halt "
                             "or the text, whichever comes first); not with --wait-for")
    parser.add_argument("--transcript-limit", type=positive_bytes, metavar="BYTES",
                        help="show at most BYTES of the serial transcript, its start and its end, and keep no "
                             "more in memory")
    parser.add_argument("--registers", action="store_true", help="read the processor's registers before quitting")
    parser.add_argument("--efi-loader", help="ovmf roads: boot this EFI test loader with --image and --loader-config")
    parser.add_argument("--loader-config", default="", help="the EFI test loader's configuration text")
    parser.add_argument("--keep", action="store_true", help="keep the temporary directory")
    argv = list(sys.argv[1:] if argv is None else argv)
    qemu_args = argv[argv.index("--") + 1:] if "--" in argv else []
    a = parser.parse_args(argv[:argv.index("--")] if "--" in argv else argv)
    if a.road == "multiboot" and not (a.loader and a.module):
        parser.error("the multiboot road needs --loader (the test loader, tests/boot/loader/korvu_boot_loader in "
                     "the build directory) and --module (korvu.img or an ELF64 kernel)")
    if a.stop_at is not None and (a.wait_for or not a.stop_at):
        parser.error("--stop-at needs a text and goes without --wait-for")
    fat_files = [tuple(item.split("=", 1)) for item in a.fat_file]
    common = dict(qemu_args=qemu_args, timeout=a.timeout, screen=a.screen, wait_for=a.wait_for, halt=a.halt,
                  registers=a.registers, keep_dir=a.keep, qmp=True, stop_at=a.stop_at,
                  transcript_limit=a.transcript_limit)
    if a.efi_loader:
        result = run_efi_loader(a.road, efi_loader=a.efi_loader, image=a.image,
                                config=a.loader_config.replace("\\n", "\n"), files=fat_files, **common)
    else:
        result = run(a.road, image=a.image, loader=a.loader, modules=a.module, append=a.append, initrd=a.initrd,
                     efi_app=a.efi_app, efi_boot=a.efi_boot, fat_files=fat_files, **common)
    print(" ".join(result.command))
    raw = result.raw_transcript
    if result.left_out:
        at, count = result.left_out
        head = shown(raw[:at])
        print(head, end="" if head.endswith("\n") or not head else "\n")
        print(f"--- {count} bytes of the serial line left out here: the guest wrote {result.serial_bytes} bytes, "
              f"--transcript-limit {a.transcript_limit} shows its start and its end")
        raw = raw[at:]
    transcript = shown(raw)
    print(transcript, end="" if transcript.endswith("\n") else "\n")
    if result.qemu_log.strip():
        print("--- qemu:\n" + result.qemu_log.rstrip())
    if result.halted:
        print("--- halted for good")
    if result.registers is not None:
        print("--- registers:\n" + " ".join(f"{name}={value:#x}" for name, value in result.registers.items()))
    if result.screen is not None:
        print("--- screen:")
        print("\n".join(result.screen))
    (kind, words), status = end_of_run(result, a.timeout, a.wait_for, a.stop_at)
    print(f"--- end: {kind}: {words}")
    print("--- status:", kind if kind in ("time-out", "reset") else status, f"({result.elapsed:.1f} s)")
    return status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BootError, OSError) as error:  # a road without what it needs, a file that is not there, a tool failing
        print(f"korvu_qemu.py: error: {error}", file=sys.stderr)
        sys.exit(HARNESS_ERROR_STATUS)
