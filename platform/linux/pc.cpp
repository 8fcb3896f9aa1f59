// The program's platform on the emulated PC: the C names the program calls,
// over the emulated BIOS, DOS and hardware. This is the part a compiler's
// runtime gives a DOS program: the stream buffers, the PATH search of
// spawnlp, getch's two bytes for an extended key.
#include "platform/pc.h"

#include "platform/linux/bridge.h"

uint8_t inportb(uint16_t port) {
    return emu::io_in(port);
}
void outportb(uint16_t port, uint8_t value) {
    emu::io_out(port, value);
}
void disable(void) {
    emu::cpu_cli();
}
void enable(void) {
    emu::cpu_sti();
}
vect_t getvect(uint8_t n) {
    return emu::vec_get(n);
}
void setvect(uint8_t n, vect_t v) {
    emu::vec_set(n, v);
}
vect_t isr(void (*handler)(void)) {
    return emu::vec_entry(handler);
}

void sound(unsigned hz) {
    emu::spk_on(hz);
}
void nosound(void) {
    emu::spk_off();
}
void delay(unsigned ms) {
    emu::wait_ms(ms);
}
void bell(void) {
    emu::spk_bell();
}

// An extended key is a 0 byte first; its scan code waits for the next getch.
static int pending_scan = -1;

int kbhit(void) {
    return pending_scan >= 0 || emu::key_ready();
}

int getch(void) {
    if (pending_scan >= 0) {
        int c = pending_scan;
        pending_scan = -1;
        return c;
    }
    uint16_t key = emu::key_read();
    uint8_t ascii = (uint8_t)key;
    if (ascii == 0 || ascii == 0xE0) {
        pending_scan = key >> 8;
        return 0;
    }
    return ascii;
}

uint16_t vid_get(unsigned at) {
    return emu::scr_get(at);
}
void vid_put(unsigned at, uint16_t cell) {
    emu::scr_put(at, cell);
}
void vid_fill(unsigned at, unsigned n, uint16_t cell) {
    emu::scr_fill(at, n, cell);
}
void vid_move(unsigned to, unsigned from, unsigned n) {
    emu::scr_move(to, from, n);
}
void vid_read(unsigned at, unsigned n, void *cells) {
    emu::scr_read(at, n, cells);
}
void vid_write(unsigned at, unsigned n, const void *cells) {
    emu::scr_write(at, n, cells);
}
unsigned vid_cursor(void) {
    return emu::scr_cursor();
}
void vid_setcursor(unsigned at) {
    emu::scr_setcursor(at);
}

int printf(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    if (n > (int)sizeof text - 1) n = (int)sizeof text - 1;
    // Standard output is a text stream: each LF goes out as CR LF.
    int from = 0;
    for (int i = 0; i < n; ++i)
        if (text[i] == '\n') {
            emu::dos_stdout(text + from, (size_t)(i - from));
            emu::dos_stdout("\r\n", 2);
            from = i + 1;
        }
    emu::dos_stdout(text + from, (size_t)(n - from));
    return n;
}

int puts(const char *text) {
    return printf("%s\n", text);
}

// ---- streams
struct FILE {
    int handle; // -1: a free slot
    int text;
    size_t n;
    char buf[512];
};

enum { MAX_STREAMS = 8 };
static FILE streams[MAX_STREAMS];

static int flush(FILE *f) {
    int ok = f->n == 0 || emu::dos_write(f->handle, f->buf, f->n) == (int)f->n;
    f->n = 0;
    return ok ? 0 : -1;
}

FILE *fopen(const char *name, const char *mode) {
    if (mode[0] != 'w') return 0; // the program only writes
    FILE *f = 0;
    for (auto &s : streams)
        if (s.handle < 0) {
            f = &s;
            break;
        }
    if (!f) return 0;
    int h = emu::dos_create(name);
    if (h < 0) return 0;
    f->handle = h;
    f->n = 0;
    f->text = mode[1] != 'b' && (mode[1] == 0 || mode[2] != 'b');
    return f;
}

static int put_byte(FILE *f, char c) {
    f->buf[f->n++] = c;
    return f->n == sizeof f->buf ? flush(f) : 0;
}

int fputc(int c, FILE *f) {
    int r = 0;
    if (f->text && c == '\n') r = put_byte(f, '\r');
    if (put_byte(f, (char)c) < 0) r = -1;
    return r < 0 ? -1 : (c & 0xFF);
}

int fclose(FILE *f) {
    int r = flush(f);
    if (emu::dos_close(f->handle) < 0) r = -1;
    f->handle = -1;
    return r;
}

void *malloc(size_t n) {
    return emu::dos_alloc(n);
}
void free(void *block) {
    emu::dos_free(block);
}
int allocmem(unsigned paragraphs, uint16_t *segment) {
    return emu::dos_allocmem(paragraphs, segment);
}
int freemem(uint16_t segment) {
    return emu::dos_freemem(segment);
}
uint8_t peekb(uint16_t segment, uint16_t offset) {
    return emu::mem_peek(segment, offset);
}
void pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
    emu::mem_poke(segment, offset, value);
}

// ---- programs
int _doserrno;
int _argc;
char **_argv;

static int try_run(const char *dir, size_t dir_len, const char *name, int *code) {
    static const char *const ext[] = {"", ".COM", ".EXE"};
    char full[300];
    for (const char *e : ext) {
        size_t n = 0;
        for (size_t i = 0; i < dir_len && n < sizeof full - 20; ++i)
            full[n++] = dir[i];
        if (n && full[n - 1] != '/' && full[n - 1] != '\\') full[n++] = '/';
        for (const char *s = name; *s && n < sizeof full - 6; ++s)
            full[n++] = *s;
        for (const char *s = e; *s; ++s)
            full[n++] = *s;
        full[n] = 0;
        if (emu::dos_exists(full)) {
            int error = 0;
            *code = emu::dos_exec(full, &error);
            _doserrno = error;
            return 1;
        }
    }
    return 0;
}

int spawnlp(int mode, const char *path, const char *arg0, ...) {
    (void)arg0; // the program starts the interpreter with no arguments
    if (mode != P_WAIT) {
        _doserrno = 1;
        return -1;
    }
    int code;
    if (try_run(".", 1, path, &code)) return code;
    for (const char *d = emu::dos_path(); *d;) {
        const char *end = d;
        while (*end && *end != ';')
            ++end;
        if (end > d && try_run(d, (size_t)(end - d), path, &code)) return code;
        d = *end ? end + 1 : end;
    }
    int error = 0;
    code = emu::dos_exec(0, &error);
    _doserrno = error;
    return code;
}

void exit(int status) {
    emu::dos_exit(status);
}

void emu::runtime_start(int argc, char **argv) {
    _argc = argc;
    _argv = argv;
    _doserrno = 0;
    pending_scan = -1;
    for (auto &s : streams)
        s.handle = -1;
}

void emu::runtime_exit() {
    for (auto &s : streams)
        if (s.handle >= 0) fclose(&s);
}
