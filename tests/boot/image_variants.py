"""Variants of the built korvu.img for failure paths that the image builder refuses to produce: the image
with one part replaced in place (same length, every offset kept) and its CRC trailer made right again.
Code is found by the symbols of korvu-part.elf; a patch checks the bytes it replaces first."""
import os
import struct
import zlib

# Deflate (RFC 1951, 3.2.4): a stored block holds at most 0xffff bytes behind its BFINAL/BTYPE byte, LEN
# and NLEN.
STORED_BLOCK_MAX = 0xFFFF
STORED_BLOCK_OVERHEAD = 5
GZIP_OS_UNKNOWN = 0xFF  # RFC 1952, 2.3.1
NOT_ELF_TEXT = b"Korvu test payload: plain text, no ELF header.\n"

# The instructions the variants replace, as moved_image_entry's labels find them, and their stand-ins.
REBASING_ADD = bytes.fromhex("48 01 07")  # rebase_table_entry: addq %rax, (%rdi)
ZEROING = bytes.fromhex("f3 48 ab")  # zero_data_area: rep stosq
NOP3 = bytes.fromhex("0f 1f 00")  # nopl (%rax)
HLT = bytes([0xF4])
# check_cpu_long_mode: pushfl; pushl $0; popfl; call (rel32); popfl; ret.
CPU_CHECK_CLEAR_FLAGS_AT = 1
CPU_CHECK_CLEAR_FLAGS = bytes.fromhex("6a 00 9d")  # pushl $0; popfl
CPU_CHECK_RESTORE_FLAGS_AT = 9
CPU_CHECK_RESTORE_FLAGS = bytes.fromhex("9d c3")  # popfl; ret
POP_EDX_RET = bytes.fromhex("5a c3")  # popl %edx; ret: the saved flags dropped into a register it may change


def gzip_header(k):
    """A gzip member header: deflate, no flags, no time, no extra flags, OS unknown."""
    fixed = bytes([k.KORVU_GZIP_ID1, k.KORVU_GZIP_ID2, k.KORVU_GZIP_METHOD_DEFLATE])
    return fixed + bytes(k.KORVU_GZIP_HEADER_BYTES - len(fixed) - 1) + bytes([GZIP_OS_UNKNOWN])


def payload_span(image):
    """File offset and length of the gzip payload, by the header's payload fields."""
    start = image.header_u32(image.k.KORVU_HEADER_PAYLOAD_START)
    length = image.header_u32(image.k.KORVU_HEADER_PAYLOAD_BYTES)
    return image.part_offset + start, length


