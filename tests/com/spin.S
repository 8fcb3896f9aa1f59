// A program that never gives the PC back: a jump to itself, interrupts on.
        .code16
        sti
1:      jmp 1b
