// Counts how often port 61h's refresh bit (4) changes over 2000 reads;
// the count is the exit status.
        .code16
        xor     %bx, %bx
        inb     $0x61, %al
        mov     %al, %ah
        mov     $2000, %cx
1:      inb     $0x61, %al
        xor     %al, %ah
        test    $0x10, %ah
        jz      2f
        inc     %bx
2:      mov     %al, %ah
        loop    1b
        mov     %bl, %al
        mov     $0x4c, %ah
        int     $0x21
