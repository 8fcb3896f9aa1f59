// The same with interrupts off: no tick, no key, no I/O ever reaches it.
        .code16
        cli
1:      jmp 1b
