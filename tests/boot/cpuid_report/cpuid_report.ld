/* The CPUID reporter: one boot sector at 0x7c00 with the boot signature at its end. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(report_start)

SECTIONS {
    . = 0x7c00;
    .boot_sector : {
        KEEP(*(.boot_sector))
        . = 510;
        SHORT(0xaa55)
    }
    /DISCARD/ : { *(.text .data .bss .eh_frame* .comment .note.GNU-stack .note.gnu.*) }
}

ASSERT(SIZEOF(.boot_sector) == 512, "the reporter is one sector")
