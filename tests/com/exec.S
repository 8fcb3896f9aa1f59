// EXECs the programs of its table from the drive, one after another: at
// 0F00h the address its EXEC returns to and the largest free block before,
// then for each program 4B00h's AX and carry, 4Dh's AX and the largest free
// block after, eight bytes a program; then the system file number a file it
// opens last gets. Each child leaves a record at 2000h + 200h n.
        .code16
        mov     $0x4a, %ah              // keep 64 KiB: the rest is the children's
        mov     $0x1000, %bx
        int     $0x21
        movw    $0x2000, 0x1ffe         // where the next child's record goes
        mov     $blocks, %bx            // the parameter blocks' segments
1:      mov     %cs, 4(%bx)
        mov     %cs, 8(%bx)
        mov     %cs, 12(%bx)
        add     $14, %bx
        cmp     $blocks_end, %bx
        jb      1b
        mov     $env_x, %ax             // the one that names an environment
        shr     $4, %ax
        mov     %cs, %dx
        add     %dx, %ax
        mov     %ax, exe_block
        mov     $0xf00, %di
        movw    $after, (%di)
        call    largest
        mov     %bx, 2(%di)
        add     $4, %di
        mov     $cases, %si
next:   mov     (%si), %dx
        test    %dx, %dx
        jz      done
        mov     2(%si), %bx
        push    %si
        push    %di
        mov     $0x4b00, %ax
        int     $0x21
after:  pop     %di
        pop     %si
        mov     %ax, (%di)
        pushf
        pop     %ax
        and     $1, %ax
        mov     %ax, 2(%di)
        mov     $0x4d, %ah
        int     $0x21
        mov     %ax, 4(%di)
        call    largest
        mov     %bx, 6(%di)
        add     $8, %di
        add     $4, %si
        jmp     next
done:   mov     $0x3d00, %ax            // a file of its own, at the lowest number free
        mov     $child_com, %dx
        int     $0x21
        mov     %ax, %bx
        mov     0x18(%bx), %al
        mov     %al, (%di)
        mov     $0x4c00, %ax
        int     $0x21
largest: mov    $0x48, %ah
        mov     $0xffff, %bx
        int     $0x21
        ret

cases:  .word   child_com, com_c
        .word   child_com, com_i
        .word   child_com, com_r
        .word   child_exe, exe_block
        .word   missing, com_c
        .word   big_com, com_c
        .word   huge_exe, com_c
        .word   0
// environment, command tail, FCB 1, FCB 2
blocks:
com_c:  .word   0, tail_c, 0, fcb_a, 0, fcb_y, 0
com_i:  .word   0, tail_i, 0, fcb_a, 0, fcb_a, 0
com_r:  .word   0, tail_r, 0, fcb_a, 0, fcb_a, 0
exe_block: .word 0, tail_exe, 0, fcb_a, 0, fcb_a, 0
blocks_end:
tail_c: .byte   2
        .ascii  " c\r"
tail_i: .byte   2
        .ascii  " i\r"
tail_r: .byte   2
        .ascii  " r\r"
tail_exe: .byte 6
        .ascii  " c exe\r"
fcb_a:  .byte   0
        .ascii  "FILE    TXT"
        .byte   0, 0, 0, 0
fcb_y:  .byte   25                      // Y:, no drive
        .ascii  "OTHER      "
        .byte   0, 0, 0, 0
child_com: .asciz "CHILD.COM"
child_exe: .asciz "child.exe"
missing: .asciz "NOSUCH.COM"
big_com: .asciz "BIG.COM"
huge_exe: .asciz "HUGE.EXE"
        .balign 16
env_x:  .ascii  "X=1"
        .byte   0, 0
