// The program's platform on the emulated PC: the C names the program calls,
// over the emulated BIOS, DOS and hardware, and the BIOS and DOS calls the
// shared runtime (platform/runtime.cpp) stands on.
#include "platform/pc.h"

#include "platform/linux/bridge.h"
#include "platform/runtime.h"

uint8_t inportb(uint16_t port) {
    return emu::io_in(port);
}
void outportb(uint16_t port, uint8_t value) {
    emu::io_out(port, value);
}
void disable(void) {
    emu::cpu_cli();
}
// After an STI that sets a clear flag, the step of the next call takes no interrupt, so enable()
// followed at once by disable() lets none in.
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
// The byte lies at segment * 16 + offset: 0x2000:0x0010 is 0x20010. An offset spans 64 KB, so a
// larger block needs the segment advanced.
uint8_t peekb(uint16_t segment, uint16_t offset) {
    return emu::mem_peek(segment, offset);
}
void pokeb(uint16_t segment, uint16_t offset, uint8_t value) {
    emu::mem_poke(segment, offset, value);
}

// ---- the shared runtime's BIOS and DOS
bool rt::key_ready(void) {
    return emu::key_ready();
}
// getch splits this word: 0x3B00 has a zero low byte, so it returns 0 and keeps 0x3B for its next
// call.
uint16_t rt::key_read(void) {
    return emu::key_read();
}

int rt::create(const char *name) {
    return emu::dos_create(name);
}

// The count matters to the caller: flush compares it with n and turns a shorter one into -1.
int rt::write(int handle, const void *data, unsigned n) {
    return emu::dos_write(handle, data, n);
}

int rt::close(int handle) {
    return emu::dos_close(handle);
}
bool rt::exists(const char *path) {
    return emu::dos_exists(path);
}

// `size` counts the terminating 0: spawnlp's 256 bytes hold at most 255 characters of PATH.
void rt::environment(const char *key, char *out, unsigned size) {
    emu::dos_environment(key, out, size);
}

int rt::exec(const char *path, int *error) {
    return emu::dos_exec(path, error);
}
void background(void (*work)(void)) {
    emu::dos_background(work);
}
void rt::terminate(int status) {
    emu::dos_exit(status);
}

int _argc;
char **_argv;

// rt::start has to run before the program's first fopen: it marks the stream slots free with
// handle -1, while their static zero would read as a handle in use and leave fopen no slot.
void emu::runtime_start(int argc, char **argv) {
    _argc = argc;
    _argv = argv;
    rt::start();
}

// After exit() this finds nothing left to close, since fclose leaves each handle at -1.
void emu::runtime_exit() {
    rt::close_streams();
}
