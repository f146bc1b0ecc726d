"""Boot-test case of the setup's own bios_call on SeaBIOS: the probe of tests/boot/bios_call_probe, booted
from a raw disk, calls it as the setup does and checks the vector patching, the segment registers that the
BIOS and the probe's own handler change, and the registers the caller gets back.

Feature: bios_call_probe (the probe's flat binary).
"""
from boot_case import PASS_STATUS, Case

CASES = [
    Case(name="bios_call_on_seabios", road="bios-disk", payload="bios_call_probe", cmdline=None, echo=False,
         expect=("KP: after int 15h ah=c0h:", "KP: after int 10h ax=1130h:", "KP: after the probe's handler:",
                 "KP: PASS"),
         expect_any=(), forbid=("re:KP: .* FAIL .*", "KP: FAIL"), status=PASS_STATUS, timeout=60.0),
]
