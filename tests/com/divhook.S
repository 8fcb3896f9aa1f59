// A divide by zero entered through the program's own INT 0 handler, which
// ends the program with 42.
        .code16
        mov     $handler, %dx
        mov     $0x2500, %ax
        int     $0x21
        xor     %ax, %ax
        div     %al
        hlt
handler:
        mov     $0x4c2a, %ax
        int     $0x21
