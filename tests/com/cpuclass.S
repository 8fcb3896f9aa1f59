// What a program can find out about the CPU, as words at 0F00h: whether
// EFLAGS.AC and EFLAGS.ID toggle, then for each probed instruction 0 (it
// ran), 1 (#UD with IP at it) or 2 (#UD elsewhere); the FNSTSW result
// (5A5Ah: no FPU wrote it), INT 11h's AX, SMSW, and CPUID's answers.
        .code16
        xor     %ax, %ax
        mov     %ax, %es
        movw    $ud, %es:0x18
        mov     %cs, %es:0x1a
        push    %cs
        pop     %es
        mov     $0xf00, %di

        .irp    bit, 0x40000, 0x200000
        pushfl
        popl    %eax
        mov     %eax, %ecx
        xor     $\bit, %eax
        pushl   %eax
        popfl
        pushfl
        popl    %eax
        xor     %ecx, %eax
        pushl   %ecx
        popfl
        test    $\bit, %eax
        setnz   %al
        xor     %ah, %ah
        stosw
        .endr

        .macro  probe insn:vararg
        mov     $8f, %bx
        mov     $9f, %bp
        xor     %dx, %dx
8:      \insn
9:      call    record
        .endm

        probe   cpuid           // 2
        probe   bswap %eax      // 3
        probe   cmpxchg %bl, %cl // 4
        probe   xadd %bl, %cl   // 5
        probe   invd            // 6
        probe   wbinvd          // 7
        probe   invlpg scratch  // 8
        probe   rdtsc           // 9
        probe   cmpxchg8b scratch // 10
        probe   cmove %ax, %cx  // 11
        probe   fcmovb %st(1), %st // 12
        movw    $0x5a5a, scratch
        fninit
        fnstsw  scratch
        mov     scratch, %ax
        stosw                   // 13
        int     $0x11
        stosw                   // 14
        smsw    %ax
        stosw                   // 15
        mov     $0xf00 + 2 * 2, %si
        cmpw    $0, (%si)
        jne     done
        xor     %eax, %eax
        cpuid
        mov     %ebx, %eax
        stosl                   // 16-17
        mov     %edx, %eax
        stosl                   // 18-19
        mov     %ecx, %eax
        stosl                   // 20-21
        mov     $1, %eax
        cpuid
        stosl                   // 22-23
        mov     %edx, %eax
        stosl                   // 24-25
done:   mov     $0x4c00, %ax
        int     $0x21

record: mov     %dx, %ax
        test    %dx, %dx
        jz      1f
        cmp     %bx, %si
        je      1f
        mov     $2, %ax
1:      stosw
        ret

ud:     pop     %si
        push    %bp
        inc     %dx
        iret

        .balign 8
scratch: .quad  0
