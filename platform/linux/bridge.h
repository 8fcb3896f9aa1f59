// The emulated PC's services as the runtime reaches them: BIOS, DOS and the
// hardware. Kept free of the host's C library headers, because the runtime
// that includes it defines the C names (printf, malloc, FILE) for the program.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace emu {

// Hardware
uint8_t io_in(uint16_t port);
void io_out(uint16_t port, uint8_t value);
void cpu_cli();
void cpu_sti();
uint32_t vec_get(uint8_t n);
void vec_set(uint8_t n, uint32_t v);
uint32_t vec_entry(void (*handler)(void));
void spk_on(unsigned hz);
void spk_off();
void spk_bell();
void wait_ms(unsigned ms);

// Screen
uint16_t scr_get(unsigned at);
void scr_put(unsigned at, uint16_t cell);
void scr_fill(unsigned at, unsigned n, uint16_t cell);
void scr_move(unsigned to, unsigned from, unsigned n);
void scr_read(unsigned at, unsigned n, void *cells);
void scr_write(unsigned at, unsigned n, const void *cells);
unsigned scr_cursor();
void scr_setcursor(unsigned at);

// Keyboard, through the BIOS
bool key_ready();
uint16_t key_read(); // scan << 8 | ascii, waiting for one

// DOS
int dos_create(const char *name);                      // a handle, or -1
int dos_write(int handle, const void *data, size_t n); // bytes written, or -1
int dos_close(int handle);
bool dos_exists(const char *path);
void dos_environment(const char *key, char *out,
                     unsigned size); // a value ("NAME=") of the environment
// Runs a program. Returns the return code, or -1 with *error set to the DOS error.
int dos_exec(const char *path, int *error);
// The program's work for DOS's idle calls and timer ticks while a child runs.
void dos_background(void (*work)(void));
void *dos_alloc(size_t n);
void dos_free(void *block);
int dos_allocmem(unsigned paragraphs, uint16_t *segment);
int dos_freemem(uint16_t segment);
uint8_t mem_peek(uint16_t segment, uint16_t offset);
void mem_poke(uint16_t segment, uint16_t offset, uint8_t value);
[[noreturn]] void dos_exit(int status);
// Gives back what a run's runtime left: its heap, its background work.
void dos_reset();

// The runtime's side, called by the emulated DOS: before the program's main
// with its command line, and at its exit (open streams are flushed and closed).
void runtime_start(int argc, char **argv);
void runtime_exit();

} // namespace emu
