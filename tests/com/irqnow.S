// Where a pending IRQ 3 (the test raises its line first) is taken when the
// CPU becomes able to take it, case by case from the command tail: the
// handler ends the program with how many bytes past the expected boundary
// (DI) it was entered; 80h when it never was.
//   s  STI: one more instruction runs first
//   c  STI then CLI: none is let in
//   p  POPF setting IF: at once
//   i  IRET setting IF: at once, at its target
//   o  an OUT unmasking the line with IF already set: at once
        .code16
        cli
        xor     %ax, %ax
        mov     %ax, %es
        movw    $handler, %es:0x2c
        mov     %cs, %es:0x2e
        mov     0x82, %bl
        in      $0x21, %al
        and     $0xf7, %al
        cmp     $'o', %bl
        jne     1f
        or      $0x08, %al
1:      out     %al, $0x21
        cmp     $'s', %bl
        je      case_s
        cmp     $'c', %bl
        je      case_c
        cmp     $'p', %bl
        je      case_p
        cmp     $'i', %bl
        je      case_i
        cmp     $'o', %bl
        je      case_o
        jmp     missed

case_s: mov     $1f, %di
        sti
        nop
1:      nop
        nop
        cli
        jmp     missed

case_c: sti
        cli
        nop
        nop
        jmp     missed

case_p: pushf
        pop     %ax
        or      $0x200, %ax
        push    %ax
        mov     $1f, %di
        popf
1:      nop
        nop
        cli
        jmp     missed

case_i: pushf
        pop     %ax
        or      $0x200, %ax
        push    %ax
        push    %cs
        push    $1f
        mov     $1f, %di
        iret
        nop
1:      nop
        nop
        cli
        jmp     missed

case_o: sti
        nop
        in      $0x21, %al
        and     $0xf7, %al
        mov     $1f, %di
        out     %al, $0x21
1:      nop
        nop
        cli
        jmp     missed

missed: mov     $0x4c80, %ax
        int     $0x21

handler:
        pop     %ax
        sub     %di, %ax
        mov     $0x4c, %ah
        int     $0x21
