// The board's transmit interrupt with IF set: channel A of chip 0 at
// 76800 bit/s (x16, time constant 0), Tx interrupts on, and two bytes
// written with interrupts off. The first goes straight to the shifter, the
// second waits in the buffer, so the buffer empties, and IRQ 5 rises, when
// the first has left the line a character time later. The handler ends the
// program: the clock at the end says when the request was taken.
        .code16
        cli
        xor     %ax, %ax
        mov     %ax, %es
        movw    $handler, %es:0x34
        mov     %cs, %es:0x36
        mov     $0x302, %dx
        mov     $setup, %si
        mov     $setup_end - setup, %cx
1:      lodsb
        out     %al, %dx
        in      $0x80, %al
        loop    1b
        in      $0x21, %al
        and     $0xdf, %al
        out     %al, $0x21
        inc     %dx
        mov     $'A', %al
        out     %al, %dx
        in      $0x80, %al
        mov     $'B', %al
        out     %al, %dx
        sti
2:      inc     %cx
        jmp     2b
handler:
        mov     $0x4c00, %ax
        int     $0x21
setup:  // register, value: reset, x16 1 stop, clocks from the generator,
        // time constant 0, generator on PCLK, Tx 8 bits on, Tx interrupt, MIE
        .byte   9, 0xc0, 4, 0x44, 11, 0x50, 12, 0, 13, 0, 14, 0x03, 5, 0x68, 1, 0x02, 9, 0x08
setup_end:
