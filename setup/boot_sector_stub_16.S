/* boot_sector_stub: the code of the image's first sector, run only when a BIOS boots the image file as if
 * it were a disk. It prints the message that the image builder writes at KORVU_BOOT_SECTOR_MESSAGE, waits
 * for a key and asks the BIOS to boot something else. setup.ld places it at offset 0; the builder copies
 * its bytes after "MZ" (up to KORVU_BOOT_SECTOR_STUB_END) into the file's first sector. */
#include "korvu/constants.h"

/* The BIOS loads a boot sector to linear 0x7c00 and enters it at 0000:7c00 or 07c0:0000. */
#define BOOT_SECTOR_SEGMENT 0x07c0
/* The processor's reset entry (Intel SDM vol. 3A, 9.1.4). */
#define RESET_SEGMENT 0xf000
#define RESET_OFFSET 0xfff0
/* INT 10h AH=0Eh teletype: BH page 0, BL colour 7 in graphics modes. */
#define TELETYPE 0x0e
#define TELETYPE_PAGE_COLOUR 0x0007

        .section .boot_sector_stub, "ax"
        .code16
        .globl boot_sector_stub
boot_sector_stub:
        /* The PE/COFF signature, which the processor runs as dec %bp; pop %dx. */
        .ascii "MZ"
        /* One CS:IP whichever way the BIOS entered. */
        ljmp $BOOT_SECTOR_SEGMENT, $1f
1:      movw %cs, %ax
        movw %ax, %ds
        movw %ax, %es
        movw %ax, %ss
        xorw %sp, %sp
        sti
        cld

        movw $KORVU_BOOT_SECTOR_MESSAGE, %si
2:      lodsb
        andb %al, %al
        jz 3f
        movb $TELETYPE, %ah
        movw $TELETYPE_PAGE_COLOUR, %bx
        int $0x10
        jmp 2b

3:      xorw %ax, %ax           /* INT 16h AH=00h: wait for a key */
        int $0x16
        int $0x19               /* bootstrap: boot the next device */
        ljmp $RESET_SEGMENT, $RESET_OFFSET
        /* setup.ld checks that the code ends at KORVU_BOOT_SECTOR_STUB_END. */
        .globl boot_sector_stub_code_end
boot_sector_stub_code_end:

        .section .note.GNU-stack, "", @progbits
