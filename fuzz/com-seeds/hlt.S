// HLT with every IRQ masked and IF set: nothing comes, the clock runs out;
// were the timer to come, HLT with IF clear follows.
        .code16
        mov     $0xff, %al
        out     %al, $0x21
        out     %al, $0xa1
        sti
        hlt
        cli
        hlt
