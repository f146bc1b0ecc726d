/* The protected-mode part, linked at offset 0: entry code at fixed offsets, the gzip payload, code and
 * data, the CRC trailer, then the zeroed data area and the page tables (neither is in the file). */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_32bit)

PHDRS
{
    part PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;
    .head : { KEEP(*(.head)) } :part
    .payload : { payload_start = .; KEEP(*(.payload)) payload_end = .; } :part
    payload_bytes = payload_end - payload_start;

    .cpu32 ALIGN(16) : { *(.text.cpu32) } :part
    .text : { *(.text .text.*) } :part
    .rodata : { *(.rodata .rodata.*) } :part
    .data : {
        *(.data.global_address_table)
        *(.data .data.* .data.rel.ro .data.rel.ro.*)
    } :part
    .got : { *(.got .got.plt) } :part
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :part

    /* The trailer ends the loaded bytes, at a multiple of 16. */
    . = ALIGN(4);
    . = . + (12 - (. % 16)) % 16;
    .image_crc : { image_crc = .; LONG(0) } :part
    part_end = .;

    .bss (NOLOAD) : ALIGN(16) {
        stub_data_area = .;
        KEEP(*(.bss.stub_heap))
        KEEP(*(.bss.stub_stack))
        *(.bss .bss.* COMMON)
        . = ALIGN(8);
        stub_data_end = .;
    } :part
    identity_page_tables = ALIGN(stub_data_end, 4096);

    .comment 0 : { *(.comment) }
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .note .note.* .interp .dynamic .dynsym .dynstr .hash .gnu.hash) }
}

ASSERT(entry_32bit == 0x000, "entry_32bit must be at offset 0x000")
ASSERT(efi_loader_entry_32 == 0x190, "efi_loader_entry_32 must be at offset 0x190")
ASSERT(entry_64bit == 0x200, "entry_64bit must be at offset 0x200")
ASSERT(efi_image_entry == 0x210, "efi_image_entry must be at offset 0x210")
ASSERT(efi_loader_resume == 0x260, "efi_loader_resume must be at offset 0x260")
ASSERT(move_image_up == 0x2a0, "move_image_up must be at offset 0x2a0")
ASSERT(efi_loader_entry_64 == 0x390, "efi_loader_entry_64 must be at offset 0x390")
ASSERT(SIZEOF(.init_array) == 0, "static constructors cannot run in the extractor")
ASSERT(SIZEOF(.got) == 0, "nothing may need a global offset table: all code is position-independent")
ASSERT(stub_heap == stub_data_area, "the heap starts the zeroed data area")
ASSERT(stub_stack == stub_heap + 0x8000, "the stack follows the 32 KiB heap")
ASSERT(stub_data_area % 8 == 0 && stub_data_end % 8 == 0, "the data area is moved and zeroed in 8-byte units")
ASSERT(part_end % 16 == 0, "the part's length is a multiple of 16 bytes")
