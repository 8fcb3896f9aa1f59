/* A tiny-model .COM: one segment holding the PSP (0-FFh), the image loaded
   at 100h, then the bss with the heap and the stacks. Every address the
   compiled code uses is an offset in that segment. */
OUTPUT_FORMAT("elf32-i386")
OUTPUT_ARCH(i386)
ENTRY(_start)

SECTIONS
{
    . = 0x100;
    .text : {
        KEEP(*(.startup))
        *(.text .text.*)
    }
    .rodata : { *(.rodata .rodata.*) }
    /* Variables, heap and stacks start on a 4 KiB page of their own. The
       emulated 386 drops and checks translated code on every store into a
       page that holds code; stores kept off those pages cost it about a
       quarter less per received character. (The PSP's segment is 0100h
       there, so offsets and linear addresses agree on the page.) On a real
       PC this costs only the padding in the file. */
    . = ALIGN(4096);
    .data : { *(.data .data.*) }
    /* The program has no constructors to run: no start-up code calls them. */
    .init_array : { *(.init_array .init_array.* .ctors .ctors.*) }
    .bss (NOLOAD) : {
        __bss_start = .;
        *(.bss .bss.* COMMON)
        . = ALIGN(16);
        __bss_end = .;
    }
    /DISCARD/ : { *(.comment) *(.note .note.*) *(.eh_frame*) *(.fini_array*) *(.dtors*) }
}

__resident_paras = __bss_end / 16;

ASSERT(SIZEOF(.init_array) == 0, "static constructors are not supported")
ASSERT(__bss_end <= 0xFFF0, "the program does not fit in one 64 KiB segment")
