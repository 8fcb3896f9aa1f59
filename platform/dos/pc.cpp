// The program's platform on a real PC under DOS: the C names the program
// calls, over the BIOS, DOS and the hardware, for a tiny-model .COM compiled
// as 32-bit code run in real mode (gcc -m16). Memory outside the program's
// segment (the text screen, the BIOS data area, DOS blocks) is reached
// through FS, which the compiled code never uses; DS = ES = SS = CS always.
#include "platform/pc.h"

#include "platform/dos/dos.h"
#include "platform/dos/idle.h"
#include "platform/runtime.h"

// The program's entry; named through the assembler so that C++ lets it be called.
extern "C" int program_main(void) __asm__("main");

namespace {

void set_fs(uint16_t segment) {
    asm volatile("mov %w0, %%fs" : : "r"(segment) : "memory");
}
uint8_t fs_get8(uint32_t offset) {
    uint8_t v;
    asm volatile("movb %%fs:(%1), %0" : "=q"(v) : "r"(offset) : "memory");
    return v;
}
void fs_put8(uint32_t offset, uint8_t v) {
    asm volatile("movb %0, %%fs:(%1)" : : "q"(v), "r"(offset) : "memory");
}
uint16_t fs_get16(uint32_t offset) {
    uint16_t v;
    asm volatile("movw %%fs:(%1), %0" : "=r"(v) : "r"(offset) : "memory");
    return v;
}
void fs_put16(uint32_t offset, uint16_t v) {
    asm volatile("movw %0, %%fs:(%1)" : : "r"(v), "r"(offset) : "memory");
}

// Real mode's FLAGS are 16 bits: the 32-bit forms would only carry the
// upper EFLAGS bits (AC, ID) that differ from one CPU class to the next.
uint32_t save_flags_cli(void) {
    uint16_t f;
    asm volatile("pushfw\n\tpopw %0\n\tcli" : "=r"(f) : : "memory");
    return f;
}
void restore_flags(uint32_t f) {
    uint16_t v = (uint16_t)f;
    asm volatile("pushw %0\n\tpopfw" : : "r"(v) : "memory", "cc");
}

// An INT 21h call. Returns the carry flag, set when DOS reports an error
// (its number in ax).
struct Regs {
    uint32_t ax, bx, cx, dx;
    uint16_t es;
};
int dos(Regs &r) {
    int carry;
    uint32_t es = r.es;
    asm volatile("pushl %%es\n\t"
                 "mov %w5, %%es\n\t"
                 "int $0x21\n\t"
                 "mov %%es, %w5\n\t"
                 "popl %%es"
                 : "+a"(r.ax), "+b"(r.bx), "+c"(r.cx), "+d"(r.dx), "=@ccc"(carry), "+S"(es)
                 :
                 : "memory", "edi");
    r.es = (uint16_t)es;
    return carry;
}

int dos_write(uint16_t handle, const void *data, uint16_t n) {
    Regs r{0x4000, handle, n, offset_of(data), 0};
    return dos(r) ? -1 : (int)(uint16_t)r.ax;
}

} // namespace

// ---- Compiler support: GCC may call these for block copies and clears.
extern "C" void *memset(void *to, int c, size_t n) {
    void *d = to;
    asm volatile("rep stosb" : "+D"(d), "+c"(n) : "a"(c) : "memory");
    return to;
}
extern "C" void *memcpy(void *to, const void *from, size_t n) {
    void *d = to;
    asm volatile("rep movsb" : "+D"(d), "+S"(from), "+c"(n) : : "memory");
    return to;
}
extern "C" void *memmove(void *to, const void *from, size_t n) {
    if (to <= from) return memcpy(to, from, n);
    uint8_t *d = (uint8_t *)to + n;
    const uint8_t *s = (const uint8_t *)from + n;
    while (n--)
        *--d = *--s;
    return to;
}
extern "C" int memcmp(const void *a, const void *b, size_t n) {
    const uint8_t *x = (const uint8_t *)a, *y = (const uint8_t *)b;
    for (; n; --n, ++x, ++y)
        if (*x != *y) return *x - *y;
    return 0;
}

// ---- CPU and I/O ports
uint8_t inportb(uint16_t port) {
    uint8_t v;
    asm volatile("inb %w1, %0" : "=a"(v) : "Nd"(port));
    return v;
}
void outportb(uint16_t port, uint8_t value) {
    asm volatile("outb %0, %w1" : : "a"(value), "Nd"(port));
}
void disable(void) {
    asm volatile("cli" : : : "memory");
}
void enable(void) {
    asm volatile("sti" : : : "memory");
}

