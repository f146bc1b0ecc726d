/* The BIOS test loader: a boot sector at 0x7c00 (boot signature at its end), the rest of the loader behind
 * it in whole sectors, then the parameter sector that the disk builder writes; the boot sector reads both. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(loader_start)

SECTIONS {
    . = 0x7c00;
    .boot_sector : {
        KEEP(*(.boot_sector))
        . = 510;
        SHORT(0xaa55)
    }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) . = ALIGN(512); }
    loader_end = .;
    loader_parameters = .;
    loader_sectors_after_boot_sector = (loader_end - 0x7e00) / 512 + 1;
    . = loader_parameters + 512;
    .bss (NOLOAD) : {
        loader_bss_start = .;
        *(.bss .bss.* COMMON)
        loader_bss_end = .;
    }
    /DISCARD/ : { *(.eh_frame* .comment .note.GNU-stack .note.gnu.* .init_array* .fini_array* .ctors* .dtors*) }
}

ASSERT(SIZEOF(.boot_sector) == 512, "the boot sector is one sector")
ASSERT(loader_bss_end <= 0x10000, "the loader lives in segment 0, below the setup segments it loads")
