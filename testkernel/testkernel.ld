/* Test kernel layout: four load segments linked from 0x1000000 and one note. The headers are in no
   segment, so each segment's file offset lies 0x1000 above its destination (p_paddr - 0x1000000), and
   a segment longer than that overlaps its own source from below. */
OUTPUT_FORMAT("elf64-x86-64")
OUTPUT_ARCH(i386:x86-64)
ENTRY(kt_entry)

PHDRS {
    text    PT_LOAD FLAGS(5);
    rodata  PT_LOAD FLAGS(4);
    pattern PT_LOAD FLAGS(4);
    data    PT_LOAD FLAGS(6);
    note    PT_NOTE FLAGS(4);
}

SECTIONS {
    . = 0x1000000;
    kt_image_start = .;
    .text : {
        KEEP(*(.text.entry))
        *(.text .text.*)
    } :text
    .note.korvu : { KEEP(*(.note.korvu)) } :text :note
    .kt_pattern.0 : { KEEP(*(.kt_pattern.0)) } :text

    . = ALIGN(0x1000);
    .rodata : { *(.rodata .rodata.*) } :rodata
    .kt_pattern.1 : { KEEP(*(.kt_pattern.1)) } :rodata

    . = ALIGN(0x1000);
    .kt_pattern.2 : { KEEP(*(.kt_pattern.2)) } :pattern

    . = ALIGN(0x1000);
    .data : { *(.data .data.*) } :data
    /* Position-independent code puts address-holding data and GOT entries here; none may exist, since
       no relocation is applied when the kernel runs elsewhere than 0x1000000. */
    .kt_absolute : { *(.data.rel .data.rel.* .got .got.plt) } :data
    .kt_pattern.3 : { KEEP(*(.kt_pattern.3)) } :data
    .bss : {
        kt_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        kt_bss_end = .;
    } :data
    kt_image_end = .;

    /DISCARD/ : {
        *(.eh_frame .eh_frame_hdr .comment .note.GNU-stack .note.gnu.* .gnu.hash .dynsym .dynstr .interp)
        *(.init_array* .fini_array* .ctors* .dtors* .rela.* .dynamic)
    }
}

ASSERT(kt_entry == 0x1000000, "test kernel: the entry must be the first byte of the segment at 0x1000000")
ASSERT(SIZEOF(.kt_absolute) == 0, "test kernel: absolute addresses in data or a GOT")