vect_t getvect(uint8_t n) {
    Regs r{0x3500u | n, 0, 0, 0, 0};
    dos(r);
    return (vect_t)r.es << 16 | (uint16_t)r.bx;
}

Taken taken[TAKEN_MAX];
uint16_t taken_n;

// INT 21h AH=25h takes the handler's address in DS:DX. The first time a
// vector is set, what it held is kept for the terminate stub.
void setvect(uint8_t n, vect_t v) {
    unsigned i = 0;
    while (i < taken_n && taken[i].at != n * 4u)
        ++i;
    if (i == taken_n && taken_n < TAKEN_MAX) {
        vect_t was = getvect(n);
        taken[i] = Taken{(uint16_t)(n * 4u), (uint16_t)was, (uint16_t)(was >> 16)};
        taken_n = (uint16_t)(i + 1); // complete before the stub may count it
    }
    asm volatile("pushl %%ds\n\t"
                 "mov %w2, %%ds\n\t"
                 "int $0x21\n\t"
                 "popl %%ds"
                 :
                 : "a"(0x2500u | n), "d"(v & 0xFFFF), "b"(v >> 16)
                 : "memory");
}

vect_t isr(void (*handler)(void)) {
    isr_handler = handler;
    return far_address(isr_entry);
}

// ---- Timer and speaker
// PIT channel 2 drives the speaker; port 61h bit 0 gates it, bit 1 connects
// it. The bell may start from the receive interrupt, so the main path's
// writes are made with interrupts off, and the bell keeps off a tone the
// main path has on.
enum { PIT_HZ = 1193182, BELL_HZ = 896, BELL_TICKS = 2 };
static volatile uint8_t tone_on;

static void speaker(unsigned hz) {
    unsigned divisor = PIT_HZ / hz;
    outportb(0x43, 0xB6); // channel 2, low then high byte, square wave
    outportb(0x42, (uint8_t)divisor);
    outportb(0x42, (uint8_t)(divisor >> 8));
    outportb(0x61, inportb(0x61) | 3);
}

void sound(unsigned hz) {
    if (hz < 19) return; // the divisor would not fit in 16 bits
    uint32_t f = save_flags_cli();
    bell_ticks = 0;
    tone_on = 1;
    speaker(hz);
    restore_flags(f);
}

void nosound(void) {
    uint32_t f = save_flags_cli();
    tone_on = 0;
    bell_ticks = 0;
    outportb(0x61, inportb(0x61) & 0xFC);
    restore_flags(f);
}

// The tone stops from the timer tick hook after one to two ticks (55-110 ms).
void bell(void) {
    uint32_t f = save_flags_cli();
    if (!tone_on) {
        speaker(BELL_HZ);
        bell_ticks = BELL_TICKS;
    }
    restore_flags(f);
}

// delay() keeps time whatever PIT channel 0 is set to (a TSR may run it in
// another mode or at another rate). Short waits count the AT's refresh
// toggle, port 61h bit 4, which the chipset flips every 15.085 us from PIT
// channel 1; the toggles are polled, and an interrupt handler running
// longer than that makes the wait longer, never shorter. Long waits count
// the BIOS's timer ticks (0040:006Ch, 54.925 ms), which a TSR that speeds
// the timer up keeps at their rate; the short way times the part before
// the first tick and the part after the last.
//
// Some emulators flip bit 4 at every read instead. That shows as two flips
// in three reads made with interrupts off, a few us apart, which a refresh
// clock cannot do; there the short waits count PIT channel 0 as it is
// programmed now, down by 2 per clock in mode 3 and by 1 in the others,
// from a count of 65536.
enum { TOGGLE_NS = 15085, TICK_US = 54925, TICKS_A_DAY = 0x1800B0, PIT_HZ_K = 1193 };

static uint32_t bios_ticks(void) {
    uint32_t f = save_flags_cli();
    set_fs(0x40);
    uint32_t t = (uint32_t)fs_get16(0x6C) | (uint32_t)fs_get16(0x6E) << 16;
    restore_flags(f);
    return t;
}

static int toggle_is_a_clock(void) {
    static int known = -1;
    if (known < 0) {
        uint32_t f = save_flags_cli();
        uint8_t a = inportb(0x61) & 0x10, b = inportb(0x61) & 0x10, c = inportb(0x61) & 0x10;
        restore_flags(f);
        known = !(a != b && b != c);
    }
    return known;
}

// Waits for `n` toggles, or until the tick count leaves `tick` when `tick`
// is not ~0; returns the toggles seen.
static uint32_t count_toggles(uint32_t n, uint32_t tick) {
    uint8_t level = inportb(0x61) & 0x10;
    uint32_t seen = 0;
    while (seen < n) {
        if (tick != ~0u && bios_ticks() != tick) break;
        uint8_t now = inportb(0x61) & 0x10;
        if (now != level) {
            level = now;
            ++seen;
        }
    }
    return seen;
}

