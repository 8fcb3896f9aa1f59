// IRQ 3 raised by the test at a moment of its choosing while this spins
// with interrupts enabled and no port access: the handler ends the program
// at once, so the instruction count says at which boundary it was entered.
// Before the loop: 7 instructions, 2 of them port accesses.
        .code16
        xor     %ax, %ax
        mov     %ax, %es
        movw    $handler, %es:0x2c
        mov     %cs, %es:0x2e
        in      $0x21, %al
        and     $0xf7, %al
        out     %al, $0x21
1:      inc     %cx
        jmp     1b
handler:
        mov     $0x4c00, %ax
        int     $0x21
