"""Boot-test cases of the setup's edges, through our BIOS test loader (tests/boot/bios_loader) on SeaBIOS:
a loader's real-mode exit hook that returns with the direction flag and the upper half of ESP dirty.
"""
from boot_case import EXTRACTOR_LINES
from cases_bios import loader

ENTERING = "re:KB: entering the setup .*"
EXIT_HOOK_LINE = "KB: exit hook"


def exit_hook(name, parameters):
    """A real-mode exit hook of our loader that leaves some of the processor's state dirty."""
    return loader("exit_hook_" + name, parameters, expect=(ENTERING, EXIT_HOOK_LINE) + EXTRACTOR_LINES + ("KT: PASS",))


CASES = [
    # The loader's exit hook returns with ESP bits 31-16 set (SP unchanged), with the direction flag set,
    # or both: the setup goes on to the kernel all the same. With A20 closed the setup's A20 code runs
    # after the hook and clears a register block with a string store.
    exit_hook("stack", "hook=stack"),
    exit_hook("direction", "hook=direction a20=closed"),
    exit_hook("dirty", "hook=dirty a20=closed"),
]
