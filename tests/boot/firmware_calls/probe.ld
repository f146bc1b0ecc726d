/* The blob of the firmware-call test program: the head, then code and data, one position-independent
 * image linked at offset 0 (only PC-relative references inside it; the head's words are offsets). */
SECTIONS
{
    . = 0;
    .blob : {
        KEEP(*(.probe_head))
        *(.text .text.*)
        *(.rodata .rodata.*)
        *(.data .data.*)
        *(.bss .bss.*)
    }
    .got : { *(.got .got.plt .igot.plt) }
    .rela : { *(.rela.*) }
    .iplt : { *(.iplt) }
    /DISCARD/ : { *(.note.GNU-stack) *(.comment) *(.debug*) *(.note .note.*) *(.eh_frame*) }
}
ASSERT(ADDR(.blob) == 0, "the blob is linked at offset 0")
ASSERT(SIZEOF(.got) == 0 && SIZEOF(.rela) == 0 && SIZEOF(.iplt) == 0,
       "the blob runs wherever it is copied: nothing may need an offset table or a relocation")
