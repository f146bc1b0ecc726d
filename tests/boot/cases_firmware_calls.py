"""Boot cases of the image's firmware calling routines on real firmware (tests/boot/firmware_calls): the
firmware-call test program, started by OVMF from a FAT disk, calls through the very object of
efi/firmware_calls_64.S stand-ins of its own that record what they see and return chosen statuses, and
two firmware services (AllocatePages at its own code's page, EFI_NOT_FOUND; OutputString of a line).

OVMF x64 (road ovmf64): efi_call_native64 from the firmware's long mode, with the caller's stack at 0 and
8 modulo 16 and CR0.TS set and clear: the status comes back unchanged, a1-a6 reach the stand-in in RCX, RDX,
R8, R9 and the stack slots above 32 bytes of shadow space, the stack is 16-byte aligned at the call, CR0.TS
is clear during the call and as before afterwards, xmm0-xmm5, RBX, RBP, R12-R15, RSP and the caller's frame
are kept.

OVMF ia32 (road ovmf32): the program enters long mode itself (identity tables, its own descriptor table,
the firmware's in saved_firmware_gdt) and calls efi_call_mixed32 with DS, ES, SS at 0x28, 0, 0x28: the
32-bit status comes back widened (0x8000000e as 0x800000000000000e, 0xc0000001 as 0xc000000000000001, a
warning 4 as 4), the stand-in gets the low halves of a1-a5 as five stack words in 32-bit protected mode
with paging and long mode off, CS 0x10 and DS, ES, SS 0x18 of the firmware's table; afterwards DS, ES, SS,
the descriptor table register and CR0 are the caller's, CS is 0x10, the LDT register null, and RBX, RBP,
R12-R15 and RSP are kept.

Each call reports "KF: NAME status S ok", or one "KF: NAME FAIL ..." line per fact that did not hold; the
program ends with "KF: PASS" (status 33) or "KF: FAIL" (status 35).
"""
import boot_case as c

NOT_FOUND = 0x800000000000000E
CALLS = {
    "ovmf64": (("standin not_found", NOT_FOUND), ("standin warning", 4), ("standin success", 0),
               ("standin buffer_too_small", 0x8000000000000005),
               ("firmware AllocatePages on its own image", NOT_FOUND), ("firmware OutputString", 0)),
    "ovmf32": (("standin not_found", NOT_FOUND), ("standin warning", 4), ("standin success", 0),
               ("standin buffer_too_small", 0x8000000000000005), ("standin oem_error", 0xC000000000000001),
               ("firmware AllocatePages on its own image", NOT_FOUND), ("firmware OutputString", 0)),
}
ROUTINE = {"ovmf64": ("x64", "efi_call_native64"), "ovmf32": ("ia32", "efi_call_mixed32")}
# OVMF under TCG takes 3-6 s to the program.
TIMEOUT = 60.0


def calls_case(road):
    width, routine = ROUTINE[road]
    return c.Case(name=f"firmware_calls_{width}_{routine}", road=road, efi_boot="disk",
                  payload=f"firmware_calls_{width}", cmdline="", echo=False, timeout=TIMEOUT,
                  expect=(f"KF: korvu firmware calls test on {width} firmware, calling routine {routine}",
                          "KF: this line came through the calling routine")
                  + tuple(f"KF: {name} status 0x{status:016x} ok" for name, status in CALLS[road]) + ("KF: PASS",),
                  expect_any=(), forbid=("re:KF: .* FAIL.*", "re:KF: error .*"))


CASES = [calls_case("ovmf64"), calls_case("ovmf32")]
