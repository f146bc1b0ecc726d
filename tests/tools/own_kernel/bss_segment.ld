/* Two load segments as PHDRS names them: code and read-only data at 16 MiB, and a segment of .bss
   alone (no file bytes; ld gives it file offset 0). */
ENTRY(kernel_entry)
PHDRS {
    text PT_LOAD FLAGS(5);
    data PT_LOAD FLAGS(6);
}
SECTIONS {
    . = 0x1000000;
    .text : { *(.text.entry) *(.text .text.*) } :text
    .rodata : { *(.rodata .rodata.*) } :text
    . = ALIGN(0x1000);
    .bss : { *(.bss .bss.* COMMON) } :data
    /DISCARD/ : { *(.note.* .comment .eh_frame) }
}
