"""Boot cases of the EFI stub's move on the handover roads: where the part goes from an unaligned
preferred address, and what the stub holds of the memory the kernel runs in.

The EFI test loader (cases_efi.py describes its cases) puts ADDR into the block's
preferred_load_address (preferred=ADDR); the stub moves the part there when the firmware grants the
reservation, else to the first free place in the map that holds it at load_alignment. The extractor runs
the kernel from the part's address rounded up to load_alignment (2 MiB), so at an unaligned preferred
address the reservation must reach from the part to that output address + memory_needed. With
final_map=yes the loader reports the firmware's map as the stub ended boot services on it (KE: final
lines) and efi_facts checks that the part, up to the end of the kernel's memory image, lies in
EfiLoaderData there: the block's own table cannot show it, since it gives the stub's memory and free
memory alike as usable.

Under OVMF x64 the free memory above the firmware's data starts at 21 MiB (0x1500000), under OVMF ia32 at
about 23 MiB (0x1710000); 17 MiB (0x1100000) is the firmware's on both.
"""
import boot_case as c
import cases_efi

# (road, a free unaligned preferred address, the kernel's output address there)
FREE_PREFERRED = (("ovmf64", 0x1700000, 0x1800000), ("ovmf32", 0x1F00000, 0x2000000))
TAKEN_PREFERRED = 0x1100000


def moved_case(name, road, preferred, cmdline, expect_any=(), forbid=()):
    return c.Case(name=name, road=road, efi_boot="loader", payload="image", timeout=cases_efi.EFI_TIMEOUT,
                  loader=f"part=any preferred={preferred:#x} record=no final_map=yes", cmdline=cmdline,
                  expect=(cases_efi.LOADER_START[road],) + cases_efi.PLACED + (cases_efi.ENTERING[road],)
                  + c.EXTRACTOR_LINES + ("KT: PASS",),
                  expect_any=c.KERNEL_BASICS + ("re:KE: final map [0-9]+ descriptors",) + tuple(expect_any),
                  forbid=(cases_efi.LOADER_ERROR,) + tuple(forbid))


CASES = []
for road, preferred, output in FREE_PREFERRED:
    bits = road[-2:]
    CASES += [
        # Free: the part goes to the preferred address itself, the kernel runs 1 MiB above it, and the
        # reservation reaches to the kernel's end.
        moved_case(f"efi{bits}_move_to_unaligned_preferred", road, preferred,
                   f"{c.EARLY_SERIAL} kt.part=moved kt.output={output:#x}",
                   expect_any=(f"KE: final part {preferred:#010x}", f"KT: output {output:#010x} ok",
                               f"re:KT: part {preferred:#010x} preferred 0x[0-9a-f]+ moved ok")),
        # Taken (the firmware's data): the first aligned fit, its own output address.
        moved_case(f"efi{bits}_move_from_taken_unaligned_preferred", road, TAKEN_PREFERRED,
                   f"{c.EARLY_SERIAL} kt.part=moved",
                   expect_any=("re:KE: final part 0x[0-9a-f]+",
                               "re:KT: part 0x[0-9a-f]+ preferred 0x[0-9a-f]+ moved ok"),
                   forbid=(f"KE: final part {TAKEN_PREFERRED:#010x}",)),
    ]
