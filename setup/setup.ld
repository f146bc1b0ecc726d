/* The real-mode setup, linked at offset 0 of its segment, whose offsets equal file offsets: the boot
 * sector stub at 0, the boot protocol header that the image builder writes at 0x1f1, the entry at
 * KORVU_SETUP_ENTRY, code and data ending with the build's version text and setup_end_signature before
 * the .reloc block, then the zeroed data. Everything, with the entry's stack, in one 64 KiB segment.
 * Run through the C preprocessor with the generated constants. */
#include "korvu/constants.h"

OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(setup_entry)

PHDRS
{
    stub PT_LOAD FLAGS(5);
    setup PT_LOAD FLAGS(7);
}

SECTIONS
{
    . = 0;
    .boot_sector_stub : { KEEP(*(.boot_sector_stub)) } :stub

    /* Fields of the loaded segment that the loader writes: the legacy command-line words inside the
     * stub's code bytes, and the header as the builder wrote it and the loader filled it. */
    setup_legacy_command_line = KORVU_LEGACY_COMMAND_LINE_SIGNATURE;
    setup_protocol_header = KORVU_BLOCK_PROTOCOL_HEADER;

    . = KORVU_SETUP_ENTRY;
    .text : {
        KEEP(*(.setup_entry))
        /* What the missing-signature message needs comes first, in the sector of the header's magic: a
         * loader that found the header has loaded it even when it loaded too few sectors. The entry, the
         * report with its text, the BIOS call and the halt. */
        *(.text.bios_call)
        *(.text.report_missing_setup_signature)
        *(.rodata.missing_setup_signature)
        *(.text.setup_halt)
        setup_signature_path_end = .;
        *(.text.jump_to_32bit)
        *(.text .text.*)
    } :setup
    .rodata : { *(.rodata .rodata.*) } :setup
    .data : { *(.data .data.*) } :setup
    .got : { *(.got .got.plt) } :setup
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) } :setup

    /* The builder writes the version text here, NUL-terminated. */
    .version_text : {
        setup_version_text = .;
        BYTE(0)
        . = setup_version_text + KORVU_SETUP_VERSION_TEXT_CAPACITY;
        setup_version_text_end = .;
    } :setup

    /* The last loaded bytes: the entry checks them to see that every setup sector was loaded. */
    .end_signature ALIGN(4) : { setup_end_signature = .; LONG(KORVU_SETUP_END_SIGNATURE) } :setup
    setup_loaded_data_end = .;

    /* Cleared by the entry in 4-byte stores; the first part lies inside the loaded sectors. */
    .bss (NOLOAD) : ALIGN(16) {
        setup_zeroed_data = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        setup_data_end = .;
    } :setup

    .comment 0 : { *(.comment) }
    /DISCARD/ : { *(.eh_frame .eh_frame_hdr .note .note.* .interp .dynamic .dynsym .dynstr .hash .gnu.hash) }
}

ASSERT(boot_sector_stub == 0 && boot_sector_stub_code_end == KORVU_BOOT_SECTOR_STUB_END,
       "the boot sector stub's code must fill 0x02 to KORVU_BOOT_SECTOR_STUB_END after MZ")
ASSERT(setup_entry == KORVU_SETUP_ENTRY, "setup_entry must be where the header's jump lands")
ASSERT(setup_signature_path_end <= (KORVU_HEADER_MAGIC / KORVU_SECTOR_SIZE + 1) * KORVU_SECTOR_SIZE,
       "the missing-signature path must lie in the sector of the header's magic")
ASSERT(setup_end_signature % 4 == 0 && setup_loaded_data_end <= KORVU_SETUP_LOADED_END,
       "the setup's code and data must end before the .reloc block of the last setup sector")
ASSERT(setup_zeroed_data >= setup_loaded_data_end && setup_zeroed_data % 4 == 0 && setup_data_end % 4 == 0,
       "the zeroed data follows the loaded data and is cleared in 4-byte units")
ASSERT(setup_data_end + KORVU_SETUP_STACK_ROOM <= KORVU_SETUP_SEGMENT_SIZE,
       "the zeroed data and the entry's stack must fit the 64 KiB setup segment")
ASSERT(SIZEOF(.init_array) == 0, "static constructors cannot run in the setup")
ASSERT(SIZEOF(.got) == 0, "the setup is linked at fixed offsets: nothing may need a global offset table")
