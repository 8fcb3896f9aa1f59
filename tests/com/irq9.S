// Unmasks every line at both 8259s and lets interrupts in for a while, with
// a handler on INT 0Ah, as a program written for the PC's IRQ 2 has one,
// when the command tail is not empty. The handler counts and ends the
// interrupt at the master. Ends with the count.
        .code16
        cmpb    $0, 0x80
        je      1f
        mov     $0x250a, %ax
        mov     $hook, %dx
        int     $0x21
1:      xor     %al, %al
        out     %al, $0x21
        out     %al, $0xa1
        sti
        mov     $2000, %cx
2:      loop    2b
        cli
        mov     count, %al
        mov     $0x4c, %ah
        int     $0x21
hook:   incb    %cs:count
        push    %ax
        mov     $0x20, %al
        out     %al, $0x20
        pop     %ax
        iret
count:  .byte   0
