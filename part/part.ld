/* The protected-mode part, linked at offset 0: entry slots at fixed offsets, the gzip payload, code and
 * data, the CRC trailer, then the zeroed data area and the page tables (neither is in the file).
 * Run through the C preprocessor with the generated constants. */
#include "korvu/constants.h"

OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(entry_32bit)

PHDRS
{
    part PT_LOAD FLAGS(7);
}

/* One entry slot: the entry's section at its offset; the next slot's offset bounds it. */
#define SLOT(name, offset) . = offset; KEEP(*(.head.name))

SECTIONS
{
    . = 0;
    .head : {
        SLOT(entry_32bit, KORVU_ENTRY_32BIT)
        entry_32bit_slot_end = .;
        SLOT(efi_loader_entry_32, KORVU_EFI_LOADER_ENTRY_32)
        efi_loader_entry_32_slot_end = .;
        SLOT(entry_64bit, KORVU_ENTRY_64BIT)
        entry_64bit_slot_end = .;
        SLOT(efi_image_entry, KORVU_EFI_IMAGE_ENTRY)
        efi_image_entry_slot_end = .;
        SLOT(efi_loader_resume, KORVU_EFI_LOADER_RESUME)
        efi_loader_resume_slot_end = .;
        SLOT(move_image_up, KORVU_MOVE_IMAGE_UP)
        move_image_up_slot_end = .;
        SLOT(efi_loader_entry_64, KORVU_EFI_LOADER_ENTRY_64)
        efi_loader_entry_64_slot_end = .;
        /* The entry code fills 0x000 to 0x3b3; the payload starts at the header's fixed payload_start. */
        . = KORVU_ENTRY_CODE_END;
    } :part =0
    .payload : { payload_start = .; KEEP(*(.payload)) payload_end = .; } :part
    payload_bytes = payload_end - payload_start;

    .cpu32 ALIGN(16) : { *(.text.cpu32) } :part
    .text : { *(.text.moved_image_entry) *(.text .text.*) } :part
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
    identity_page_tables = ALIGN(stub_data_end, KORVU_PAGE_SIZE);

    .comment 0 : { *(.comment) }
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .note .note.* .interp .dynamic .dynsym .dynstr .hash .gnu.hash) }
}

ASSERT(entry_32bit == KORVU_ENTRY_32BIT && entry_32bit_slot_end <= KORVU_EFI_LOADER_ENTRY_32,
       "entry_32bit must start at 0x000 and end before 0x190")
ASSERT(efi_loader_entry_32 == KORVU_EFI_LOADER_ENTRY_32 && efi_loader_entry_32_slot_end <= KORVU_ENTRY_64BIT,
       "efi_loader_entry_32 must start at 0x190 and end before 0x200")
ASSERT(entry_64bit == KORVU_ENTRY_64BIT && entry_64bit_slot_end <= KORVU_EFI_IMAGE_ENTRY,
       "entry_64bit must start at 0x200 and end before 0x210")
ASSERT(efi_image_entry == KORVU_EFI_IMAGE_ENTRY && efi_image_entry_slot_end <= KORVU_EFI_LOADER_RESUME,
       "efi_image_entry must start at 0x210 and end before 0x260")
ASSERT(efi_loader_resume == KORVU_EFI_LOADER_RESUME && efi_loader_resume_slot_end <= KORVU_MOVE_IMAGE_UP,
       "efi_loader_resume must start at 0x260 and end before 0x2a0")
ASSERT(move_image_up == KORVU_MOVE_IMAGE_UP && move_image_up_slot_end <= KORVU_EFI_LOADER_ENTRY_64,
       "move_image_up must start at 0x2a0 and end before 0x390")
ASSERT(efi_loader_entry_64 == KORVU_EFI_LOADER_ENTRY_64 && efi_loader_entry_64_slot_end <= KORVU_ENTRY_CODE_END,
       "efi_loader_entry_64 must start at 0x390 and end before 0x3b4")
ASSERT(payload_start == KORVU_ENTRY_CODE_END, "the payload must start right after the entry code, at 0x3b4")
ASSERT(SIZEOF(.init_array) == 0, "static constructors cannot run in the extractor")
ASSERT(SIZEOF(.got) == 0, "nothing may need a global offset table: all code is position-independent")
ASSERT(stub_heap == stub_data_area, "the heap starts the zeroed data area")
ASSERT(stub_stack == stub_heap + KORVU_STUB_HEAP_SIZE, "the stack follows the 32 KiB heap")
ASSERT(stub_data_area % 8 == 0 && stub_data_end % 8 == 0, "the data area is moved and zeroed in 8-byte units")
ASSERT(part_end % 16 == 0, "the part's length is a multiple of 16 bytes")
