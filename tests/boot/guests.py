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
PARAGRAPH = 16  # protected_part_paragraphs counts 16-byte units
# The test loader's own flat data selector, which the image32 mode hands over with keepsegs.
LOADER_ALTERNATE_DATA_SELECTOR = 0x28
# The guest image's memory_needed: the 1 MiB that the loader claims above the output address.
GUEST_MEMORY_NEEDED = 0x100000


def boot_sector(k):
    sector = EXIT_CODE + bytes(k.KORVU_SECTOR_SIZE - 2 - len(EXIT_CODE)) + struct.pack("<H", k.KORVU_BOOT_SIGNATURE)
    return sector + bytes(k.KORVU_SECTOR_SIZE * 63)


def _header_fields(f, k, setup_sectors, protected_bytes):
    """The boot protocol header fields a loader reads, as the image carries them."""
    f[k.KORVU_HEADER_SETUP_SECTOR_COUNT] = setup_sectors
    struct.pack_into("<I", f, k.KORVU_HEADER_PROTECTED_PART_PARAGRAPHS, protected_bytes // PARAGRAPH)
    struct.pack_into("<H", f, k.KORVU_HEADER_BOOT_SIGNATURE, k.KORVU_BOOT_SIGNATURE)
    struct.pack_into("<I", f, k.KORVU_HEADER_MAGIC, k.KORVU_BOOT_PROTOCOL_MAGIC)
    struct.pack_into("<H", f, k.KORVU_HEADER_PROTOCOL_VERSION, k.KORVU_BOOT_PROTOCOL_VERSION)
    f[k.KORVU_HEADER_STARTUP_FLAGS] = k.KORVU_STARTUP_FLAG_IMAGE_BIT0


def _boot_header(f, k, protected_bytes):
    """One setup sector with the boot-protocol header; the setup entry's jump lands behind the header."""
    _header_fields(f, k, 1, protected_bytes)
    struct.pack_into("<H", f, k.KORVU_HEADER_SETUP_ENTRY_JUMP, k.KORVU_SETUP_ENTRY_JUMP)
    f[k.KORVU_HEADER_END:k.KORVU_HEADER_END + len(EXIT_CODE)] = EXIT_CODE


def boot_protocol_file(k):
    f = bytearray(0x600)
    _boot_header(f, k, 0x200)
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


def _u8(v):
    return struct.pack("<B", v)


def _u16(v):
    return struct.pack("<H", v)


def _u32(v):
    return struct.pack("<I", v & 0xFFFFFFFF)


# Both entries end in: pass: movb $0x10, %al; outb %al, $0xf4; fail: movb $0x11, %al; outb %al, $0xf4; hlt
EXITS = bytes.fromhex("b010e6f4") + bytes.fromhex("b011e6f4f4")


def image_entry_32(k):
    """The 32-bit entry at offset 0. The branches skip fixed-length instructions, so their displacements
    are fixed too."""
    return b"".join([
        b"\x81\xbe" + _u32(k.KORVU_HEADER_MAGIC) + _u32(k.KORVU_BOOT_PROTOCOL_MAGIC),  # cmpl $magic, (%esi)
        b"\x75\x39",                                           # jne fail: the header is copied into the block
        b"\xe8" + _u32(0) + b"\x5b",                           # call 1f; 1: popl %ebx
        b"\x81\xeb" + _u32(0x11),                              # subl $0x11, %ebx: the run address
        b"\x39\x9e" + _u32(k.KORVU_HEADER_PROTECTED_ENTRY_ADDRESS),  # cmpl %ebx, protected_entry_address
        b"\x75\x25",                                           # jne fail
        b"\x66\x8c\xd8",                                       # movw %ds, %ax
        b"\x66\xb9" + _u16(k.KORVU_SELECTOR_DATA),             # movw $0x18, %cx
        b"\xf6\x86" + _u32(k.KORVU_HEADER_STARTUP_FLAGS) + _u8(k.KORVU_STARTUP_FLAG_KEEP_SEGMENTS),  # testb
        b"\x74\x04",                                           # jz 2f
        b"\x66\xb9" + _u16(LOADER_ALTERNATE_DATA_SELECTOR),    # movw $0x28, %cx (keepsegs)
        b"\x66\x39\xc8\x75\x0c",                               # 2: cmpw %cx, %ax; jne fail
        b"\x66\x8c\xd0\x66\x39\xc8\x75\x04",                   # movw %ss, %ax; cmpw %cx, %ax; jne fail
        EXITS,
    ])


def image_entry_64(k):
    """The 64-bit entry: the header magic, and protected_entry_address equal to the part's run address."""
    lea_end = k.KORVU_ENTRY_64BIT + 19  # the end of the leaq below: cmpl (10) + jne (2) + leaq (7)
    return b"".join([
        b"\x81\xbe" + _u32(k.KORVU_HEADER_MAGIC) + _u32(k.KORVU_BOOT_PROTOCOL_MAGIC),  # cmpl $magic, (%rsi)
        b"\x75\x16",                                           # jne fail
        b"\x48\x8d\x1d" + _u32(-lea_end),                      # leaq offset0(%rip), %rbx
        b"\x8b\x86" + _u32(k.KORVU_HEADER_PROTECTED_ENTRY_ADDRESS),  # movl protected_entry_address, %eax
        b"\x48\x39\xd8\x75\x04",                               # cmpq %rbx, %rax; jne fail
        EXITS,
    ])


def image_file(k):
    """Boot sector and the setup sectors (header only), then a 1 KiB protected-mode part."""
    part = bytearray(0x400)
    entry_32, entry_64 = image_entry_32(k), image_entry_64(k)
    part[k.KORVU_ENTRY_32BIT:k.KORVU_ENTRY_32BIT + len(entry_32)] = entry_32
    part[k.KORVU_ENTRY_64BIT:k.KORVU_ENTRY_64BIT + len(entry_64)] = entry_64
    f = bytearray(k.KORVU_PROTECTED_PART_FILE_OFFSET)
    _header_fields(f, k, k.KORVU_SETUP_SECTOR_COUNT, len(part))
    struct.pack_into("<I", f, k.KORVU_HEADER_LOAD_ALIGNMENT, k.KORVU_IMAGE_LOAD_ALIGNMENT)
    struct.pack_into("<I", f, k.KORVU_HEADER_MEMORY_NEEDED, GUEST_MEMORY_NEEDED)
    return bytes(f + part)


def pe_application(k, machine):
    f = bytearray(0x400)
    _pe_headers(f, 0x40, machine, 0x200)
    return bytes(f)


def dual_file(k):
    """PE headers below the boot-protocol header, the header, the section where the protected part starts."""
    f = bytearray(0x600)
    end = _pe_headers(f, 0x80, 0x8664, 0x400)
    assert end <= k.KORVU_BLOCK_PROTOCOL_HEADER
    _boot_header(f, k, 0x200)
    return bytes(f)


GUESTS = {
    "guest_boot_sector": boot_sector,
    "guest_boot_protocol": boot_protocol_file,
    "guest_pe64": lambda k: pe_application(k, 0x8664),
    "guest_pe32": lambda k: pe_application(k, 0x14C),
    "guest_dual": dual_file,
    "guest_image": image_file,
}


def make_guest(kind, directory, constants):
    """Writes a guest into directory; constants: the build's generated constants (korvu_build)."""
    path = os.path.join(directory, kind + ".bin")
    with open(path, "wb") as f:
        f.write(GUESTS[kind](constants))
    return path
