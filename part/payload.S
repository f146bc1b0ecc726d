/* The gzip payload: the kernel as one gzip member, placed by the linker right after the entry code. */
        .section .payload, "a"
        .incbin KORVU_PAYLOAD_FILE

        .section .note.GNU-stack, "", @progbits
