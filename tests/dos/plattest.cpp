// PLATTEST: checks of the DOS platform that TOLVARN.COM cannot reach without
// the board: the heap, DOS memory, the keyboard, the cursor, the timer, the
// interrupt entry under a real hardware interrupt, the bell, program starts
// text files and the background work while a child runs. Writes "ok NAME" or "FAIL NAME: detail"
// per check into PLAT.TXT. Run with the arguments "one  two<TAB>three", with PATH holding the
// folder of the test's child programs.
#include "platform/dos/dos.h"

extern "C" char isr_stack[], isr_stack_top[];

static FILE *out;

static void write_line(const char *format, ...) {
    char text[128];
    va_list args;
    va_start(args, format);
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    for (int i = 0; i < n && i < (int)sizeof text - 1; ++i)
        fputc(text[i], out);
    fputc('\n', out);
}

static void check(const char *name, int ok, const char *detail = "", long a = 0, long b = 0) {
    if (ok)
        write_line("ok %s", name);
    else
        write_line("FAIL %s: %s (%ld, %ld)", name, detail, a, b);
}

static int same(const char *a, const char *b) {
    while (*a && *a == *b)
        ++a, ++b;
    return *a == *b;
}

static void check_arguments(void) {
    check("arguments",
          _argc == 4 && same(_argv[0], "TOLVARN") && same(_argv[1], "one") &&
              same(_argv[2], "two") && same(_argv[3], "three") && _argv[4] == 0,
          "argc", _argc);
}

static void check_malloc(void) {
    uint8_t *a = (uint8_t *)malloc(256), *b = (uint8_t *)malloc(256);
    int ok = a && b && (a + 256 <= b || b + 256 <= a);
    free(a);
    uint8_t *c = (uint8_t *)malloc(200); // first fit: a's place again
    ok = ok && c == a && malloc(60000) == 0;
    free(b);
    free(c);
    uint8_t *d = (uint8_t *)malloc(1500); // only if the freed blocks join
    ok = ok && d != 0;
    free(d);
    check("malloc", ok, "blocks", (long)(uintptr_t)a, (long)(uintptr_t)d);
}

static void check_allocmem(void) {
    uint16_t seg = 0, other = 0;
    int r = allocmem(0x1000, &seg);
    int ok = r == -1 && seg > our_segment();
    if (ok) {
        pokeb(seg, 0, 0x5A);
        pokeb(seg, 0xFFFF, 0xA5);
        ok = peekb(seg, 0) == 0x5A && peekb(seg, 0xFFFF) == 0xA5;
    }
    int largest = allocmem(0xFFFF, &other); // too much: tells the largest block
    ok = ok && largest > 0 && freemem(seg) == 0;
    check("allocmem", ok, "result, largest", r, largest);
}

// INT 16h AH=05h puts a key into the BIOS buffer as if it had been typed.
static void type_key(uint16_t key) {
    uint32_t ax = 0x0500, cx = key;
    asm volatile("int $0x16" : "+a"(ax), "+c"(cx) : : "memory");
}

static void check_keyboard(void) {
    while (kbhit())
        getch();
    type_key(0x2D00); // Alt-X
    type_key(0x1E61); // a
    int k1 = kbhit(), c1 = getch(), k2 = kbhit(), c2 = getch(), c3 = getch(), k3 = kbhit();
    check("keyboard", k1 && c1 == 0 && k2 && c2 == 0x2D && c3 == 'a' && !k3, "second, third", c2,
          c3);
}

// The console and the BIOS teletype must agree on the cursor.
static void check_cursor(void) {
    vid_setcursor(5 * 80 + 10);
    uint32_t ax = 0x0300, bx = 0, cx = 0, dx = 0;
    asm volatile("int $0x10" : "+a"(ax), "+b"(bx), "+c"(cx), "+d"(dx) : : "memory");
    printf("Q");
    check("cursor",
          (dx & 0xFFFF) == 0x050A && (vid_get(5 * 80 + 10) & 0xFF) == 'Q' &&
              vid_cursor() == 5 * 80 + 11,
          "BIOS position, after", (long)(dx & 0xFFFF), (long)vid_cursor());
}

static uint32_t ticks(void) {
    disable();
    uint32_t t = 0;
    for (int i = 3; i >= 0; --i)
        t = t << 8 | peekb(0x40, (uint16_t)(0x6C + i));
    enable();
    return t;
}

