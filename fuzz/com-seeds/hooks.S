// DOS called from the program's own timer handler, ticking each
// millisecond, while the program sits in DOS's keyboard wait; INT 21h
// itself hooked and chained to the old one.
        .code16
        mov     $0x36, %al
        out     %al, $0x43
        mov     $1193 & 0xff, %al
        out     %al, $0x40
        mov     $1193 >> 8, %al
        out     %al, $0x40
        mov     $0x3521, %ax
        int     $0x21
        mov     %bx, old
        mov     %es, old + 2
        mov     $0x2521, %ax
        mov     $hook, %dx
        int     $0x21
        mov     $0x251c, %ax
        mov     $tick, %dx
        int     $0x21
2:      mov     $0x07, %ah              // take the keys typed ahead, then wait
        int     $0x21
        jmp     2b
        mov     $0x4c00, %ax
        int     $0x21
hook:   incw    %cs:count
        ljmp    *%cs:old
tick:   push    %ax
        push    %dx
        mov     $0x02, %ah              // a character from the tick
        mov     $'.', %dl
        int     $0x21
        cmpw    $20, %cs:count
        jb      1f
        mov     $0x4c03, %ax            // and the end from inside it
        int     $0x21
1:      pop     %dx
        pop     %ax
        iret
old:    .word   0, 0
count:  .word   0
