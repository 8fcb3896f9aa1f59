// DOS calls that fail and succeed, each one's AX, BX and carry flag stored
// at 0F00h on, six bytes a call; then ends with 0.
        .code16
        mov     $0xf00, %di
        mov     $0x4a, %ah              // grow the program's block past the top
        mov     $0xffff, %bx
        int     $0x21
        call    save
        mov     $0x4a, %ah              // shrink it to 4 KiB
        mov     $0x100, %bx
        int     $0x21
        call    save
        mov     $0x48, %ah              // more than there is
        mov     $0xffff, %bx
        int     $0x21
        call    save
        mov     $0x48, %ah              // 64 KiB
        mov     $0x1000, %bx
        int     $0x21
        call    save
        push    %es                     // free what is no block
        mov     $0x1234, %ax
        mov     %ax, %es
        mov     $0x49, %ah
        int     $0x21
        pop     %es
        call    save
        mov     $0x3e, %ah              // close a handle never opened
        mov     $99, %bx
        int     $0x21
        call    save
        mov     $0x4300, %ax            // the attributes of no file
        mov     $missing, %dx
        int     $0x21
        call    save
        mov     $0x3c, %ah              // create over a directory
        xor     %cx, %cx
        mov     $dot, %dx
        int     $0x21
        call    save
        mov     $0x4b00, %ax            // run no program
        mov     $missing, %dx
        mov     $block, %bx
        int     $0x21
        call    save
        mov     $0x7f, %ah              // no such function
        int     $0x21
        call    save
        mov     $0x4c00, %ax
        int     $0x21
save:   mov     %ax, (%di)
        mov     %bx, 2(%di)
        pushf
        pop     %ax
        and     $1, %ax
        mov     %ax, 4(%di)
        add     $6, %di
        ret
missing: .asciz "NOSUCH.FIL"
dot:    .asciz  "."
block:  .word   0, 0, 0, 0, 0, 0, 0
