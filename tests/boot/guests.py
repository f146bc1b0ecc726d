#!/usr/bin/env python3
"""Minimal guests that prove the harness's roads and the loader's image modes before the image can
boot on them: each one ends QEMU through isa-debug-exit with 0x10 (status 33) on success, as a boot
sector, a boot-protocol file, a PE application (x86-64 or ia32), a file that is both a boot-protocol
file and a PE32+ application, or an image whose protected-mode part checks what the loader's image32
and image64 modes hand over (0x11, status 35, when something is wrong)."""
import os
import struct

# mov al, 0x10; out 0xf4, al; hlt; jmp $-3 (the same bytes in 16-, 32- and 64-bit code)
EXIT_CODE = bytes([0xB0, 0x10, 0xE6, 0xF4, 0xF4, 0xEB, 0xFD])

PE_FILE_ALIGNMENT = 0x200
PE_SECTION_RVA = 0x1000


def boot_sector():
    sector = EXIT_CODE + bytes(510 - len(EXIT_CODE)) + b"\x55\xaa"
    return sector + bytes(512 * 63)


# The boot protocol header's magic at 0x202, as the u32 0x53726448.
HEADER_MAGIC = (0x53726448).to_bytes(4, "little")


def _boot_header(f, protected_bytes):
    """One setup sector with the boot-protocol header; the setup entry at 0x200 jumps to 0x268."""
    f[0x1F1] = 1
    struct.pack_into("<I", f, 0x1F4, protected_bytes // 16)
    f[0x1FE:0x200] = b"\x55\xaa"
    f[0x200:0x202] = bytes([0xEB, 0x66])
    f[0x202:0x206] = HEADER_MAGIC
    struct.pack_into("<H", f, 0x206, 0x020D)
    f[0x211] = 0x01
    f[0x268:0x268 + len(EXIT_CODE)] = EXIT_CODE


def boot_protocol_file():
    f = bytearray(0x600)
    _boot_header(f, 0x200)
    return bytes(f)


def _pe_headers(f, at, machine, raw_offset):
    """PE headers at offset at: one executable section at RVA 0x1000 from file offset raw_offset."""
    plus = machine == 0x8664
    f[0:2] = b"MZ"
    struct.pack_into("<I", f, 0x3C, at)
    f[at:at + 4] = b"PE\0\0"
    optional_size = 240 if plus else 224
    struct.pack_into("<HHIIIHH", f, at + 4, machine, 1, 0, 0, 0, optional_size, 0x22 if plus else 0x102)
    o = at + 24
    size_of_image, size_of_headers, subsystem = 0x2000, raw_offset, 10  # EFI application
    if plus:
        struct.pack_into("<HBBIIIII", f, o, 0x20B, 0, 0, 0x200, 0, 0, PE_SECTION_RVA, PE_SECTION_RVA)
        struct.pack_into("<QIIHHHHHHIIIIHHQQQQII", f, o + 24, 0, PE_SECTION_RVA, PE_FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0,
                         0, size_of_image, size_of_headers, 0, subsystem, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    else:
        struct.pack_into("<HBBIIIIII", f, o, 0x10B, 0, 0, 0x200, 0, 0, PE_SECTION_RVA, PE_SECTION_RVA, 0)
        struct.pack_into("<IIIHHHHHHIIIIHHIIIIII", f, o + 28, 0, PE_SECTION_RVA, PE_FILE_ALIGNMENT, 0, 0, 0, 0, 0, 0,
                         0, size_of_image, size_of_headers, 0, subsystem, 0, 0x100000, 0x1000, 0x100000, 0x1000, 0, 16)
    s = o + optional_size
    f[s:s + 8] = b".text\0\0\0"
    struct.pack_into("<IIIIIIHHI", f, s + 8, 0x1000, PE_SECTION_RVA, 0x200, raw_offset, 0, 0, 0, 0, 0x60000020)
    f[raw_offset:raw_offset + len(EXIT_CODE)] = EXIT_CODE
    return s + 40


# Protected-mode part, entry at offset 0 (32-bit):
#   cmpl $magic, 0x202(%esi); jne fail        the header is copied into the block in ESI
#   call 1f; 1: popl %ebx; subl $0x11, %ebx    the run address
#   cmpl %ebx, 0x214(%esi); jne fail          protected_entry_address = run address
#   DS and SS = 0x18, or 0x28 when startup_flags bit 6 (keepsegs) is set; else fail
#   movb $0x10, %al; outb %al, $0xf4; fail: movb $0x11, %al; outb %al, $0xf4; hlt
IMAGE_ENTRY_32 = bytes.fromhex(
    "81be02020000486472537539e8000000005b81eb11000000399e140200007525668cd866b91800f686110200004074"
    "0466b928006639c8750c668cd06639c87504b010e6f4b011e6f4f4")
# Entry at offset 0x200 (64-bit): the header magic at 0x202(%rsi), and protected_entry_address equal to
# leaq offset0(%rip); then the same exits.
IMAGE_ENTRY_64 = bytes.fromhex(
    "81be02020000486472537516488d1dedfdffff8b86140200004839d87504b010e6f4b011e6f4f4")


def image_file():
    """Boot sector and 27 setup sectors (header only), then a 1 KiB protected-mode part."""
    part = bytearray(0x400)
    part[0:len(IMAGE_ENTRY_32)] = IMAGE_ENTRY_32
    part[0x200:0x200 + len(IMAGE_ENTRY_64)] = IMAGE_ENTRY_64
    f = bytearray(0x3800)
    f[0x1F1] = 27
    struct.pack_into("<I", f, 0x1F4, len(part) // 16)
    f[0x1FE:0x200] = b"\x55\xaa"
    f[0x202:0x206] = HEADER_MAGIC
    struct.pack_into("<H", f, 0x206, 0x020D)
    f[0x211] = 0x01
    struct.pack_into("<I", f, 0x230, 0x200000)  # load_alignment
    struct.pack_into("<I", f, 0x260, 0x100000)  # memory_needed
    return bytes(f + part)


def pe_application(machine):
    f = bytearray(0x400)
    _pe_headers(f, 0x40, machine, 0x200)
    return bytes(f)


def dual_file():
    """PE headers below 0x1f1, the boot-protocol header at 0x1f1, the section where the protected part starts."""
    f = bytearray(0x600)
    end = _pe_headers(f, 0x80, 0x8664, 0x400)
    assert end <= 0x1F1
    _boot_header(f, 0x200)
    return bytes(f)


GUESTS = {
    "guest_boot_sector": boot_sector,
    "guest_boot_protocol": boot_protocol_file,
    "guest_pe64": lambda: pe_application(0x8664),
    "guest_pe32": lambda: pe_application(0x14C),
    "guest_dual": dual_file,
    "guest_image": image_file,
}


def make_guest(kind, directory):
    path = os.path.join(directory, kind + ".bin")
    with open(path, "wb") as f:
        f.write(GUESTS[kind]())
    return path
