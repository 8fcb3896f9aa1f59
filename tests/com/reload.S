// Runs code that was loaded where other code ran before: CHILD.COM twice,
// the file written anew between the two; then a routine of its own, read
// anew from ROUTINE.BIN over itself. What each returned goes to 0F00h: the
// two children's codes (4Dh), the routine's AL before the read and after.
        .code16
        mov     $0x4a, %ah              // keep 64 KiB: the rest is the child's
        mov     $0x1000, %bx
        int     $0x21
        mov     %cs, block + 4
        mov     %cs, block + 8
        mov     %cs, block + 12
        call    run
        mov     %al, 0xf00
        mov     $0x3c, %ah              // CHILD.COM anew: one that ends with 2Ah
        xor     %cx, %cx
        mov     $child, %dx
        int     $0x21
        mov     %ax, %bx
        mov     $0x40, %ah
        mov     $5, %cx
        mov     $ends_2a, %dx
        int     $0x21
        mov     $0x3e, %ah
        int     $0x21
        call    run
        mov     %al, 0xf01
        call    routine
        mov     %al, 0xf02
        mov     $0x3d00, %ax            // the routine's own bytes read anew
        mov     $bin, %dx
        int     $0x21
        mov     %ax, %bx
        mov     $0x3f, %ah
        mov     $3, %cx
        mov     $routine, %dx
        int     $0x21
        mov     $0x3e, %ah
        int     $0x21
        call    routine
        mov     %al, 0xf03
        mov     $0x4c00, %ax
        int     $0x21
run:    mov     $0x4b00, %ax
        mov     $child, %dx
        mov     $block, %bx
        int     $0x21
        mov     $0x4d, %ah
        int     $0x21
        ret
routine: mov    $1, %al
        ret
child:  .asciz  "CHILD.COM"
bin:    .asciz  "ROUTINE.BIN"
ends_2a: .byte  0xb8, 0x2a, 0x4c, 0xcd, 0x21 // mov ax, 4C2Ah; int 21h
// environment, command tail, FCB 1, FCB 2
block:  .word   0, tail, 0, fcb, 0, fcb, 0
tail:   .byte   0, 13
fcb:    .byte   0
        .ascii  "           "
        .byte   0, 0, 0, 0
