// Waits for a second of BIOS ticks by giving up its time slice (INT 2Fh AX=1680h),
// then ends with 0.
        .code16
        push    $0x40
        pop     %es
1:
        mov     $0x1680, %ax
        int     $0x2f
        cmpw    $18, %es:0x6c
        jb      1b
        mov     $0x4c00, %ax
        int     $0x21
