"""Boot-test cases that prove the harness's QEMU set-ups of the firmware roads with minimal guests,
before the image can boot on them."""
from boot_case import harness

CASES = [
    # The other roads' QEMU set-ups, before the image can boot on them.
    harness("bios_disk", "bios-disk", "guest_boot_sector"),
    harness("bios", "bios", "guest_boot_protocol"),
    harness("ovmf64_disk", "ovmf64", "guest_pe64", efi_boot="disk"),
    harness("ovmf64_kernel", "ovmf64", "guest_dual"),
    harness("ovmf32_disk", "ovmf32", "guest_pe32", efi_boot="disk"),
]
