// Start-up code and interrupt entries of a tiny-model .COM program.
//
// DOS loads a .COM at offset 100h of one segment that starts with the PSP and
// sets CS = DS = ES = SS to it. The compiled code is 32-bit code run in real
// mode (operand and address size prefixes): it addresses memory through full
// 32-bit registers and assumes DS = ES = SS, with the direction flag clear.
// This file is plain 16-bit code; it calls the compiled code with 32-bit
// calls (calll) because the compiled code returns with 32-bit returns.

        .code16

        .section .startup, "ax"
        .globl  _start
_start:
        cld
        // The block DOS gave us must hold the image, its bss and the stacks:
        // PSP:2 is the segment just past the block.
        movw    2, %ax
        movw    %cs, %bx
        subw    %bx, %ax
        cmpw    $__resident_paras, %ax
        jb      no_memory
        // A stack of our own inside the image; the upper half of ESP must be
        // 0 because the compiled code addresses the stack through ESP.
        movl    $main_stack_top, %esp
        xorl    %ebp, %ebp
        // Zero the bss (the stack inside it holds nothing yet).
        movw    $__bss_start, %di
        movw    $__bss_end, %cx
        subw    %di, %cx
        xorb    %al, %al
        rep stosb
        // Give back what lies above the program, so a child has room.
        movw    $__resident_paras, %bx
        movb    $0x4a, %ah
        int     $0x21
        jc      no_memory
        // The compiled code loads every register before it uses one, but
        // clear the upper halves so nothing sees what the loader left there.
        xorl    %eax, %eax
        xorl    %ebx, %ebx
        xorl    %ecx, %ecx
        xorl    %edx, %edx
        xorl    %esi, %esi
        xorl    %edi, %edi
        calll   dos_start               // never returns
no_memory:
        movw    $no_memory_text, %dx
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4c01, %ax
        int     $0x21
no_memory_text:
        .ascii  "Not enough memory!\r\n$"

        .text

// The hardware interrupt entry that runs `isr_handler`. The interrupted code
// may be anywhere: DOS on its small internal stack, the BIOS, a child
// program. So the entry leaves only the 6-byte interrupt frame (and 2 bytes
// for a moment) on that stack, switches to a stack of its own, saves every
// register the compiled code may touch, and loads the program's segments.
// It is entered with interrupts disabled (the CPU clears IF), and the handler
// sends the end of interrupt last, so it is never re-entered.
        .globl  isr_entry
isr_entry:
        movl    %esp, %cs:isr_saved_esp
        movw    %ss, %cs:isr_saved_ss
        pushw   %cs
        popw    %ss                     // holds interrupts for the next instruction
        movl    $isr_stack_top, %esp
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movw    %cs, %ax
        movw    %ax, %ds
        movw    %ax, %es
        cld
        calll   *isr_handler
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        lssl    %cs:isr_saved_esp, %esp // the interrupted SS:ESP, exactly
        iret

// Ctrl-Break (INT 1Bh) and Ctrl-C (INT 23h): returning at once means the
// BIOS sets no break flag and DOS, finding the handler returned with IRET,
// carries on with the call it was in, so no break can end the program.
        .globl  break_entry
break_entry:
        iret

// Critical errors (INT 24h), e.g. a disk that is full or not ready while the
// log is written: fail the call (AL = 3) rather than let DOS abort the
// program with the board's interrupt still hooked. Log write errors are
// ignored anyway.
        .globl  critical_entry
critical_entry:
        movb    $3, %al
        iret

// The timer tick (INT 1Ch, 18.2 times a second) stops the bell's tone when
// its count runs out, then chains to the previous hook. The interrupt frame
// holds the interrupted flags, so the chained handler's IRET restores them.
        .globl  tick_entry
tick_entry:
        cmpb    $0, %cs:bell_ticks
        je      1f
        decb    %cs:bell_ticks
        jnz     1f
        pushw   %ax
        inb     $0x61, %al
        andb    $0xfc, %al              // speaker gate and data off
        outb    %al, $0x61
        popw    %ax
1:      ljmpw   *%cs:old_tick

// int dos_exec(const char *path, void *block): INT 21h AX=4B00h. Returns 0,
// or the DOS error. DOS 2 loses every register but CS:IP here, and a child
// may leave anything in the upper halves, so all of them are restored.
        .globl  dos_exec
dos_exec:
        pushal
        pushw   %ds
        pushw   %es
        pushw   %fs
        pushw   %gs
        movl    44(%esp), %edx          // path, past the return address
        movl    48(%esp), %ebx          // parameter block
        movl    %esp, %cs:exec_saved_esp
        movw    %ss, %cs:exec_saved_ss
        movw    $0x4b00, %ax
        int     $0x21
        cli
        lssl    %cs:exec_saved_esp, %esp
        sti
        jc      2f
        xorw    %ax, %ax
2:      movzwl  %ax, %eax
        movl    %eax, %cs:exec_result
        popw    %gs
        popw    %fs
        popw    %es
        popw    %ds
        popal
        movl    %cs:exec_result, %eax
        retl

        .data
        .globl  isr_handler, bell_ticks, old_tick
        .p2align 2
isr_handler:    .long 0
isr_saved_esp:  .long 0                 // with the next word, an m16:32 for LSS
isr_saved_ss:   .word 0
        .p2align 2
exec_saved_esp: .long 0
exec_saved_ss:  .word 0
        .p2align 2
exec_result:    .long 0
old_tick:       .long 0                 // offset, then segment: a far pointer
bell_ticks:     .byte 0

        .bss
        .p2align 2
        .globl  isr_stack, isr_stack_top
isr_stack:      .skip 1536
isr_stack_top:
main_stack:     .skip 4096
main_stack_top:

        .section .note.GNU-stack, "", @progbits
