// What the PC, DOS and the compiler's runtime give the program.
//
// The program is compiled unchanged for every target and reaches the machine
// only through these calls. Each target implements them in a folder of its own:
// an emulated PC on Linux, the real machine under DOS.
#pragma once

#include <stdarg.h>
#include <stddef.h>
#include <stdint.h>

// ---- CPU and I/O ports
uint8_t inportb(uint16_t port);
void outportb(uint16_t port, uint8_t value);
void disable(void); // CLI
void enable(void);  // STI

// A far code address (segment << 16 | offset), as the interrupt vector table holds it.
typedef uint32_t vect_t;
vect_t getvect(uint8_t n);
void setvect(uint8_t n, vect_t v);
// The address of an entry that runs `handler` as a hardware interrupt handler:
// registers saved, the program's data and a stack of its own, IRET at the end.
vect_t isr(void (*handler)(void));

// ---- Timer and speaker
void sound(unsigned hz);
void nosound(void);
void delay(unsigned ms);
// A short tone that stops by itself; the caller does not wait for it, so it
// can sound from an interrupt handler.
void bell(void);

// ---- Keyboard (BIOS): an extended key reads as 0, then its scan code.
int kbhit(void);
int getch(void);

// ---- Colour text screen: 80 x 25 cells of character | attribute << 8,
// addressed by cell index (row * 80 + column, from 0).
uint16_t vid_get(unsigned at);
void vid_put(unsigned at, uint16_t cell);
void vid_fill(unsigned at, unsigned n, uint16_t cell);
void vid_move(unsigned to, unsigned from, unsigned n); // overlapping ranges allowed
void vid_read(unsigned at, unsigned n, void *cells);
void vid_write(unsigned at, unsigned n, const void *cells);
unsigned vid_cursor(void); // cell index of the hardware cursor
void vid_setcursor(unsigned at);

// ---- DOS and the runtime
// Standard output: the console (at the cursor, in the colours on screen
// there) unless it has been redirected.
int printf(const char *format, ...);
int puts(const char *text); // ends with CR LF on the console

typedef struct FILE FILE;
FILE *fopen(const char *name, const char *mode); // "wt": LF written as CR LF
int fputc(int c, FILE *stream);
int fclose(FILE *stream);

// The program's heap, inside its own segment.
void *malloc(size_t n);
void free(void *block);

// Memory outside the program's segment, in 16-byte paragraphs, reached by
// segment and offset. allocmem returns -1 on success, else the largest
// number of paragraphs that could be had.
int allocmem(unsigned paragraphs, uint16_t *segment);
int freemem(uint16_t segment);
uint8_t peekb(uint16_t segment, uint16_t offset);
void pokeb(uint16_t segment, uint16_t offset, uint8_t value);

// Starts a program and waits for it (mode P_WAIT), searching the current
// directory, then PATH; each directory tries the bare name, .COM, then .EXE.
// Returns its DOS return code (termination type << 8 | exit code), or -1 with
// _doserrno set to the DOS error: 2 not found, 8 not enough memory.
enum { P_WAIT = 0 };
enum { DOSERR_NOT_FOUND = 2, DOSERR_NO_MEMORY = 8 };
extern int _doserrno;
int spawnlp(int mode, const char *path, const char *arg0, ...);
// Work that needs DOS for the time a child started by spawnlp runs: DOS
// calls `work` when it waits idle (INT 28h) and at timer ticks that find it
// not busy, with interrupts enabled, so `work` may use the file calls. It
// is never entered twice at once. A null `work` ends the calls.
void background(void (*work)(void));

// The command line, as the runtime's start-up code leaves it.
extern int _argc;
extern char **_argv;

[[noreturn]] void exit(int status);

// Formats into `out` (at most `size` bytes with the terminating 0). Knows
// %c %s %d %u %x %X %lu %ld %lx %%, with optional width and '0' flag.
int vsnformat(char *out, size_t size, const char *format, va_list args);
