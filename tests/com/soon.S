// Three reads of the board's first chip: the second right after the first
// (too soon for its access recovery time on any CPU), the third after a bus
// cycle elsewhere (port 80h), as the program makes it wait.
        .code16
        mov     $0x300, %dx
        in      %dx, %al
        inc     %dx
        in      %dx, %al
        in      $0x80, %al
        in      %dx, %al
        mov     $0x4c00, %ax
        int     $0x21