static uint16_t pit_count(void) {
    uint32_t f = save_flags_cli();
    outportb(0x43, 0x00); // latch channel 0
    uint16_t lo = inportb(0x40);
    uint16_t v = (uint16_t)(lo | inportb(0x40) << 8);
    restore_flags(f);
    return v;
}

// Down-steps of channel 0 per input clock: its mode from the read-back
// command's status byte (bits 3-1; 3 and 7 are mode 3).
static uint32_t pit_step(void) {
    uint32_t f = save_flags_cli();
    outportb(0x43, 0xE2); // read back the status of channel 0
    uint8_t status = inportb(0x40);
    restore_flags(f);
    return ((status >> 1) & 3) == 3 ? 2 : 1;
}

// The PIT's way of timing the part before the next tick, in us.
static uint32_t pit_until_tick(uint32_t tick) {
    uint32_t step = pit_step(), passed = 0;
    uint16_t last = pit_count();
    while (bios_ticks() == tick) {
        uint16_t now = pit_count();
        passed += (uint16_t)(last - now);
        last = now;
    }
    return passed * 1000 / (step * PIT_HZ_K);
}

// Up to two ticks' worth: no overflow below.
static void short_wait(uint32_t us) {
    if (toggle_is_a_clock()) {
        count_toggles(us * 1000 / TOGGLE_NS, ~0u);
        return;
    }
    uint32_t need = us * pit_step() * PIT_HZ_K / 1000, passed = 0;
    uint16_t last = pit_count();
    while (passed < need) {
        uint16_t now = pit_count();
        passed += (uint16_t)(last - now);
        last = now;
    }
}

void delay(unsigned ms) {
    uint32_t us = (uint32_t)ms * 1000;
    if (us >= 2 * TICK_US) {
        // Up to the next tick, timed by the toggles; then whole ticks.
        uint32_t first = bios_ticks(), part = 0;
        if (toggle_is_a_clock())
            part = count_toggles(~0u - 1, first) * (TOGGLE_NS / 5) / 200; // < 1 tick
        else
            part = pit_until_tick(first);
        us = part < us ? us - part : 0;
        uint32_t whole = us / TICK_US, from = bios_ticks();
        for (;;) {
            uint32_t t = bios_ticks();
            uint32_t passed = t >= from ? t - from : t + TICKS_A_DAY - from; // midnight
            if (passed >= whole) break;
        }
        us -= whole * TICK_US;
    }
    short_wait(us);
}

// ---- Keyboard (INT 16h AH=01h tests, AH=00h reads: scan << 8 | ascii)
bool rt::key_ready(void) {
    int none;
    uint32_t ax = 0x0100;
    asm volatile("int $0x16" : "+a"(ax), "=@ccz"(none) : : "memory");
    return !none;
}

uint16_t rt::key_read(void) {
    uint32_t ax = 0;
    asm volatile("int $0x16" : "+a"(ax) : : "memory");
    return (uint16_t)ax;
}

// ---- Colour text screen at B800:0000, page 0 (take_screen makes sure of it)
enum { VIDEO_SEG = 0xB800, BIOS_SEG = 0x40, CELLS = 80 * 25 };

