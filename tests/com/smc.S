// Stores over code the CPU has already run, on the code's own page: each
// call must run the bytes as they are now. The exit status adds what ran:
// 1+2+3+4+5 for the patched immediate, then 7 for the next instruction in
// the same block, patched just before it runs (22; stale code gives 5).
        .code16
        xor     %bl, %bl
        mov     $5, %cx
1:      call    f
        add     %al, %bl
        incb    f+1
        loop    1b
        movb    $7, 2f+1
2:      mov     $0, %al
        add     %al, %bl
        mov     %bl, %al
        mov     $0x4c, %ah
        int     $0x21
f:      mov     $1, %al
        ret
