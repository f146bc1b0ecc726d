"""Boot cases of the 32-bit EFI handover road's processor state and page tables: OVMF ia32 starts the EFI
test loader, which calls part + 0x190 (cases_efi.py describes the road, the loader and its words).

The loader calls the entry as EFI-aware loaders do, in the firmware's own state (paging on over the
firmware's identity map, interrupts on), or with paging=off in the state of the direct 32-bit entry. The
page tables: entry_32bit builds them in the running part's stub_heap, inside the memory the loader
reserved for the part, where every firmware call of efi_main reloads them; move_image_up builds them
again above the moved copy, inside the kernel's memory (memory_needed bytes from its output address),
where the kernel finds them. efi_facts.py places CR3 against the loader's report at both moments: the
processor halted on the first instruction of efi_main (image_stop_at_efi_main), and the test kernel's
"KT: cr3" line with the memory table of the block (kt.ranges=list).
"""
import boot_case as c
import cases_efi as efi

ROAD = "ovmf32"
# The kernel's report of CR3 (without it efi_facts has nothing to place).
CR3_LINE = "re:KT: cr3 0x[0-9a-f]+"
# Run addresses that are not multiples of load_alignment: low memory (the output address is then
# kernel_link_base), the firmware's choice (top-down below 1 GiB) and just above the firmware's data
# around 16 MiB (the output address is the next 2 MiB boundary).
PLACES = (("0x123000", "part=0x123000"), ("any", "part=any"), ("0x1723000", "part=0x1723000"))


def boot(name, loader, cmdline, expect_any=()):
    """The stub moves the part and the extractor boots the test kernel, which passes and reports CR3."""
    return c.Case(name=name, road=ROAD, efi_boot="loader", loader=loader, payload="image",
                  cmdline=f"{c.EARLY_SERIAL} kt.firmware=EL32 kt.ranges=list {cmdline}".strip(),
                  expect=(efi.LOADER_START[ROAD],) + efi.PLACED + (efi.ENTERING[ROAD],) + c.EXTRACTOR_LINES
                  + ("KT: PASS",),
                  expect_any=c.KERNEL_BASICS + (CR3_LINE, 'KT: firmware "EL32" ok',
                                                "re:KT: ranges [1-9][0-9]* overflow 0 ok") + tuple(expect_any),
                  forbid=(efi.LOADER_ERROR,), timeout=efi.EFI_TIMEOUT)


def stopped_in_efi_main(name, loader):
    """The processor halts on efi_main's first instruction, in the part where the loader put it, in the
    state of every firmware call that efi_main makes."""
    return c.Case(name=name, road=ROAD, efi_boot="loader", loader=loader, payload="image_stop_at_efi_main",
                  cmdline=c.EARLY_SERIAL, expect=(efi.LOADER_START[ROAD],) + efi.PLACED + (efi.ENTERING[ROAD],),
                  expect_any=(), forbid=(efi.LOADER_ERROR, "early console in decompress_kernel", "re:KT: .*"),
                  echo=False, status=c.QUIT_STATUS, wait_for=efi.LOADER_LAST, halted_in=("efi_main", "run"),
                  timeout=efi.EFI_TIMEOUT)


CASES = [
    # The direct entry's state, paging off and interrupts off, is still taken (the firmware's own state is
    # the default of every other ovmf32 case).
    boot("efi32_handover_paging_off", "part=any paging=off", "kt.part=moved",
         expect_any=("re:KE: entering the 32-bit handover entry at 0x[0-9a-f]+ with paging off, interrupts off, .*",)),
    # The part at its preferred place, not moved: move_image_up builds the tables above the copy from the
    # loader's part itself, before the output overwrites that part's stub_heap.
    boot("efi32_page_tables_part_kept", "part=0x20000000 preferred=part", "kt.part=kept",
         expect_any=("re:KT: part 0x[0-9a-f]+ preferred 0x[0-9a-f]+ kept ok",)),
]
for label, loader in PLACES:
    CASES += [
        boot(f"efi32_page_tables_part_{label}", loader + " record=no", "kt.part=moved",
             expect_any=("re:KT: part 0x[0-9a-f]+ preferred 0x[0-9a-f]+ moved ok",)),
        stopped_in_efi_main(f"efi32_page_tables_in_efi_main_part_{label}", loader + " record=no"),
    ]
