/* The EFI stub's entries, each in the slot that part.ld places at its fixed offset of the part:
 * efi_loader_entry_32 (0x190), efi_image_entry (0x210), efi_loader_resume (0x260) and
 * efi_loader_entry_64 (0x390). Until the stub runs, each halts. */
        .section .head.efi_loader_entry_32, "ax"
        .code32
        .globl efi_loader_entry_32
efi_loader_entry_32:
        cli
1:      hlt
        jmp 1b

        .code64
        .section .head.efi_image_entry, "ax"
        .globl efi_image_entry
efi_image_entry:
        cli
1:      hlt
        jmp 1b

        .section .head.efi_loader_resume, "ax"
        .globl efi_loader_resume
efi_loader_resume:
        cli
1:      hlt
        jmp 1b

        .section .head.efi_loader_entry_64, "ax"
        .globl efi_loader_entry_64
efi_loader_entry_64:
        cli
1:      hlt
        jmp 1b

        .section .note.GNU-stack, "", @progbits
