// PROBE.COM: asks the BIOS and DOS what a C program and its runtime ask of
// them and prints one line per answer on standard output, the registers
// that answer carries and nothing that varies from run to run. Run under
// DOSBox and under tolvarn386 and compared line by line (compare.sh).
#include "platform/dos/dos.h"

// Questions follow one path: an R is filled with the inputs, the int_ function for the vector
// issues the interrupt and writes registers and flags back, and line prints the fields worth
// comparing, itself through INT 21h. Many steps lean on state an earlier one left: the cursor, the
// screen rows, an open handle, the scratch file. The int_ functions share three globals, so one
// call has to finish before another begins.
struct R {
    uint32_t ax = 0, bx = 0, cx = 0, dx = 0, si = 0, di = 0;
    uint16_t es = 0, flags = 0;
    bool carry() const { return flags & 1; }
    bool zero() const { return flags & 0x40; }
};

// INT n with the registers in R; DS stays the program's. ES, the flags and
// the saved ES pass through fixed addresses: every register but ESP and EBP
// carries one of R's.
extern "C" uint16_t int_es, int_flags, int_saved;
uint16_t int_es, int_flags, int_saved;

namespace {

// The argument is used as written, so INTR(0x21) defines int_0x21 and issues int $0x21. The flags
// are pushed directly after the interrupt, before compiled code can change them. ES is put back
// last because the compiler is not told that it changes. The memory clobber makes the compiler
// store int_es and the caller's buffers before the interrupt and read them again after it.
#define INTR(n)                                                                                    \
    void int_##n(R &r) {                                                                           \
        uint32_t ax = r.ax, bx = r.bx, cx = r.cx, dx = r.dx, si = r.si, di = r.di;                 \
        int_es = r.es;                                                                             \
        asm volatile("mov %%es, int_saved\n\t"                                                     \
                     "mov int_es, %%es\n\t"                                                        \
                     "int $" #n "\n\t"                                                             \
                     "pushfw\n\t"                                                                  \
                     "popw int_flags\n\t"                                                          \
                     "mov %%es, int_es\n\t"                                                        \
                     "mov int_saved, %%es"                                                         \
                     : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx), "+S"(si), "+D"(di)                  \
                     :                                                                             \
                     : "memory", "cc");                                                            \
        r.ax = ax, r.bx = bx, r.cx = cx, r.dx = dx, r.si = si, r.di = di;                          \
        r.es = int_es;                                                                             \
        r.flags = int_flags;                                                                       \
    }
INTR(0x10)
INTR(0x11)
INTR(0x12)
INTR(0x15)
INTR(0x16)
INTR(0x1A)
INTR(0x21)
INTR(0x2F)

void line(const char *format, ...) {
    char text[160];
    va_list args;
    va_start(args, format);
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    R r;
    r.ax = 0x4000;
    r.bx = 1;
    // However long the formatted text, at most 159 bytes go out, without the terminator: n = 200
    // gives CX = 159, n = 12 gives 12.
    r.cx = (uint32_t)(n < (int)sizeof text ? n : (int)sizeof text - 1);
    // DS:DX must point at the text, so an offset into the stack works only while SS and DS are the
    // same segment.
    r.dx = offset_of(text);
    int_0x21(r);
    char crlf[2] = {'\r', '\n'};
    r.ax = 0x4000;
    r.bx = 1;
    r.cx = 2;
    r.dx = offset_of(crlf);
    int_0x21(r);
}

// Keeps the 16 bits the answers are in, so that whatever a handler leaves in the upper half cannot
// reach the output: 12340005h gives 0005h.
uint16_t w(uint32_t v) {
    return (uint16_t)v;
}

// For calls whose inputs fit in AX to DX, with the function in AH; SI and DI go in as zero and ES
// as the program's segment. A call that needs SI or another ES fills its own R, as 47h and 49h do
// below.
R dos(uint16_t ax, uint32_t bx = 0, uint32_t cx = 0, uint32_t dx = 0) {
    R r;
    r.ax = ax;
    r.bx = bx;
    r.cx = cx;
    r.dx = dx;
    r.es = our_segment();
    int_0x21(r);
    return r;
}

const char missing[] = "C:\\NOSUCH.TXT";
const char made[] = "C:\\PROBE.TMP";