static uint32_t ticks_for(void (*wait)(void)) {
    uint32_t t = ticks();
    while (ticks() == t) {
    }
    t = ticks();
    wait();
    return ticks() - t;
}

static void check_delay(void) {
    // 500 ms is 9.1 ticks of 54.9 ms.
    uint32_t long_one = ticks_for([] { delay(500); });
    uint32_t short_ones = ticks_for([] {
        for (int i = 0; i < 25; ++i)
            delay(20);
    });
    write_line("measured delay(500): %lu ticks, 25 x delay(20): %lu ticks", long_one, short_ones);
    check("delay", long_one >= 8 && long_one <= 10 && short_ones >= 8 && short_ones <= 11, "ticks",
          (long)long_one, (long)short_ones);
    // The same with PIT channel 0 in mode 2 (rate generator, count 65536):
    // the ticks keep their rate, the counter steps down by 1 per clock.
    outportb(0x43, 0x34);
    outportb(0x40, 0);
    outportb(0x40, 0);
    long_one = ticks_for([] { delay(500); });
    short_ones = ticks_for([] {
        for (int i = 0; i < 25; ++i)
            delay(20);
    });
    outportb(0x43, 0x36); // mode 3 again, as the BIOS sets it
    outportb(0x40, 0);
    outportb(0x40, 0);
    write_line("measured in mode 2, delay(500): %lu ticks, 25 x delay(20): %lu ticks", long_one,
               short_ones);
    check("delay_mode2", long_one >= 8 && long_one <= 10 && short_ones >= 8 && short_ones <= 11,
          "ticks", (long)long_one, (long)short_ones);
}

// The entry stub under a real interrupt: the timer's IRQ 0 (vector 08h), taken
// straight from the 8259 in place of the BIOS for one tick (the handler sends
// the end of interrupt; the time of day loses that tick). The interrupted code runs with every
// segment register elsewhere, on a stack in another segment, with patterns in all the registers;
// the handler leaves garbage in the ones a compiled handler may change (eax, ecx, edx, fs, gs) and
// notes what the entry gave it.
static volatile uint8_t hit;
static volatile uint16_t seen_ds, seen_es, seen_ss;
static volatile uint32_t seen_esp;

static void on_tick(void) {
    uint32_t esp;
    uint16_t ds, es, ss;
    asm volatile("mov %%esp, %0\n\tmov %%ds, %1\n\tmov %%es, %2\n\tmov %%ss, %3"
                 : "=r"(esp), "=r"(ds), "=r"(es), "=r"(ss));
    seen_esp = esp;
    seen_ds = ds;
    seen_es = es;
    seen_ss = ss;
    hit = 1;
    outportb(0x20, 0x20);
    asm volatile("movl $0xFFFFFFFF, %%eax\n\tmovl %%eax, %%ecx\n\tmovl %%eax, %%edx\n\t"
                 "mov %%ax, %%fs\n\tmov %%ax, %%gs"
                 :
                 :
                 : "eax", "ecx", "edx");
}

