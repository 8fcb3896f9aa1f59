// What the runtime shared by every target (platform/runtime.cpp) needs of a
// target's BIOS and DOS: each target implements these over its own machine.
#pragma once

#include <stddef.h>
#include <stdint.h>

namespace rt {

bool key_ready(void);
uint16_t key_read(void); // scan << 8 | ascii, waiting for a key

// DOS handles: 1 is standard output.
int create(const char *name);                        // a handle, or -1
int write(int handle, const void *data, unsigned n); // bytes written, or -1
int close(int handle);                               // 0, or -1

bool exists(const char *path); // a file, not a directory
// The value of `key` ("NAME=") in the program's environment into `out` (at
// most size - 1 characters), empty when it is not there.
void environment(const char *key, char *out, unsigned size);
// Runs a program and waits for it: its return code, or -1 with *error set
// to the DOS error.
int exec(const char *path, int *error);

[[noreturn]] void terminate(int status); // DOS function 4Ch

// The shared part's own start and end: before main, and at exit.
void start(void);
void close_streams(void);

} // namespace rt
