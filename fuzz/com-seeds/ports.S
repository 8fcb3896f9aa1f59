// Port I/O to where the board would be and to the PC's own devices with odd
// values: the 8259s half programmed, the 8254 in every mode, port 61h, the
// keyboard controller's commands, CMOS and CRTC registers past the end, a
// REP INSB of 16 Ki bytes from the board's data port and a REP OUTSB to the
// POST port.
        .code16
        mov     $0x300, %dx
        mov     $8, %cx
1:      in      %dx, %al
        out     %al, %dx
        inc     %dx
        loop    1b
        mov     $0x13, %al              // ICW1 with no ICW2 to follow
        out     %al, $0x20
        mov     $0xff, %al
        out     %al, $0xa1
        in      $0xa0, %al
        mov     $0x0b, %al
        out     %al, $0x20
        in      $0x20, %al
        mov     $0x3e, %bl              // the 8254: counter 0 in modes 0 to 7
2:      mov     %bl, %al
        out     %al, $0x43
        xor     %al, %al
        out     %al, $0x40
        out     %al, $0x40
        in      $0x40, %al
        add     $2, %bl
        cmp     $0x4e, %bl
        jb      2b
        mov     $0xb6, %al
        out     %al, $0x43
        mov     $1, %al
        out     %al, $0x42
        out     %al, $0x42
        mov     $3, %al
        out     %al, $0x61
        in      $0x61, %al
        mov     $0xd1, %al              // the controller's output port
        out     %al, $0x64
        mov     $0xdd, %al
        out     %al, $0x60
        mov     $0xaa, %al
        out     %al, $0x64
        in      $0x60, %al
        mov     $0xff, %al              // CMOS and CRTC past their registers
        out     %al, $0x70
        in      $0x71, %al
        out     %al, $0x71
        mov     $0x3d4, %dx
        out     %al, %dx
        inc     %dx
        out     %al, %dx
        in      %dx, %al
        mov     $0x3da, %dx
        in      %dx, %al
        mov     $0x301, %dx
        mov     $0x4000, %cx
        mov     $0x1000, %di
        cld
        rep insb
        mov     $0x80, %dx
        mov     $0x100, %cx
        xor     %si, %si
        rep outsb
        mov     $0xfe, %al              // and last a reset through the controller
        out     %al, $0x64
        mov     $0x4c00, %ax
        int     $0x21
