// The entries that give the program's background work its turns while a
// child runs: DOS's idle call and the timer tick. DOS is not reentrant: its
// file calls are safe only when it is not busy (InDOS 0), or from INT 28h,
// which DOS issues while it waits for a key and is busy only with that
// (InDOS 1). Neither while DOS handles a critical error; DOS 3.1 and later
// keep that flag in the byte before InDOS.

        .code16
        .section .text.idle, "ax"

// INT 28h: the work, then the hook that was there before.
        .globl  idle_entry
idle_entry:
        cmpb    $0, %cs:bg_running
        jne     1f
        pushw   %ds
        pushw   %bx
        ldsw    %cs:bg_indos, %bx
        cmpb    $1, (%bx)
        ja      2f
        cmpb    $0, -1(%bx)
        jne     2f
        popw    %bx
        popw    %ds
        callw   bg_call
        jmp     1f
2:      popw    %bx
        popw    %ds
1:      ljmpw   *%cs:bg_old_idle

// INT 08h, IRQ 0: the BIOS's tick first (the time of day, INT 1Ch, the end
// of interrupt), so that the work, which may take a disk's time, holds off
// no interrupt; then the work if DOS is free. Hooked here rather than at
// INT 1Ch, which the BIOS calls before its end of interrupt.
        .globl  timer_entry
timer_entry:
        pushfw
        lcallw  *%cs:bg_old_timer
        cmpb    $0, %cs:bg_running
        jne     1f
        pushw   %ds
        pushw   %bx
        ldsw    %cs:bg_indos, %bx
        cmpb    $0, (%bx)
        jne     2f
        cmpb    $0, -1(%bx)
        jne     2f
        popw    %bx
        popw    %ds
        callw   bg_call
        iret
2:      popw    %bx
        popw    %ds
1:      iret

// Runs bg_run on a stack of its own with the program's segments and
// interrupts enabled (the board's interrupt comes through meanwhile, on its
// own stack), and comes back to the interrupted stack exactly. The flag
// keeps a tick from starting the work again while it runs.
bg_call:
        movb    $1, %cs:bg_running
        movl    %esp, %cs:bg_saved_esp
        movw    %ss, %cs:bg_saved_ss
        pushw   %cs
        popw    %ss                     // holds interrupts for the next instruction
        movl    $bg_stack_top, %esp
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cld
        sti
        calll   bg_run
        cli
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        lssl    %cs:bg_saved_esp, %esp
        movb    $0, %cs:bg_running
        retw

        .section .data.idle, "aw"
        .globl  bg_old_idle, bg_old_timer, bg_indos
        .p2align 2
bg_old_idle:    .long 0                 // far pointers: offset, then segment
bg_old_timer:   .long 0
bg_indos:       .long 0
bg_saved_esp:   .long 0                 // with the next word, an m16:32 for LSS
bg_saved_ss:    .word 0
bg_running:     .byte 0

        .section .bss.idle, "aw", @nobits
        .p2align 2
bg_stack:       .skip 1024
bg_stack_top:

        .section .note.GNU-stack, "", @progbits
