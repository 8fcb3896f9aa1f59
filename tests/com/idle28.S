// Waits for a second of BIOS ticks by DOS's idle call (INT 28h),
// then ends with 0.
        .code16
        push    $0x40
        pop     %es
1:
        int     $0x28
        cmpw    $18, %es:0x6c
        jb      1b
        mov     $0x4c00, %ax
        int     $0x21
