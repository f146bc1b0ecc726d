/* The long-mode check as one block of 32-bit code that runs wherever it lies. */
OUTPUT_FORMAT("elf32-i386")
ENTRY(long_mode_check)
SECTIONS
{
    . = 0;
    .text : { *(.text.long_mode_check) *(.text .text.*) }
    .data : { *(.rodata .rodata.* .data .data.* .bss .bss.* COMMON) }
    /DISCARD/ : { *(.eh_frame) *(.note .note.*) *(.comment) }
}
ASSERT(long_mode_check == 0, "the long-mode check must start its code block")
ASSERT(SIZEOF(.data) == 0, "the long-mode check must carry no data: its bytes run at any address")
