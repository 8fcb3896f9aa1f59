// Code that rewrites itself: the immediate of an instruction just ahead,
// in the block being run, 300 times; then two NOPs ahead become INC BX.
// The exit status is 96 when every change was run.
        .code16
        mov     $300, %cx
        xor     %bx, %bx
loop:   incb    imm
        .byte   0x83, 0xc3              // add $imm, %bx
imm:    .byte   0
        loop    loop
        movw    $0x4343, next
next:   nop
        nop
        mov     %bl, %al
        mov     $0x4c, %ah
        int     $0x21
