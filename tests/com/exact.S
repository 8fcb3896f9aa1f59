// 5003 instructions and DOS's one on the way out, no port access: the
// clock is exactly their time. The loop is longer than a slice, so the
// count runs out inside it.
        .code16
        mov     $5000, %cx
1:      loop    1b
        mov     $0x4c00, %ax
        int     $0x21
