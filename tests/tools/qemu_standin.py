#!/usr/bin/env python3
"""A stand-in for qemu-system-x86_64 (the harness runs it through KORVU_QEMU) that plays one guest's life
from a script in the environment, for tests of the harness and of scripts/boot-image.sh without a boot.

It takes the serial file (-serial file:PATH), the QMP socket (-qmp unix:PATH,...) and -S (paused until
QMP's "cont") from its arguments, answers QMP as QEMU does as far as the harness asks (qmp_capabilities,
cont, quit, and the monitor's "info registers" and "x /1xb ADDR"), and runs the steps of KORVU_STANDIN, a
JSON list:
  ["serial", TEXT]    writes TEXT on the serial line
  ["flood", BYTES]    writes that many bytes of every value (control characters too) on the serial line
  ["exit", STATUS]    ends with that status, as a guest's write to isa-debug-exit does
  ["reset"]           ends as QEMU does under -no-reboot when the guest resets: a SHUTDOWN event
                      "guest-reset", status 0
  ["power-off"]       the same with "guest-shutdown"
  ["halt"]            the processor halts for good (HLT=1, interrupts off, a HLT byte before RIP) until
                      the harness tells it to quit
  ["run"]             runs until the harness tells it to quit, or is killed
"""
import json
import os
import socket
import sys
import threading

HALT_ADDRESS = 0x1000011  # the instruction pointer behind the HLT
REGISTERS = ("RAX=0000000000000000 RBX=0000000000000000 RCX=0000000000000000 RDX=0000000000000000\n"
             "RIP={rip:016x} RFL=00000002 [-------] CPL=0 II=0 A20=1 SMM=0 HLT={hlt}\n"
             "CS =0010 0000000000000000 ffffffff 00a09b00 DPL=0 CS64 [-RA]\n"
             "CR0=80000011 CR2=0000000000000000 CR3=0000000000100000 CR4=00000020\n"
             "EFER=0000000000000500\n")

lock = threading.Lock()
halted = threading.Event()
running = threading.Event()
client = None


def send(message):
    with lock:
        if client is not None:
            client.sendall(json.dumps(message).encode() + b"\r\n")


def shutdown(reason, status=0):
    send({"event": "SHUTDOWN", "data": {"guest": reason.startswith("guest"), "reason": reason}})
    os._exit(status)


def monitor(command):
    if command == "info registers":
        return REGISTERS.format(rip=HALT_ADDRESS if halted.is_set() else 0x1000000, hlt=int(halted.is_set()))
    if command.startswith("x /1xb "):
        address = int(command.split()[-1], 0)
        return f"{address:016x}: 0x{0xF4 if address == HALT_ADDRESS - 1 else 0x90:02x}\r\n"
    return ""


def serve(path):
    global client
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind(path)
    server.listen(1)
    connection, _ = server.accept()
    with lock:
        client = connection
    send({"QMP": {"version": {"qemu": {"micro": 0, "minor": 0, "major": 0}}, "capabilities": []}})
    for line in connection.makefile("rb"):
        request = json.loads(line)
        command = request["execute"]
        if command == "human-monitor-command":
            send({"return": monitor(request["arguments"]["command-line"])})
        else:
            send({"return": {}})
        if command == "cont":
            running.set()
        elif command == "quit":
            shutdown("host-qmp-quit")


def main():
    args = sys.argv[1:]
    serial = qmp = None
    for option, value in zip(args, args[1:] + [""]):
        if option == "-serial" and value.startswith("file:"):
            serial = value[len("file:"):]
        elif option == "-qmp" and value.startswith("unix:"):
            qmp = value[len("unix:"):].split(",")[0]
    if qmp:
        threading.Thread(target=serve, args=(qmp,), daemon=True).start()
    if "-S" in args:
        running.wait()
    with open(serial, "ab", buffering=0) as line:
        for step, *values in json.loads(os.environ["KORVU_STANDIN"]):
            if step == "serial":
                line.write(values[0].encode())
            elif step == "flood":
                block = bytes(range(256)) * 4096
                left = values[0]
                while left > 0:
                    left -= line.write(block[:left])
            elif step == "exit":
                os._exit(values[0])
            elif step == "reset":
                shutdown("guest-reset")
            elif step == "power-off":
                shutdown("guest-shutdown")
            elif step == "halt":
                halted.set()
                threading.Event().wait()
            elif step == "run":
                threading.Event().wait()
            else:
                sys.exit(f"qemu_standin.py: unknown step {step!r}")
    os._exit(0)


if __name__ == "__main__":
    main()
