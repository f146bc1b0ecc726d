/* The bios_call probe: a boot sector at 0x7c00 (boot signature at its end), the rest behind it in whole
 * sectors, which the boot sector reads; everything in segment 0. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(probe_start)

SECTIONS {
    . = 0x7c00;
    .boot_sector : {
        KEEP(*(.boot_sector))
        . = 510;
        SHORT(0xaa55)
    }
    .text : { *(.text .text.*) }
    .rodata : { *(.rodata .rodata.*) }
    .data : { *(.data .data.*) }
    .sector_padding : { BYTE(0) . = ALIGN(512); }
    probe_end = .;
    probe_sectors_after_boot_sector = (probe_end - 0x7e00) / 512;
    .bss (NOLOAD) : {
        probe_bss_start = .;
        *(.bss .bss.* COMMON)
        probe_bss_end = .;
    }
    /DISCARD/ : { *(.eh_frame* .comment .note.GNU-stack .note.gnu.* .init_array* .fini_array* .ctors* .dtors*) }
}

ASSERT(SIZEOF(.boot_sector) == 512, "the boot sector is one sector")
ASSERT(probe_bss_end <= 0x10000, "the probe lives in segment 0")
