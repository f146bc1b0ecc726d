/* Read-only data and .bss on a 2 MiB boundary: that segment moves up, clear of its own file bytes. */
ENTRY(kernel_entry)
PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}
SECTIONS {
    . = 0x1000000;
    .text : { *(.text.entry) *(.text .text.*) } :text
    . = ALIGN(0x200000);
    .rodata : { *(.rodata .rodata.*) } :data
    .bss : { *(.bss .bss.* COMMON) } :data
    /DISCARD/ : { *(.note.* .comment .eh_frame) }
}
