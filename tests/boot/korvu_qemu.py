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

CLI: korvu_qemu.py ROAD [options] [-- extra QEMU arguments]; prints the transcript, the status and the
screen, and exits with the QEMU status (124 after a time-out).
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


def _make_fat(path, files):
    """A FAT disk image holding files, a list of (source path or bytes, destination path with '/')."""
    with open(path, "wb") as f:
        f.truncate(32 * 1024 * 1024)
    subprocess.run(["mformat", "-i", path, "::"], check=True, capture_output=True)
    made = set()
    for number, (source, destination) in enumerate(files):
        if isinstance(source, bytes):
            data, source = source, f"{path}.{number}"
            with open(source, "wb") as f:
                f.write(data)
        parts = destination.strip("/").split("/")
        for depth in range(1, len(parts)):
            directory = "/".join(parts[:depth])
            if directory.upper() not in made:
                subprocess.run(["mmd", "-i", path, "::/" + directory], check=True, capture_output=True)
                made.add(directory.upper())
        subprocess.run(["mcopy", "-i", path, source, "::/" + "/".join(parts)], check=True, capture_output=True)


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
        serial_keys=(), keep_dir=False, after_script="quit"):
    """One boot; see the module text for the roads. modules: paths or (path, arguments) pairs.
    serial_keys: (text, key) pairs, in order: when text appears on the serial line, the key is typed."""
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
    use_qmp = bool(screen or wait_for or halt or registers or inspect or screen_script or serial_keys)
    if use_qmp:
        command += ["-qmp", f"unix:{qmp_path},server=on,wait=off"]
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
                                 serial_keys)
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
        with open(serial, "rb") if os.path.exists(serial) else open(os.devnull, "rb") as f:
            raw = f.read()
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
                         elapsed=elapsed, bios_log=bios_text, screens=watched.screens)
    finally:
        if not keep_dir:
            shutil.rmtree(workdir, ignore_errors=True)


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
    return (registers.get("HLT") == 1 and (interrupts_on or not registers.get("EFL", 0) & EFLAGS_INTERRUPT) and ip
            and _byte_at(qmp, ip - 1) == HLT_INSTRUCTION)


def _wait_for_halt(process, qmp, deadline, watched, interrupts_on=False):
    """Polls the registers until the processor has halted for good, on two readings in a row at the same
    instruction pointer; True then. The last reading stays in watched.registers."""
    previous = None
    while process.poll() is None:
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
           screen_script=(), after_script="quit", serial_keys=()):
    """Types the serial_keys as their texts appear on the serial line, waits for wait_for on the serial line
    and for the steps of screen_script (or the time-out), then for the halt, reads the registers and the
    screen, runs inspect, tells QEMU to quit."""
    watched = _Watched()
    try:
        qmp = _Qmp(qmp_path, deadline, lambda: process.poll() is None)
    except (BootError, OSError):
        if process.poll() is not None:
            return watched
        raise
    try:
        try:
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
                _wait_while_running(process, deadline)
                watched.timed_out = process.poll() is None
            if halt and not watched.timed_out and process.poll() is None:
                watched.halted = _wait_for_halt(process, qmp, deadline, watched, interrupts_on=halt == "loop")
                watched.timed_out = not watched.halted and process.poll() is None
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
            if process.poll() is None:
                raise
            watched.registers = None
        return watched
    finally:
        qmp.close()


def run_efi_loader(road, *, efi_loader, image, config="", files=(), **run_arguments):
    """OVMF x64 (road ovmf64) or ia32 (ovmf32) starting the EFI test loader efi_loader from a FAT disk
    that also holds image as \\korvu.img, the configuration text config as \\korvu-loader.cfg and each
    (source path or bytes, name) of files at the root; the other arguments are run()'s."""
    if road not in ("ovmf64", "ovmf32"):
        raise BootError(f"the EFI test loader boots on ovmf64 or ovmf32, not {road!r}")
    volume = [(image, EFI_LOADER_IMAGE), (config.encode(), EFI_LOADER_CONFIG)] + list(files)
    return run(road, efi_boot="disk", efi_app=efi_loader, fat_files=volume, **run_arguments)


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    parser.add_argument("road", choices=ROADS)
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
    parser.add_argument("--timeout", type=float, default=60.0)
    parser.add_argument("--screen", action="store_true", help="read the text screen (needs --wait-for)")
    parser.add_argument("--wait-for", help="serial text after which the screen is read and QEMU quits")
    parser.add_argument("--halt", action="store_true",
                        help="after --wait-for (or from the start), wait until the processor halts for good")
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
    fat_files = [tuple(item.split("=", 1)) for item in a.fat_file]
    common = dict(qemu_args=qemu_args, timeout=a.timeout, screen=a.screen, wait_for=a.wait_for, halt=a.halt,
                  registers=a.registers, keep_dir=a.keep)
    if a.efi_loader:
        result = run_efi_loader(a.road, efi_loader=a.efi_loader, image=a.image,
                                config=a.loader_config.replace("\\n", "\n"), files=fat_files, **common)
    else:
        result = run(a.road, image=a.image, loader=a.loader, modules=a.module, append=a.append, initrd=a.initrd,
                     efi_app=a.efi_app, efi_boot=a.efi_boot, fat_files=fat_files, **common)
    print(" ".join(result.command))
    # OVMF's console sends terminal control sequences (clearing the screen, colours), which would act on
    # the terminal that shows the transcript: they are left out.
    transcript = TERMINAL_CONTROL.sub("", result.transcript)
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
    print("--- status:", "time-out" if result.timed_out else result.status, f"({result.elapsed:.1f} s)")
    return TIMED_OUT_STATUS if result.timed_out else result.status


if __name__ == "__main__":
    try:
        sys.exit(main())
    except (BootError, OSError) as error:  # a road without what it needs, a file that is not there
        print(f"korvu_qemu.py: error: {error}", file=sys.stderr)
        sys.exit(2)
