"""Variants of the built korvu.img for failure paths that the image builder refuses to produce: the image
with one part replaced in place (same length, every offset kept) and its CRC trailer made right again."""
import os
import struct
import zlib

SECTOR = 512
SETUP_SECTORS_AT = 0x1F1
PAYLOAD_FIELDS_AT = 0x248  # payload_start, payload_bytes (u32 each, offsets from the protected-mode part)
STORED_BLOCK_MAX = 0xFFFF
STORED_BLOCK_OVERHEAD = 5  # BFINAL/BTYPE byte, LEN, NLEN
GZIP_HEADER = bytes([0x1F, 0x8B, 8, 0, 0, 0, 0, 0, 0, 0xFF])  # deflate, no flags, no time, OS unknown
GZIP_TRAILER_BYTES = 8  # CRC-32, ISIZE
NOT_ELF_TEXT = b"Korvu test payload: plain text, no ELF header.\n"
# moved_image_entry's rebasing loop over global_address_table: addq %rax, (%rdi); addq $8, %rdi;
# decl %ecx; jnz back to the add. Its add becomes a 3-byte no-op (nopl (%rax)).
REBASING_LOOP = bytes.fromhex("48 01 07 48 83 c7 08 ff c9 75 f5")
REBASING_ADD_BYTES = 3
NOP3 = bytes.fromhex("0f 1f 00")


def payload_span(image):
    """File offset and length of the gzip payload."""
    part = (image[SETUP_SECTORS_AT] + 1) * SECTOR
    start, length = struct.unpack_from("<II", image, PAYLOAD_FIELDS_AT)
    return part + start, length


def stored_gzip(length, fill):
    """A gzip member of exactly length bytes whose deflate data is stored blocks of fill's bytes repeated.

    Stored data inflates to as many bytes as it takes in the member, so the output never overtakes the
    input when the member is inflated in place below itself."""
    deflate_bytes = length - len(GZIP_HEADER) - GZIP_TRAILER_BYTES
    blocks = max(1, -(-deflate_bytes // (STORED_BLOCK_MAX + STORED_BLOCK_OVERHEAD)))
    size = deflate_bytes - STORED_BLOCK_OVERHEAD * blocks
    if size < 0:
        raise ValueError(f"a gzip member of {length} bytes cannot hold a stored block")
    data = (fill * (size // len(fill) + 1))[:size]
    deflate = bytearray()
    for i in range(blocks):
        chunk = data[i * STORED_BLOCK_MAX:(i + 1) * STORED_BLOCK_MAX]
        deflate += bytes([1 if i == blocks - 1 else 0]) + struct.pack("<HH", len(chunk), len(chunk) ^ 0xFFFF) + chunk
    member = GZIP_HEADER + bytes(deflate) + struct.pack("<II", zlib.crc32(data), len(data) & 0xFFFFFFFF)
    assert len(member) == length and zlib.decompress(member, 31) == data
    return member


def with_crc_trailer(image):
    """The image with its last 4 bytes set to the CRC-32 register over everything before them."""
    crc = ~zlib.crc32(image[:-4]) & 0xFFFFFFFF
    return image[:-4] + struct.pack("<I", crc)


def not_elf_payload(image):
    """The payload replaced by a valid gzip member of the same length that inflates to plain text."""
    at, length = payload_span(image)
    return with_crc_trailer(image[:at] + stored_gzip(length, NOT_ELF_TEXT) + image[at + length:])


def globals_not_rebased(image):
    """The image whose moved copy leaves global_address_table at its link offsets: the four globals
    reached through it are then written at those bare offsets, in low memory."""
    part = (image[SETUP_SECTORS_AT] + 1) * SECTOR
    at = image.find(REBASING_LOOP, part)
    if at < 0 or image.find(REBASING_LOOP, at + 1) >= 0:
        raise ValueError("the rebasing loop of moved_image_entry is not found exactly once in the part")
    return with_crc_trailer(image[:at] + NOP3 + image[at + REBASING_ADD_BYTES:])


VARIANTS = {
    "image_not_elf": not_elf_payload,
    "image_globals_not_rebased": globals_not_rebased,
}


def make_variant(kind, image_path, directory):
    with open(image_path, "rb") as f:
        image = f.read()
    variant = VARIANTS[kind](image)
    assert len(variant) == len(image)
    path = os.path.join(directory, kind + ".img")
    with open(path, "wb") as f:
        f.write(variant)
    return path
