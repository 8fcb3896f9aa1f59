// A child for exec.S, as a .COM or (with the code segment at its PSP) in
// an .EXE: its registers at entry, a word the .EXE's relocation fixes, its
// PSP and its environment's start go into a record in the parent's memory
// (the parent's PSP, 1FFEh: where). The tail's first letter says how it
// ends: c, 4Ch with the tail's length, a file left open; i, INT 20h; r, RET.
        .code16
        jmp     start
seg_fix: .word  0                       // 102h: the .EXE's relocation
start:  mov     %ax, %cs:saved
        mov     %bx, %cs:saved + 2
        mov     %cx, %cs:saved + 4
        mov     %dx, %cs:saved + 6
        mov     %si, %cs:saved + 8
        mov     %di, %cs:saved + 10
        mov     %bp, %cs:saved + 12
        mov     %sp, %cs:saved + 14
        mov     %ds, %cs:saved + 16
        mov     %es, %cs:saved + 18
        mov     %ss, %cs:saved + 20
        mov     %cs, %cs:saved + 22
        mov     %cs:seg_fix, %ax
        mov     %ax, %cs:saved + 24
        mov     0x16, %es               // DS is the PSP
        mov     %es:0x1ffe, %di
        addw    $0x200, %es:0x1ffe
        cld
        mov     $saved, %si
        mov     $32, %cx
        rep movsb
        xor     %si, %si
        mov     $0x100, %cx
        rep movsb
        push    %ds
        mov     0x2c, %ds
        xor     %si, %si
        mov     $0x80, %cx
        rep movsb
        pop     %ds
        mov     0x82, %al
        cmp     $'i', %al
        je      by_int20
        cmp     $'r', %al
        je      by_ret
        mov     $0x3d00, %ax
        mov     $name, %dx
        int     $0x21
        mov     0x80, %al
        mov     $0x4c, %ah
        int     $0x21
by_int20: int   $0x20
by_ret: ret
name:   .asciz  "CHILD.COM"
saved:  .fill   32
