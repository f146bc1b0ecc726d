"""Boot-test cases of the BIOS road on machines with too little memory for the image: the setup refuses with
its message and halts, where the 32-bit entry would otherwise put its page tables beyond the RAM (a triple
fault) or the extractor would inflate over the initrd that QEMU's loader put at the top of the RAM.

The image is the test kernel's with the memory need of a kernel of about 60 MiB
(image_variants.memory_of_large_kernel): its memory image is [16 MiB, 76 MiB). SeaBIOS gives QEMU's RAM
as usable from 1 MiB up to 128 KiB below its end, and QEMU's loader puts the initrd at the top of that.

Without the check the three refusals fail: a triple fault, and a wrong initrd checksum twice.
"""
from boot_case import EARLY_SERIAL, EXTRACTOR_LINES, KERNEL_BASICS, QUIT_STATUS, Case, Initrd
from cases_bios import halted_in_setup_halt

LARGE = "image_memory_of_large_kernel"
NOT_ENOUGH_MEMORY = "Unable to boot - not enough free memory for the kernel."
INITRD_CHECKS = "kt.initrd_size={initrd_size} kt.initrd_crc32={initrd_crc32}"
# With 77 MiB the usable RAM ends at 0x4ce0000: an initrd of 0xe0000 bytes lies at 0x4c00000, right behind
# the image; one page more and its first page is where the page tables go.
CLOSE_FIT = 0xE0000
PAGE = 0x1000


def refused(name, memory, message, initrd=None):
    """The setup's message after the memory queries, then its halt; nothing of the extractor or kernel."""
    return Case(name="bios_memory_" + name, road="bios", payload=LARGE, initrd=initrd,
                cmdline=EARLY_SERIAL + (" " + INITRD_CHECKS if initrd else ""), echo=False, expect=(message,),
                expect_any=(), forbid=(EXTRACTOR_LINES[0], "re:KT: .*"), qemu_args=("-m", memory),
                status=QUIT_STATUS, wait_for=message, halt_loop=True, checks=(halted_in_setup_halt,),
                requires=("setup_elf",), timeout=60.0)


CASES = [
    # The page tables would lie at 76 MiB, beyond the RAM of a 64 MiB machine.
    refused("beyond_ram", "64M", NOT_ENOUGH_MEMORY),
    # 88 MiB: the image fits the RAM, but the 16 MiB initrd at the top (from 72 MiB) lies under its end.
    refused("over_initrd", "88M", NOT_ENOUGH_MEMORY, Initrd(size=16 << 20, seed=23)),
    # One page of the initrd under the image's last page.
    refused("over_initrd_by_a_page", "77M", NOT_ENOUGH_MEMORY, Initrd(size=CLOSE_FIT + PAGE, seed=24)),
    # The image and the initrd right behind it fill the RAM: the boot goes on.
    Case(name="bios_memory_close_fit", road="bios", payload=LARGE, initrd=Initrd(size=CLOSE_FIT, seed=25),
         cmdline=f"{EARLY_SERIAL} {INITRD_CHECKS}", expect=EXTRACTOR_LINES + ("KT: PASS",),
         expect_any=KERNEL_BASICS + ("KT: initrd_size {initrd_size} ok", "KT: initrd_crc32 {initrd_crc32} ok"),
         qemu_args=("-m", "77M")),
]