static void check_isr_entry(void) {
    static uint16_t stack_seg;
    if (allocmem(0x20, &stack_seg) != -1) {
        check("isr_entry", 0, "no memory for a stack");
        return;
    }
    vect_t held = getvect(0x08);
    disable();
    setvect(0x08, isr(on_tick));
    enable();
    // After the interrupt: eax, ebx, ecx, edx, esi, edi, ebp, esp, then
    // ds, es, fs, gs, ss (a word each).
    static uint32_t after[8];
    static uint16_t segs[5];
    static uint32_t keep, spins;
    spins = 200000000;
    hit = 0;
    asm volatile("pushl %%ebp\n\t"
                 "movl %%esp, %[keep]\n\t"
                 "movw %[seg], %%ax\n\t"
                 "movw %%ax, %%ss\n\t" // with the next instruction, as one
                 "movl $0x1F0, %%esp\n\t"
                 "movw %%ax, %%es\n\t"
                 "movw $0x4321, %%ax\n\t"
                 "movw %%ax, %%fs\n\t"
                 "movw $0x1234, %%ax\n\t"
                 "movw %%ax, %%gs\n\t"
                 "movw %[seg], %%ax\n\t"
                 "movw %%ax, %%ds\n\t"
                 "movl $0x0F0F1111, %%eax\n\t"
                 "movl $0x5A5A2222, %%ebx\n\t"
                 "movl $0x3C3C3333, %%ecx\n\t"
                 "movl $0x69694444, %%edx\n\t"
                 "movl $0xA5A55555, %%esi\n\t"
                 "movl $0x96966666, %%edi\n\t"
                 "movl $0xC3C37777, %%ebp\n"
                 "1:\n\t"
                 "cmpb $0, %%cs:%[hit]\n\t"
                 "jne 2f\n\t"
                 "decl %%cs:%[spins]\n\t"
                 "jnz 1b\n"
                 "2:\n\t"
                 "movl %%eax, %%cs:%[after]\n\t"
                 "movl %%ebx, %%cs:4+%[after]\n\t"
                 "movl %%ecx, %%cs:8+%[after]\n\t"
                 "movl %%edx, %%cs:12+%[after]\n\t"
                 "movl %%esi, %%cs:16+%[after]\n\t"
                 "movl %%edi, %%cs:20+%[after]\n\t"
                 "movl %%ebp, %%cs:24+%[after]\n\t"
                 "movl %%esp, %%cs:28+%[after]\n\t"
                 "movw %%ds, %%cs:%[segs]\n\t"
                 "movw %%es, %%cs:2+%[segs]\n\t"
                 "movw %%fs, %%cs:4+%[segs]\n\t"
                 "movw %%gs, %%cs:6+%[segs]\n\t"
                 "movw %%ss, %%cs:8+%[segs]\n\t"
                 "movw %%cs, %%ax\n\t"
                 "movw %%ax, %%ds\n\t"
                 "movw %%ax, %%es\n\t"
                 "movw %%ax, %%ss\n\t"
                 "movl %[keep], %%esp\n\t"
                 "popl %%ebp"
                 : [keep] "=m"(keep), [after] "=m"(after), [segs] "=m"(segs), [spins] "+m"(spins)
                 : [seg] "m"(stack_seg), [hit] "m"(hit)
                 : "eax", "ebx", "ecx", "edx", "esi", "edi", "memory", "cc");
    disable();
    setvect(0x08, held);
    enable();
    freemem(stack_seg);
    static const uint32_t expected[] = {0x0F0F1111, 0x5A5A2222, 0x3C3C3333, 0x69694444,
                                        0xA5A55555, 0x96966666, 0xC3C37777, 0x1F0};
    int bad = 0;
    for (unsigned i = 0; i < 8; ++i)
        if (after[i] != expected[i]) bad = (int)i + 1;
    const uint16_t expected_segs[] = {stack_seg, stack_seg, 0x4321, 0x1234, stack_seg};
    for (unsigned i = 0; i < 5; ++i)
        if (segs[i] != expected_segs[i]) bad = 10 + (int)i;
    if (!hit) bad = 20;
    uint32_t esp = seen_esp;
    uint16_t cs = our_segment();
    if (esp <= (uint32_t)(uintptr_t)isr_stack || esp >= (uint32_t)(uintptr_t)isr_stack_top)
        bad = 21;
    if (seen_ds != cs || seen_es != cs || seen_ss != cs) bad = 22;
    check("isr_entry", !bad, "what differs, handler's esp", bad, (long)esp);
}

static int speaker_on(void) {
    return (inportb(0x61) & 3) == 3;
}

static void check_bell(void) {
    nosound();
    bell();
    int started = speaker_on();
    delay(300);
    int stopped = !speaker_on(); // by the timer tick, the caller never waited
    sound(800);
    bell(); // must not cut the program's own tone short
    delay(300);
    int kept = speaker_on();
    nosound();
    check("bell", started && stopped && kept, "started, stopped", started, stopped);
}

// The critical-error handler's answer for what DOS allows (AH bits 3 and 5):
// Fail where allowed, else Ignore, else Abort.
static void check_critical(void) {
    static const uint8_t allowed[] = {0x38, 0x08, 0x28, 0x20, 0x30, 0x10, 0x00};
    static const uint8_t answer[] = {3, 3, 3, 0, 0, 2, 2};
    long bad = -1;
    for (unsigned i = 0; i < sizeof allowed; ++i) {
        uint32_t ax = (uint32_t)allowed[i] << 8;
        asm volatile("int $0x24" : "+a"(ax) : : "memory");
        if ((uint8_t)ax != answer[i] && bad < 0) bad = allowed[i];
    }
    check("critical_answers", bad < 0, "first wrong for AH", bad);
}

