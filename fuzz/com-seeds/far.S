// Far jumps and calls: into the BIOS's entries, through the vector table,
// to an address that wraps past 1 MiB, and at last outside the program.
        .code16
        mov     $0x30, %ah
        lcall   $0xf000, $0x1000 + 0x21 * 16   // DOS's entry: its version
        xor     %ax, %ax
        mov     %ax, %es
        mov     $0x30, %ah
        pushf
        lcall   *%es:(0x21 * 4)         // as INT 21h, through the vector table
        push    %cs
        push    $back
        ljmp    $0xf000, $0x1000 + 0x11 * 16   // the equipment word, by a far jump
back:   mov     $0xffff, %ax
        mov     %ax, %es
        movb    $0xcb, %es:0x20         // a RETF in the HMA at 100010h
        lcall   $0xffff, $0x20
        ljmp    $0x0000, $0x0500