uint16_t vid_get(unsigned at) {
    set_fs(VIDEO_SEG);
    return fs_get16(at * 2);
}
void vid_put(unsigned at, uint16_t cell) {
    set_fs(VIDEO_SEG);
    fs_put16(at * 2, cell);
}
// Fills, moves and copies are string instructions with ES (and DS) at the
// screen: the receive interrupt scrolls its pane, 1014 cells, and a loop of
// FS loads and stores took eight instructions a cell where REP MOVSW takes one.
void vid_fill(unsigned at, unsigned n, uint16_t cell) {
    uint32_t to = at * 2, count = n;
    asm volatile("pushl %%es\n\t"
                 "mov %w3, %%es\n\t"
                 "rep stosw\n\t"
                 "popl %%es"
                 : "+D"(to), "+c"(count)
                 : "a"(cell), "r"((uint32_t)VIDEO_SEG)
                 : "memory");
}
// Overlapping ranges: forwards when moving down in memory, else backwards
// from the last cell (DF set for the copy only).
void vid_move(unsigned to, unsigned from, unsigned n) {
    if (n == 0) return;
    bool back = to > from;
    uint32_t d = (back ? to + n - 1 : to) * 2, s = (back ? from + n - 1 : from) * 2, count = n;
    asm volatile("pushl %%ds\n\t"
                 "pushl %%es\n\t"
                 "mov %w3, %%ds\n\t"
                 "mov %w3, %%es\n\t"
                 "testb %b4, %b4\n\t"
                 "jz 1f\n\t"
                 "std\n"
                 "1:\trep movsw\n\t"
                 "cld\n\t"
                 "popl %%es\n\t"
                 "popl %%ds"
                 : "+D"(d), "+S"(s), "+c"(count)
                 : "r"((uint32_t)VIDEO_SEG), "q"((uint8_t)back)
                 : "memory", "cc");
}
void vid_read(unsigned at, unsigned n, void *cells) {
    uint32_t from = at * 2, count = n;
    void *to = cells;
    asm volatile("pushl %%ds\n\t"
                 "mov %w3, %%ds\n\t"
                 "rep movsw\n\t"
                 "popl %%ds"
                 : "+D"(to), "+S"(from), "+c"(count)
                 : "r"((uint32_t)VIDEO_SEG)
                 : "memory");
}
void vid_write(unsigned at, unsigned n, const void *cells) {
    uint32_t to = at * 2, count = n;
    const void *from = cells;
    asm volatile("pushl %%es\n\t"
                 "mov %w3, %%es\n\t"
                 "rep movsw\n\t"
                 "popl %%es"
                 : "+D"(to), "+S"(from), "+c"(count)
                 : "r"((uint32_t)VIDEO_SEG)
                 : "memory");
}

// The BIOS keeps page 0's cursor at 0040:0050 (column, row) and writes
// standard output there (teletype), so the console keeps it current too.
unsigned vid_cursor(void) {
    set_fs(BIOS_SEG);
    uint16_t pos = fs_get16(0x50);
    return (unsigned)(pos >> 8) * 80 + (pos & 0xFF);
}

// The hardware cursor is CRTC registers 0Eh/0Fh (cell index, high then
// low), at the CRTC port the BIOS keeps at 0040:0063. The index register
// reads back only on a VGA, so it is written and not restored; the main
// path holds the receive interrupt off across its own BIOS output.
void vid_setcursor(unsigned at) {
    if (at >= CELLS) return;
    uint32_t f = save_flags_cli();
    set_fs(BIOS_SEG);
    fs_put16(0x50, (uint16_t)((at / 80) << 8 | at % 80));
    uint16_t crtc = fs_get16(0x63);
    outportb(crtc, 0x0E);
    outportb((uint16_t)(crtc + 1), (uint8_t)(at >> 8));
    outportb(crtc, 0x0F);
    outportb((uint16_t)(crtc + 1), (uint8_t)at);
    restore_flags(f);
}

// ---- DOS handles for the shared runtime's streams and standard output
int rt::create(const char *name) {
    Regs r{0x3C00, 0, 0, offset_of(name), 0}; // create or truncate, normal attributes
    return dos(r) ? -1 : (int)(uint16_t)r.ax;
}

int rt::write(int handle, const void *data, unsigned n) {
    return dos_write((uint16_t)handle, data, (uint16_t)n);
}

int rt::close(int handle) {
    Regs r{0x3E00, (uint32_t)handle, 0, 0, 0};
    return dos(r) ? -1 : 0;
}

// ---- The heap: first fit over blocks in one array of the bss. Each block
// starts with a header of its size (header included) and a used flag.
enum { HEAP_SIZE = 2048 };
struct Block {
    uint16_t size;
    uint16_t used;
};
alignas(4) static uint8_t heap[HEAP_SIZE];

static Block *block_at(unsigned offset) {
    return (Block *)(heap + offset);
}

void *malloc(size_t n) {
    if (n == 0 || n > HEAP_SIZE) return 0;
    unsigned need = ((unsigned)n + sizeof(Block) + 3) & ~3u;
    if (block_at(0)->size == 0) *block_at(0) = Block{HEAP_SIZE, 0};
    for (unsigned at = 0; at < HEAP_SIZE; at += block_at(at)->size) {
        Block *b = block_at(at);
        if (b->used) continue;
        // Join the free blocks that follow.
        while (at + b->size < HEAP_SIZE && !block_at(at + b->size)->used)
            b->size = (uint16_t)(b->size + block_at(at + b->size)->size);
        if (b->size < need) continue;
        if (b->size - need >= sizeof(Block) + 4) {
            *block_at(at + need) = Block{(uint16_t)(b->size - need), 0};
            b->size = (uint16_t)need;
        }
        b->used = 1;
        return b + 1;
    }
    return 0;
}

