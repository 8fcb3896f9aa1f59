// DOS calls with odd registers: buffers that wrap at the segment's end or
// lie in the HMA, counts of FFFFh, names that climb out of C: or write to
// D:, a seek far past the end, EXEC with a parameter block of garbage.
        .code16
        mov     $0x09, %ah              // a string with no '$' before the end
        mov     $0xfff0, %dx
        int     $0x21
        mov     $0x40, %ah              // write FFFFh bytes from FF00h
        mov     $1, %bx
        mov     $0xffff, %cx
        mov     $0xff00, %dx
        int     $0x21
        push    %ds                     // open a name in the HMA
        mov     $0xffff, %ax
        mov     %ax, %ds
        mov     $0x3d00, %ax
        mov     $0xfff8, %dx
        int     $0x21
        mov     $0x1a, %ah              // the DTA across the top of memory
        mov     $0xfff0, %dx
        int     $0x21
        mov     $0x47, %ah              // the current directory at FFFF:FFFF
        xor     %dl, %dl
        mov     $0xffff, %si
        int     $0x21
        pop     %ds
        mov     $0x4e, %ah              // find *.* with that DTA
        mov     $0x37, %cx
        mov     $all, %dx
        int     $0x21
        mov     $0x3c, %ah              // create above the drive's top
        xor     %cx, %cx
        mov     $up, %dx
        int     $0x21
        mov     %ax, %bx                // write there, and far past the end
        mov     $0x4202, %ax
        mov     $0x7fff, %cx
        mov     $0xffff, %dx
        int     $0x21
        mov     $0x40, %ah
        mov     $1, %cx
        mov     $up, %dx
        int     $0x21
        mov     $0x3c, %ah              // create on D:
        xor     %cx, %cx
        mov     $ond, %dx
        int     $0x21
        mov     $0x41, %ah              // delete from D:
        mov     $data, %dx
        int     $0x21
        mov     $0x3d02, %ax            // open D:'s file to write
        mov     $data, %dx
        int     $0x21
        mov     $0x56, %ah              // move D:'s file to C:
        mov     $data, %dx
        mov     $up, %di
        int     $0x21
        mov     $0x4b00, %ax            // the interpreter, with no block
        mov     $shell, %dx
        mov     $0xfffe, %bx
        int     $0x21
        mov     $0x4b00, %ax            // D:'s program, which is no interpreter
        mov     $prog, %dx
        int     $0x21
        mov     $0x4d, %ah
        int     $0x21
        mov     $0x4a, %ah              // give back all memory, then ask for it
        xor     %bx, %bx
        int     $0x21
        mov     $0x48, %ah
        mov     $0xffff, %bx
        int     $0x21
        mov     $0x3f, %ah              // read FFFFh bytes from the keyboard
        xor     %bx, %bx
        mov     $0xffff, %cx
        mov     $0x10, %dx
        int     $0x21
        mov     $0x4c07, %ax
        int     $0x21
all:    .asciz  "*.*"
up:     .asciz  "..\\..\\.\\OUT.TXT"
ond:    .asciz  "D:\\NEW.TXT"
data:   .asciz  "D:\\DATA.TXT"
shell:  .asciz  "C:\\COMMAND.COM"
prog:   .asciz  "D:PROG.COM"
