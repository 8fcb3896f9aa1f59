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
        // Nothing before the 386 test may be a 386 instruction: on a 286 an
        // operand-size prefix is an invalid opcode, which the BIOS answers
        // with an IRET to the same instruction for ever; on an 8086 it runs
        // as something else. FLAGS bits 12-15 tell them apart: they always
        // read 1 on an 8086 or 186, always 0 on a 286 in real mode, and
        // hold what is written on a 386 or later.
        pushfw
        popw    %ax
        movw    %ax, %cx
        andw    $0x0fff, %ax            // bits 12-15 cleared
        pushw   %ax
        popfw
        pushfw
        popw    %ax
        andw    $0xf000, %ax
        cmpw    $0xf000, %ax
        je      old_cpu                 // stuck at 1: 8086 or 186
        movw    %cx, %ax
        orw     $0xf000, %ax            // bits 12-15 set
        pushw   %ax
        popfw
        pushfw
        popw    %ax
#ifdef TOLVARN_TEST_AS_286
        xorw    %ax, %ax                // the tests' build: the flags as a 286 keeps them
#endif
        pushw   %cx
        popfw                           // the flags as they were
        testw   $0xf000, %ax
        jz      old_cpu                 // stuck at 0: 286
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
old_cpu:
        movw    $old_cpu_text, %dx
        jmp     say_and_fail
no_memory:
        movw    $no_memory_text, %dx
say_and_fail:                           // 8086 code only: any CPU may be here
        movb    $0x09, %ah
        int     $0x21
        movw    $0x4c01, %ax
        int     $0x21
old_cpu_text:
        .ascii  "TOLVARN needs a 386 or later.\r\n$"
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

// Critical errors (INT 24h), e.g. a disk that is full, write-protected or
// not ready while the log is written: fail the call (AL = 3) where DOS
// allows it (AH bit 3), else ignore the error (AL = 0) where that is allowed
// (AH bit 5). Log write errors are ignored anyway. Where neither is, DOS
// would turn the answer into Abort: answer that (AL = 2), and DOS ends the
// program through its terminate address, the stub below.
        .globl  critical_entry
critical_entry:
        movb    $3, %al
        testb   $0x08, %ah
        jnz     1f
        movb    $0, %al
        testb   $0x20, %ah
        jnz     1f
        movb    $2, %al
1:      iret

// The terminate address (PSP:0Ah): DOS jumps here however the program ends,
// its own exit, an abort after a critical error or a Ctrl-C, once the
// program's memory is freed but before anything can reuse it, on the
// parent's stack with nothing else known. Every vector the program set is
// put back as it found it, the 8259 masks as at start-up, the speaker off,
// the video mode it switched from, and INT 22h (which DOS has just set to this stub from the PSP) back to the
// parent's address, where it then goes.
        .globl  terminate_entry
terminate_entry:
        cli
        cld
        xorw    %ax, %ax
        movw    %ax, %es
        movw    %cs:taken_n, %cx
        movw    $taken, %si
2:      jcxz    3f
        movw    %cs:(%si), %bx          // the vector's offset in the table
        movw    %cs:2(%si), %ax
        movw    %ax, %es:(%bx)
        movw    %cs:4(%si), %ax
        movw    %ax, %es:2(%bx)
        addw    $6, %si
        decw    %cx
        jmp     2b
3:      movw    %cs:old_terminate, %ax
        movw    %ax, %es:0x88
        movw    %cs:old_terminate+2, %ax
        movw    %ax, %es:0x8a
        movb    %cs:start_masks, %al
        outb    %al, $0x21
        movb    %cs:start_masks+1, %al
        outb    %al, $0xa1
        inb     $0x61, %al
        andb    $0xfc, %al
        outb    %al, $0x61
        sti
        movb    %cs:mode_at_start, %al
        cmpb    $0xff, %al
        je      4f
        movb    $0, %ah                 // set the mode (the BIOS may use any register)
        pushw   %bp
        int     $0x10
        popw    %bp
4:      ljmpw   *%cs:old_terminate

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
        .globl  isr_handler, bell_ticks, old_tick, old_terminate, start_masks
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
old_terminate:  .long 0                 // PSP:0Ah as DOS set it
start_masks:    .word 0                 // the 8259 masks at start-up: master, slave
bell_ticks:     .byte 0

        .bss
        .p2align 2
        .globl  isr_stack, isr_stack_top
isr_stack:      .skip 1536
isr_stack_top:
main_stack:     .skip 4096
main_stack_top:

        .section .note.GNU-stack, "", @progbits
