"""Boot cases of the 32-bit EFI handover road's processor state: OVMF ia32 starts the EFI test loader,
which calls part + 0x190 (cases_efi.py describes the road, the loader and its words).

The loader calls the entry as EFI-aware loaders do, in the firmware's own state (paging on over the
firmware's identity map, interrupts on), or with paging=off in the state of the direct 32-bit entry.
"""
import boot_case as c
import cases_efi as efi

ROAD = "ovmf32"


def boot(name, loader, cmdline, expect_any=()):
    """The stub moves the part and the extractor boots the test kernel, which passes."""
    return c.Case(name=name, road=ROAD, efi_boot="loader", loader=loader, payload="image",
                  cmdline=f"{c.EARLY_SERIAL} kt.firmware=EL32 kt.ranges=list {cmdline}".strip(),
                  expect=(efi.LOADER_START[ROAD],) + efi.PLACED + (efi.ENTERING[ROAD],) + c.EXTRACTOR_LINES
                  + ("KT: PASS",),
                  expect_any=c.KERNEL_BASICS + ('KT: firmware "EL32" ok',
                                                "re:KT: ranges [1-9][0-9]* overflow 0 ok") + tuple(expect_any),
                  forbid=(efi.LOADER_ERROR,), timeout=efi.EFI_TIMEOUT)


CASES = [
    # The direct entry's state, paging off and interrupts off, is still taken (the firmware's own state is
    # the default of every other ovmf32 case).
    boot("efi32_handover_paging_off", "part=any paging=off", "kt.part=moved",
         expect_any=("re:KE: entering the 32-bit handover entry at 0x[0-9a-f]+ with paging off, interrupts off, .*",)),
]
