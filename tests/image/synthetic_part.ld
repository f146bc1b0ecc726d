/* The synthetic part, linked at offset 0 like the real one: payload after the entry code, code at the
 * next 16-byte boundary, the CRC trailer ending the loaded bytes at a multiple of 16, the data area and
 * the page tables behind them. */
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
    .text ALIGN(16) : { KEEP(*(.text .text.*)) } :part
    .data : { KEEP(*(.data .data.*)) } :part

    . = ALIGN(4);
    . = . + (12 - (. % 16)) % 16;
    .image_crc : { image_crc = .; LONG(0) } :part
    part_end = .;

    .bss (NOLOAD) : ALIGN(16) {
        stub_data_area = .;
        KEEP(*(.bss.stub_heap))
        KEEP(*(.bss.stub_stack))
        KEEP(*(.bss .bss.*))
        . = ALIGN(8);
        stub_data_end = .;
    } :part
    identity_page_tables = ALIGN(stub_data_end, 4096);

    /DISCARD/ : { *(.eh_frame .note .note.*) }
}

ASSERT(part_end % 16 == 0, "the part's length is a multiple of 16 bytes")
