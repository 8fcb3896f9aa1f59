// Waits for a key (INT 16h AH=00h) and ends with its character.
        .code16
        xor     %ah, %ah
        int     $0x16
        mov     $0x4c, %ah
        int     $0x21
