// A loop with interrupts disabled, its own timer handler hooked: it never
// runs, and the loop never ends.
        .code16
        mov     $0x2508, %ax
        mov     $tick, %dx
        int     $0x21
        cli
1:      inc     %ax
        jmp     1b
tick:   mov     $0x4c01, %ax
        int     $0x21