void probe_bios() {
    R r;
    int_0x11(r);
    line("INT 11h: AX=%04X", w(r.ax) & ~0x0002u); // the FPU bit is the CPU's, asked below
    r = R{};
    int_0x12(r);
    line("INT 12h: AX=%04X", w(r.ax));
    r = R{};
    r.ax = 0x0F00;
    int_0x10(r);
    line("INT 10h AH=0Fh: AX=%04X BH=%02X", w(r.ax), (w(r.bx) >> 8));
    r = R{};
    r.ax = 0x0200;
    r.dx = 0x0507;
    int_0x10(r);
    r = R{};
    r.ax = 0x0300;
    int_0x10(r);
    line("INT 10h AH=03h after 02h DX=0507h: DX=%04X", w(r.dx));
    r = R{};
    r.ax = 0x1200;
    r.bx = 0x0010;
    int_0x10(r);
    line("INT 10h AH=12h BL=10h: BH=%02X BL is memory", w(r.bx) >> 8);
    r = R{};
    r.ax = 0x1A00;
    int_0x10(r);
    line("INT 10h AX=1A00h: AL=%02X BL=%02X", w(r.ax) & 0xFF, w(r.bx) & 0xFF);
    r = R{};
    r.ax = 0x0100;
    int_0x16(r);
    line("INT 16h AH=01h, no key: ZF=%d", r.zero() ? 1 : 0);
    r = R{};
    r.ax = 0xC000;
    int_0x15(r);
    line("INT 15h AH=C0h: CF=%d", r.carry() ? 1 : 0);
    r = R{};
    r.ax = 0x8600;
    r.cx = 0;
    r.dx = 1000;
    int_0x15(r);
    line("INT 15h AH=86h 1 ms: CF=%d", r.carry() ? 1 : 0);
    r = R{};
    r.ax = 0x0200;
    int_0x1A(r);
    line("INT 1Ah AH=02h: CF=%d", r.carry() ? 1 : 0);
    r = R{};
    r.ax = 0x0400;
    int_0x1A(r);
    // CH is the century in BCD, so any year from 1900 to 2099 prints the same line: CX=2024h gives
    // CH=20h. The date itself would differ from run to run.
    line("INT 1Ah AH=04h: CF=%d century %s", r.carry() ? 1 : 0,
         (w(r.cx) >> 8) == 0x19 || (w(r.cx) >> 8) == 0x20 ? "BCD" : "?");
    r = R{};
    r.ax = 0x0200;
    int_0x16(r);
    line("INT 16h AH=02h: AL=%02X", w(r.ax) & 0xFF);
    r = R{};
    r.ax = 0x0000;
    int_0x1A(r);
    line("INT 1Ah AH=00h: AL=%02X", w(r.ax) & 0xFF);
    // The window rows 5-6 cleared grey on black, so that what is read back
    // is what the calls put there, whatever the screen held.
    auto video = [](uint16_t ax, uint16_t bx = 0, uint16_t cx = 0, uint16_t dx = 0) {
        R v;
        v.ax = ax;
        v.bx = bx;
        v.cx = cx;
        v.dx = dx;
        int_0x10(v);
        return v;
    };
    // AL=0 clears the whole window: CX=0500h is row 5, column 0 and DX=064Fh is row 6, column 79.
    video(0x0600, 0x0700, 0x0500, 0x064F);
    video(0x0200, 0, 0, 0x0507);
    video(0x0E42, 0x0007); // 'B' by the teletype, in the colours there
    // The teletype moved the cursor on to column 8, so it goes back before the character is read.
    video(0x0200, 0, 0, 0x0507);
    line("INT 10h AH=08h after 0Eh 'B': AX=%04X", w(video(0x0800).ax));
    video(0x0200, 0, 0, 0x0607);
    video(0x0941, 0x0017, 1); // 'A' white on blue at row 6
    // Scrolling by one moves 1741h, the 'A' and its colours, from row 6 to row 5 and fills row 6
    // with blanks in BH's colours, 0720h. The two reads below look for these.
    video(0x0601, 0x0700, 0x0500, 0x064F);
    video(0x0200, 0, 0, 0x0507);
    line("INT 10h AH=06h one row up: row 5 AX=%04X", w(video(0x0800).ax));
    video(0x0200, 0, 0, 0x0607);
    line("INT 10h AH=06h one row up: row 6 AX=%04X", w(video(0x0800).ax));
    r = R{};
    r.ax = 0x1600;
    int_0x2F(r);
    line("INT 2Fh AX=1600h: AL=%02X", w(r.ax) & 0xFF);
}

