// A divide by zero, with no handler.
        .code16
        xor     %ax, %ax
        div     %al
