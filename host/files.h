// What the emulated PC's DOS does with the host's files and programs,
// whichever way the program runs on it: the rules that keep a program that
// was written for a one-user PC from being turned against the user on a
// shared host, and the reasons a host call failed, for the user.
#pragma once

#include <string>

namespace emu {

// Creates or empties the file at `path` for reading and writing, as DOS's create does,
// and returns its descriptor, or -1 with `why` set. It never blocks and
// touches only the user's own files: a link planted by another user is not
// followed, and anything but a regular file (a FIFO, a device, a directory)
// or a read-only file is refused before it is opened. A file made here
// takes the user's umask.
int create_host_file(const std::string &path, std::string &why);

// The user's command interpreter: $SHELL when it names a program the user
// can run, else /bin/sh (a relative name would be looked up in the current
// directory).
std::string user_shell();

// Starts `program` in directory `cwd`, with no arguments, as DOS's EXEC
// starts the interpreter: in the user's terminal (`terminal_fd`, when there
// is one) whatever standard input and output the PC was given. Gives the
// child's process id, or -1.
int start_program(const std::string &program, const std::string &cwd, int terminal_fd);
// Ends a child the PC stopped under: hung up, killed if it stays a second,
// and reaped.
void end_program(int pid);

// Why a host call failed, for the user: on standard error at once, or,
// while the screen holds the terminal (`held`), once it is given back by
// write_host_reasons.
void host_reason(const std::string &what, bool held);
void write_host_reasons();

// DOS's standard output redirected to the host's `fd`: gives how many of the
// `n` bytes it took. A full disk, or a reader that has gone (a pipe closed
// early), takes fewer, as a full device does on DOS; the run goes on.
size_t write_redirected(int fd, const void *data, size_t n);
// Standard error has had a line ended by a write of the caller's own.
void stderr_line_ended();
// Writes `line` and a new line to standard error, starting on a line of its
// own: a new line first when the last thing written there did not end one,
// be it DOS's standard output into the same file or, on the terminal, the
// screen's last line (`screen_unended`).
void say_on_own_line(const std::string &line, bool screen_unended);

} // namespace emu
