/* The boot-test loader: an ELF32 multiboot kernel at 128 MiB, far above what it loads; QEMU puts the
   modules and the multiboot information behind its end. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS {
    . = 0x8000000;
    loader_image_start = .;
    .text : {
        KEEP(*(.multiboot))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .bss : {
        loader_bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        loader_bss_end = .;
    }
    loader_image_end = .;
    /DISCARD/ : { *(.eh_frame* .comment .note.GNU-stack .note.gnu.* .init_array* .fini_array* .ctors* .dtors*) }
}

ASSERT(ADDR(.text) == 0x8000000, "loader: the multiboot header must lead the file")
