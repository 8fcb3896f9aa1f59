// The part of the C runtime that is the same on every target: getch's two
// bytes for an extended key, standard output as a text stream, buffered
// streams, spawnlp's search and exit. It stands on platform/runtime.h.
#include "platform/runtime.h"

#include "platform/pc.h"

int _doserrno;

// ---- Keyboard: an extended key is a 0 byte first; its scan code waits for
// the next getch.
static int pending_scan = -1;

int kbhit(void) {
    return pending_scan >= 0 || rt::key_ready();
}

int getch(void) {
    if (pending_scan >= 0) {
        int c = pending_scan;
        pending_scan = -1;
        return c;
    }
    uint16_t key = rt::key_read();
    uint8_t ascii = (uint8_t)key, scan = (uint8_t)(key >> 8);
    // E0h with a scan code is a grey key on some BIOSes; with scan 0 it is
    // the character E0h typed on the keypad.
    if (ascii == 0 || (ascii == 0xE0 && scan != 0)) {
        pending_scan = scan;
        return 0;
    }
    return ascii;
}

// ---- Standard output: handle 1, a text stream (LF goes out as CR LF)
int printf(const char *format, ...) {
    char text[512];
    va_list args;
    va_start(args, format);
    int n = vsnformat(text, sizeof text, format, args);
    va_end(args);
    if (n > (int)sizeof text - 1) n = (int)sizeof text - 1;
    int from = 0;
    for (int i = 0; i < n; ++i)
        if (text[i] == '\n') {
            rt::write(1, text + from, (unsigned)(i - from));
            rt::write(1, "\r\n", 2);
            from = i + 1;
        }
    rt::write(1, text + from, (unsigned)(n - from));
    return n;
}

int puts(const char *text) {
    return printf("%s\n", text);
}

// ---- Streams, written through DOS handles
struct FILE {
    int handle; // -1: a free slot
    int text;
    unsigned n;
    char buf[512];
};

enum { MAX_STREAMS = 3 };
static FILE streams[MAX_STREAMS];

// A write error (a full disk writes fewer bytes) is -1; what the stream
// held is dropped, what DOS wrote stays.
static int flush(FILE *f) {
    int ok = f->n == 0 || rt::write(f->handle, f->buf, f->n) == (int)f->n;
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
    int h = rt::create(name);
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
    // The LF of a CR LF whose CR failed is not written: the file would go on
    // after a gap.
    if (f->text && c == '\n' && put_byte(f, '\r') < 0) return -1;
    return put_byte(f, (char)c) < 0 ? -1 : (c & 0xFF);
}

int fclose(FILE *f) {
    int r = flush(f);
    if (rt::close(f->handle) < 0) r = -1;
    f->handle = -1;
    return r;
}

// ---- Programs: the current directory first, then PATH from left to right;
// in each, the bare name, then .COM, then .EXE.
static int try_dir(const char *dir, unsigned dir_len, const char *name, int *code) {
    static const char *const ext[] = {"", ".COM", ".EXE"};
    char full[160];
    for (const char *e : ext) {
        unsigned n = 0;
        for (unsigned i = 0; i < dir_len && n < 128; ++i)
            full[n++] = dir[i];
        if (n && full[n - 1] != '\\' && full[n - 1] != '/' && full[n - 1] != ':') full[n++] = '\\';
        for (const char *s = name; *s && n < sizeof full - 5; ++s)
            full[n++] = *s;
        for (const char *s = e; *s; ++s)
            full[n++] = *s;
        full[n] = 0;
        if (!rt::exists(full)) continue;
        int error = 0;
        *code = rt::exec(full, &error);
        if (*code == -1) _doserrno = error;
        return 1;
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
    if (try_dir("", 0, path, &code)) return code;
    static char dirs[256];
    rt::environment("PATH=", dirs, sizeof dirs);
    for (const char *d = dirs; *d;) {
        const char *end = d;
        while (*end && *end != ';')
            ++end;
        if (end > d && try_dir(d, (unsigned)(end - d), path, &code)) return code;
        d = *end ? end + 1 : end;
    }
    // No file found: the command interpreter COMSPEC names (COMMAND.COM is
    // often in C:\ only, off PATH); without COMSPEC, not found.
    static char comspec[80];
    rt::environment("COMSPEC=", comspec, sizeof comspec);
    if (!*comspec) {
        _doserrno = DOSERR_NOT_FOUND;
        return -1;
    }
    int error = 0;
    code = rt::exec(comspec, &error);
    if (code == -1) _doserrno = error;
    return code;
}

// ---- Start and end
void rt::start(void) {
    _doserrno = 0;
    pending_scan = -1;
    for (auto &s : streams)
        s.handle = -1;
}

void rt::close_streams(void) {
    for (auto &s : streams)
        if (s.handle >= 0) fclose(&s);
}

void exit(int status) {
    rt::close_streams();
    rt::terminate(status);
}