static void check_spawn(void) {
    // BRKCHK exits with bit 0 set if INT 1Bh points into its parent (this
    // program), bit 1 if INT 23h does: a child's Ctrl-Break and Ctrl-C must
    // be its own, and the program's are back once it returns.
    int breaks = spawnlp(P_WAIT, "brkchk", (const char *)0);
    vect_t ours = far_address(break_entry);
    check("spawn_breaks_lent", breaks == 0 && getvect(0x1B) == ours && getvect(0x23) == ours,
          "code, error", breaks, _doserrno);
    int far = spawnlp(P_WAIT, "far", (const char *)0);
    check("spawn_path", far == 42, "code, error", far, _doserrno);
    int near = spawnlp(P_WAIT, "near", (const char *)0);
    check("spawn_current_first", near == 7, "code, error", near, _doserrno);
    _doserrno = 0;
    // COMSPEC names C:\NOSUCH.COM here: nothing to fall back on.
    int none = spawnlp(P_WAIT, "nosuch", (const char *)0);
    check("spawn_not_found", none == -1 && _doserrno == DOSERR_NOT_FOUND, "code, error", none,
          _doserrno);
    uint16_t all, seg = 0;
    int largest = allocmem(0xFFFF, &all);
    int got = allocmem((unsigned)largest, &seg) == -1;
    _doserrno = 0;
    int full = spawnlp(P_WAIT, "far", (const char *)0);
    int error = _doserrno;
    if (got) freemem(seg);
    check("spawn_no_memory", got && full == -1 && error == DOSERR_NO_MEMORY, "code, error", full,
          error);
}

// Background work while a child runs: each call writes one full stream
// buffer, so every call enters DOS to write it out. IDLE calls INT 28h ten
// times; TICKS computes through five timer ticks with DOS free. The host
// side checks that BG.TXT holds 512 bytes for every call counted here.
static FILE *bg_file;
static volatile unsigned bg_calls;

static void bg_write(void) {
    bg_calls = bg_calls + 1;
    for (int i = 0; i < 512; ++i)
        fputc('b', bg_file);
}

static void check_background(void) {
    bg_file = fopen("BG.TXT", "wb");
    vect_t idle_before = getvect(0x28), tick_before = getvect(0x08);
    background(bg_write);
    int idle = spawnlp(P_WAIT, "idle", (const char *)0);
    unsigned at_idle = bg_calls;
    int ticks = spawnlp(P_WAIT, "ticks", (const char *)0);
    unsigned at_ticks = bg_calls - at_idle;
    background(0);
    int restored = getvect(0x28) == idle_before && getvect(0x08) == tick_before;
    unsigned after = bg_calls;
    delay(200); // ticks of the program's own: the work is not called
    int quiet = bg_calls == after;
    if (bg_file) fclose(bg_file);
    check("background_idle", bg_file && idle == 0 && at_idle > 0, "code, calls", idle, at_idle);
    check("background_ticks", bg_file && ticks == 0 && at_ticks > 0, "code, calls", ticks,
          at_ticks);
    check("background_unhooked", restored && quiet, "restored, quiet", restored, quiet);
    write_line("background calls %u", after);
}

static void check_text_file(void) {
    FILE *f = fopen("TEXT.TXT", "wt");
    int ok = f != 0;
    if (f) {
        for (const char *s = "a\nb\n\n"; *s; ++s)
            fputc(*s, f);
        ok = fclose(f) == 0;
    }
    check("text_file", ok, "open or close failed");
}

int main(void) {
    // PLATTEST comspec: the interpreter found neither here nor on PATH is
    // the one COMSPEC names.
    if (_argc == 2 && _argv[1][0] == 'c') {
        out = fopen("COMSPEC.TXT", "wt");
        if (!out) return 3;
        int code = spawnlp(P_WAIT, "command", (const char *)0);
        check("spawn_comspec", code == 9, "code, error", code, _doserrno);
        fclose(out);
        return 0;
    }
    out = fopen("PLAT.TXT", "wt");
    if (!out) return 3;
    check_arguments();
    check_malloc();
    check_allocmem();
    check_keyboard();
    check_cursor();
    check_delay();
    check_isr_entry();
    check_bell();
    check_critical();
    check_spawn();
    check_background();
    check_text_file();
    fclose(out);
    // Left open: exit must flush and close it.
    FILE *left = fopen("ATEXIT.TXT", "wt");
    if (left)
        for (const char *s = "flushed by exit"; *s; ++s)
            fputc(*s, left);
    return 0;
}