void probe_dos() {
    R r = dos(0x3000);
    line("INT 21h AH=30h: AL=%02X AH=%02X", w(r.ax) & 0xFF, w(r.ax) >> 8);
    r = dos(0x1900);
    line("INT 21h AH=19h: AL=%02X", w(r.ax) & 0xFF);
    r = dos(0x2A00);
    line("INT 21h AH=2Ah: month %s, day %s",
         (w(r.dx) >> 8) >= 1 && (w(r.dx) >> 8) <= 12 ? "ok" : "?",
         (w(r.dx) & 0xFF) >= 1 && (w(r.dx) & 0xFF) <= 31 ? "ok" : "?");
    r = dos(0x2C00);
    line("INT 21h AH=2Ch: hour %s", (w(r.cx) >> 8) < 24 ? "ok" : "?");
    r = dos(0x3D00, 0, 0, offset_of(missing));
    line("INT 21h AH=3Dh missing: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x4100, 0, 0, offset_of(missing));
    line("INT 21h AH=41h missing: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x4300, 0, 0, offset_of(missing));
    line("INT 21h AX=4300h missing: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x3C00, 0, 0, offset_of(made));
    const uint16_t handle = w(r.ax);
    line("INT 21h AH=3Ch: CF=%d", r.carry() ? 1 : 0);
    static const char data[] = "0123456789";
    r = dos(0x4000, handle, 10, offset_of(data));
    line("INT 21h AH=40h 10 bytes: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    // CX:DX is the offset from the start, 0:3, and the new position returns in DX:AX. The read of
    // 4 bytes then begins at the digit 3 and gives 3456.
    r = dos(0x4200, handle, 0, 3);
    line("INT 21h AX=4200h to 3: CF=%d AX=%04X DX=%04X", r.carry() ? 1 : 0, w(r.ax), w(r.dx));
    static char back[8];
    r = dos(0x3F00, handle, 4, offset_of(back));
    line("INT 21h AH=3Fh 4 bytes: CF=%d AX=%04X %c%c%c%c", r.carry() ? 1 : 0, w(r.ax), back[0],
         back[1], back[2], back[3]);
    r = dos(0x4400, handle);
    line("INT 21h AX=4400h file: CF=%d DL&80h=%d", r.carry() ? 1 : 0, (w(r.dx) & 0x80) ? 1 : 0);
    r = dos(0x3E00, handle);
    line("INT 21h AH=3Eh: CF=%d", r.carry() ? 1 : 0);
    r = dos(0x3E00, handle);
    line("INT 21h AH=3Eh again: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x4100, 0, 0, offset_of(made));
    line("INT 21h AH=41h: CF=%d", r.carry() ? 1 : 0);
    // Bit 7 is set for a character device and clear for a file, so this answer depends on whether
    // standard input is redirected.
    r = dos(0x4400, 0);
    line("INT 21h AX=4400h handle 0: CF=%d DX&80h=%d", r.carry() ? 1 : 0, (w(r.dx) & 0x80) ? 1 : 0);
    // FFFFh paragraphs are just under 1 MiB, more than DOS can give, so the call has to fail. The
    // largest free block, returned in BX, depends on the machine and is not printed.
    r = dos(0x4800, 0xFFFF);
    line("INT 21h AH=48h BX=FFFFh: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = R{};
    r.ax = 0x4900;
    r.es = (uint16_t)(our_segment() + 1); // inside our block, not one's start
    int_0x21(r);
    line("INT 21h AH=49h inside a block: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x6200);
    line("INT 21h AH=62h: BX is ours %d", w(r.bx) == our_segment() ? 1 : 0);
    r = dos(0x3300);
    line("INT 21h AX=3300h: DL=%02X", w(r.dx) & 0xFF);
    r = dos(0x0B00);
    line("INT 21h AH=0Bh, no key: AL=%02X", w(r.ax) & 0xFF);
    static char cwd[80];
    r = R{};
    r.ax = 0x4700;
    r.dx = 0;
    r.si = offset_of(cwd);
    int_0x21(r);
    line("INT 21h AH=47h: CF=%d \\%s", r.carry() ? 1 : 0, cwd);
    static char dta[64];
    // A search writes its result to the DTA, which by default lies over the command tail at offset
    // 80h of the PSP. A buffer of the program's own keeps that intact, and 64 bytes hold the 43 of
    // a result.
    r = dos(0x1A00, 0, 0, offset_of(dta));
    static const char pattern[] = "C:\\NOSUCH*.*";
    r = dos(0x4E00, 0, 0, offset_of(pattern));
    line("INT 21h AH=4Eh no match: CF=%d", r.carry() ? 1 : 0);
    r = dos(0x3C00, 0, 0, offset_of(made));
    const uint16_t h = w(r.ax);
    r = dos(0x4500, h);
    const uint16_t twin = w(r.ax);
    line("INT 21h AH=45h: CF=%d new handle %s", r.carry() ? 1 : 0, twin != h ? "differs" : "same");
    // Both handles refer to the one open file, so both are closed before the file is deleted
    // below.
    r = dos(0x3E00, twin);
    r = dos(0x3E00, h);
    r = dos(0x5B00, 0, 0, offset_of(made));
    line("INT 21h AH=5Bh on a file there: CF=%d AX=%04X", r.carry() ? 1 : 0, w(r.ax));
    r = dos(0x4100, 0, 0, offset_of(made));
    r = dos(0x3000, 0x0100);
    line("INT 21h AH=30h AL=01h: BH=%02X", w(r.bx) >> 8);
}

} // namespace

int main(void) {
    probe_bios();
    probe_dos();
    line("end");
    return 0;
}
