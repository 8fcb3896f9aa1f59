// HLT with interrupts disabled: nothing can wake the CPU.
        .code16
        cli
        hlt
