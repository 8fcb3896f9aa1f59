// Hooks INT 1Ch (chaining to the old vector) and polls the keyboard until
// the BIOS's tick count at 0040:006C reaches 18; gives the vector back and
// ends with the number of times its hook ran.
        .code16
        mov     $0x351c, %ax
        int     $0x21
        mov     %bx, old
        mov     %es, old+2
        mov     $hook, %dx
        mov     $0x251c, %ax
        int     $0x21
        push    $0x40
        pop     %es
1:      mov     $1, %ah
        int     $0x16
        cmpw    $18, %es:0x6c
        jb      1b
        push    %ds
        lds     old, %dx
        mov     $0x251c, %ax
        int     $0x21
        pop     %ds
        mov     count, %al
        mov     $0x4c, %ah
        int     $0x21
hook:   incb    %cs:count
        ljmp    *%cs:old
old:    .word   0, 0
count:  .byte   0