void free(void *block) {
    if (block) ((Block *)block - 1)->used = 0;
}

// ---- Memory outside the segment

int allocmem(unsigned paragraphs, uint16_t *segment) {
    Regs r{0x4800, paragraphs, 0, 0, 0};
    if (dos(r)) {
        _doserrno = (int)(uint16_t)r.ax;
        return (int)(uint16_t)r.bx; // the largest block there is
    }
    *segment = (uint16_t)r.ax;
    return -1;
}

int freemem(uint16_t segment) {
    Regs r{0x4900, 0, 0, 0, segment};
    if (dos(r)) {
        _doserrno = (int)(uint16_t)r.ax;
        return -1;
    }
    return 0;
}

uint8_t peekb(uint16_t segment, uint16_t offset) {
    set_fs(segment);
    return fs_get8(offset);
}
void pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
    set_fs(segment);
    fs_put8(offset, value);
}

// ---- Programs
// EXEC's parameter block: the environment (0: a copy of ours), the command
// tail and the two FCBs, each a far pointer (offset, then segment).
struct [[gnu::packed]] ExecBlock {
    uint16_t environment;
    uint16_t tail, tail_seg;
    uint16_t fcb1, fcb1_seg;
    uint16_t fcb2, fcb2_seg;
};
static const char empty_tail[] = "\x00\r";
// An unopened FCB with no name: drive 0 (default), eleven blanks.
static const char blank_fcb[16] = {0, ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' '};

// A file, not a directory: INT 21h 4300h reads its attributes (10h a directory).
bool rt::exists(const char *path) {
    Regs r{0x4300, 0, 0, offset_of(path), 0};
    return !dos(r) && !(r.cx & 0x10);
}

// The environment block's segment is at PSP:2Ch.
void rt::environment(const char *key, char *out, unsigned size) {
    uint16_t env = *at_offset<uint16_t>(0x2C);
    unsigned n = 0;
    for (unsigned at = 0; env && at < 0x8000 && peekb(env, (uint16_t)at);) {
        unsigned i = 0;
        while (key[i] && peekb(env, (uint16_t)(at + i)) == (uint8_t)key[i])
            ++i;
        if (!key[i]) {
            for (at += i; n + 1 < size && peekb(env, (uint16_t)at); ++at)
                out[n++] = (char)peekb(env, (uint16_t)at);
            break;
        }
        while (peekb(env, (uint16_t)at))
            ++at;
        ++at;
    }
    out[n] = 0;
}

// EXEC 4B00h, then the child's return code from 4Dh. While the child runs,
// Ctrl-Break and Ctrl-C are its own.
int rt::exec(const char *path, int *error) {
    uint16_t seg = our_segment();
    ExecBlock block{0,   offset_of(empty_tail), seg, offset_of(blank_fcb),
                    seg, offset_of(blank_fcb),  seg};
    lend_break(1);
    bg_begin();
    *error = dos_exec(path, &block);
    bg_end();
    lend_break(0);
    if (*error) return -1;
    Regs rc{0x4D00, 0, 0, 0, 0};
    dos(rc);
    return (int)(uint16_t)rc.ax;
}

// ---- Start and end
int _argc;
char **_argv;

enum { MAX_ARGS = 16 };
static char arg_text[128];
static char *arg_list[MAX_ARGS + 1];
static char arg0[] = "TOLVARN";

// The command tail at PSP:80h: its length, the text, CR. It is copied out
// first because the PSP's second half is also DOS's default transfer area.
static void read_command_line(void) {
    const uint8_t *tail = at_offset<const uint8_t>(0x80);
    unsigned len = tail[0] < 127 ? tail[0] : 127;
    for (unsigned i = 0; i < len && tail[1 + i] != '\r'; ++i)
        arg_text[i] = (char)tail[1 + i];
    _argc = 0;
    arg_list[_argc++] = arg0;
    for (char *s = arg_text; *s && _argc < MAX_ARGS;) {
        if (*s == ' ' || *s == '\t') {
            *s++ = 0;
            continue;
        }
        arg_list[_argc++] = s;
        while (*s && *s != ' ' && *s != '\t')
            ++s;
    }
    arg_list[_argc] = 0;
    _argv = arg_list;
}

// Called by crt0 with the stack set up and the bss cleared.
extern "C" [[noreturn]] void dos_start(void) {
    rt::start();
    take_screen();
    take_vectors();
    read_command_line();
    exit(program_main());
}

void rt::terminate(int status) {
    nosound();
    give_back_vectors();
    give_back_screen();
    Regs r{0x4C00u | (uint8_t)status, 0, 0, 0, 0};
    dos(r);
    for (;;) {
    }
}
