// An invalid opcode, with no handler.
        .code16
        nop
        ud2
