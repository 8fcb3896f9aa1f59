// A far jump through a register operand (FF E8): no such instruction on
// any x86, and unicorn's translator cannot translate it.
        .code16
        mov     $0x1234, %ax
        .byte   0xff, 0xe8 // ljmp *%ax
        mov     $0x4c00, %ax
        int     $0x21