def stored_gzip(k, length, fill):
    """A gzip member of exactly length bytes whose deflate data is stored blocks of fill's bytes repeated.

    Stored data inflates to as many bytes as it takes in the member, so the output never overtakes the
    input when the member is inflated in place below itself."""
    header = gzip_header(k)
    deflate_bytes = length - len(header) - k.KORVU_GZIP_TRAILER_BYTES
    blocks = max(1, -(-deflate_bytes // (STORED_BLOCK_MAX + STORED_BLOCK_OVERHEAD)))
    size = deflate_bytes - STORED_BLOCK_OVERHEAD * blocks
    if size < 0:
        raise ValueError(f"a gzip member of {length} bytes cannot hold a stored block")
    data = (fill * (size // len(fill) + 1))[:size]
    deflate = bytearray()
    for i in range(blocks):
        chunk = data[i * STORED_BLOCK_MAX:(i + 1) * STORED_BLOCK_MAX]
        deflate += bytes([1 if i == blocks - 1 else 0]) + struct.pack("<HH", len(chunk), len(chunk) ^ 0xFFFF) + chunk
    member = header + bytes(deflate) + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    assert len(member) == length and zlib.decompress(member, 31) == data
    return member


def with_crc_trailer(data):
    """The file with its last 4 bytes set to the CRC-32 register over everything before them."""
    crc = ~zlib.crc32(data[:-4]) & 0xFFFFFFFF
    return data[:-4] + struct.pack("<I", crc)


def not_elf_payload(image):
    """The payload replaced by a valid gzip member of the same length that inflates to plain text."""
    at, length = payload_span(image)
    return image.data[:at] + stored_gzip(image.k, length, NOT_ELF_TEXT) + image.data[at + length:]


def globals_not_rebased(image):
    """The image whose moved copy leaves global_address_table at its link offsets: the four globals
    reached through it are then written at those bare offsets, in low memory."""
    return image.patched(("rebase_table_entry", REBASING_ADD, NOP3))


def stop_at_decompress(image):
    """The image that halts at the first instruction of decompress_kernel in the moved copy (interrupts
    are off there), so that the copy's data area can be read as decompress_kernel finds it."""
    return image.patched(("decompress_kernel", None, HLT))


def stop_at_efi_main(image):
    """The image that halts at the first instruction of efi_main, in the part where the loader put it (on
    the 32-bit handover road interrupts are off there), so that the processor state in which efi_main
    makes its firmware calls can be read."""
    return image.patched(("efi_main", None, HLT))


def data_area_not_zeroed(image):
    """stop_at_decompress without the zeroing of the copy's data area."""
    return image.patched(("decompress_kernel", None, HLT), ("zero_data_area", ZEROING, NOP3))


def cpu_check_keeps_flags(image):
    """check_cpu_long_mode that runs the check with the caller's EFLAGS."""
    return image.patched(("check_cpu_long_mode", CPU_CHECK_CLEAR_FLAGS_AT, CPU_CHECK_CLEAR_FLAGS, NOP3))


def cpu_check_loses_flags(image):
    """check_cpu_long_mode that returns with the check's EFLAGS instead of the caller's."""
    return image.patched(("check_cpu_long_mode", CPU_CHECK_RESTORE_FLAGS_AT, CPU_CHECK_RESTORE_FLAGS, POP_EDX_RET))


# The memory need of a kernel of about 60 MiB (the moved copy and its page tables that far above the output
# address), given to the test kernel's image by moving the copy up: inflating in place only gains margin.
LARGE_KERNEL_MEMORY_NEEDED = 60 * 1024 * 1024


def memory_of_large_kernel(image):
    """The image whose part moves itself so far above the output address that memory_needed is
    LARGE_KERNEL_MEMORY_NEEDED: the copy, its data area and the 32-bit entry's page tables end there."""
    k = image.k
    tables_end = image.symbol("identity_page_tables").value + k.KORVU_IDENTITY_PAGE_TABLES_SIZE
    distance = LARGE_KERNEL_MEMORY_NEEDED - tables_end
    if distance % k.KORVU_PAGE_SIZE or distance < image.image_move_distance():
        raise ValueError(f"a move distance of {distance:#x} is not a larger whole number of pages")
    data = bytearray(image.data)
    struct.pack_into("<Q", data, image.file_offset("image_move_distance"), distance)
    struct.pack_into("<I", data, k.KORVU_HEADER_MEMORY_NEEDED, LARGE_KERNEL_MEMORY_NEEDED)
    return bytes(data)


VARIANTS = {
    "image_not_elf": not_elf_payload,
    "image_globals_not_rebased": globals_not_rebased,
    "image_stop_at_decompress": stop_at_decompress,
    "image_stop_at_efi_main": stop_at_efi_main,
    "image_data_area_not_zeroed": data_area_not_zeroed,
    "image_cpu_check_keeps_flags": cpu_check_keeps_flags,
    "image_cpu_check_loses_flags": cpu_check_loses_flags,
    "image_memory_of_large_kernel": memory_of_large_kernel,
}


def make_variant(kind, image, directory):
    """Writes the variant of a korvu_build.Image into directory; returns its path."""
    variant = with_crc_trailer(VARIANTS[kind](image))
    assert len(variant) == len(image.data)
    path = os.path.join(directory, kind + ".img")
    with open(path, "wb") as f:
        f.write(variant)
    return path
