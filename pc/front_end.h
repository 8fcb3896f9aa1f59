// What tolvarn and tolvarn386 do around a run, whichever CPU runs the
// program on the emulated PC: the board's wiring read, the user's terminal taken, the
// lines opened before anything starts; afterwards the terminal given back,
// or, headless, what the console showed written to standard error.
#pragma once

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <ctime>
#include <unistd.h>

#include "devices/status.h"
#include "devices/trace.h"
#include "host/files.h"
#include "host/key_feed.h"
#include "host/lines/lines.h"
#include "host/lines/pty.h"
#include "host/terminal.h"
#include "host/wiring.h"
#include "pc/machine.h"

namespace emu {

// Before the run. Gives 0 to go on, or the exit status (2) once the reason
// is on standard error: a bad TOLVARN_BOARD, a terminal that cannot show the
// screen, an endpoint that cannot be opened, with nothing left behind.
// `writing_log` tells whether the capture is open, for the status line.
inline int take_host(Machine &pc, bool (*writing_log)()) {
    // A standard output closed early is a full device to DOS, not the end.
    std::signal(SIGPIPE, SIG_IGN);
    // One closed from the start fails every write the same way: the
    // descriptor is kept, so that no line or terminal opened later takes its
    // number and DOS's output.
    for (int fd = 0; fd < 3; ++fd)
        if (fcntl(fd, F_GETFD) < 0) ::open("/dev/null", O_RDONLY);
    const char *wiring = std::getenv("TOLVARN_BOARD");
    std::string error = parse_board(wiring ? wiring : "", pc.board_config);
    // The screen and keyboard are the controlling terminal's, whatever
    // standard input and output are; with none (a service, setsid) the PC
    // runs headless.
    const int tty = error.empty() ? ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (tty >= 0) error = Terminal::unusable(tty);
    if (error.empty()) error = open_lines(pc.board, pc.board_config);
    if (!error.empty()) {
        if (tty >= 0) ::close(tty);
        std::fprintf(stderr, "%s\n", error.c_str());
        return 2;
    }
    pc.board.record = false;
    pc.record_speaker = false;
    pc.virtual_time = false;
    const char *path = std::getenv("PATH");
    pc.dos.path = path ? path : "";
    for (char &c : pc.dos.path)
        if (c == ':') c = ';';
    // Keys go as the PC takes them: standard input's first when it is no
    // terminal (a terminal there is the user's, read as /dev/tty).
    static KeyFeed feed;
    feed = KeyFeed{};
    feed.line = [&pc] {
        const int buffer = transmit_buffer(pc.board);
        return buffer < 0 ? KeyFeed::Line::none
               : buffer   ? KeyFeed::Line::ready
                          : KeyFeed::Line::busy;
    };
    if (!isatty(0) && fcntl(0, F_GETFL) >= 0) feed.read_from(0);
    pc.feed = &feed;
    pc.terminal = tty >= 0 ? Terminal::open(pc.video, pc.keys, tty) : nullptr;
    if (pc.terminal) {
        pc.terminal->feed = &feed;
        feed.bell = [&pc] {
            if (pc.terminal) pc.terminal->bell(true);
        };
        pc.terminal->status = [&pc, writing_log](int width) {
            return line_status(pc.board, active_port(pc.board), writing_log(), width);
        };
    } else {
        Terminal::catch_stops();
    }
    // DOS's standard output is the console while it is the terminal, as on
    // the PC; redirected to a file, a pipe or another tty it goes there.
    // (tcgetsid answers only for the process's controlling terminal.)
    if (!pc.terminal || tcgetsid(1) != getsid(0)) pc.dos.stdout_fd = 1;
    remove_links_on_exit(); // after the terminal's handlers, which it chains to
    return 0;
}

// Once the program has ended: the PC runs on until the channel in use has
// sent what its transmitter holds (a character shifting out and one in the
// buffer, at most two character times), as the chip on a real board would,
// before the host lines close.
inline void finish_sending(Machine &pc) {
    const int port = active_port(pc.board);
    if (port < 0) return;
    const Z8530 &chip = pc.board.chip(port);
    const int ch = Board::channel(port);
    const int64_t t = chip.char_time(ch);
    if (t == never) return;
    const int64_t until = pc.now + 2 * t;
    if (chip.all_sent(ch)) return;
    while (!chip.all_sent(ch) && pc.now < until) {
        pc.now = std::max(pc.now, std::min(chip.next_event(), until));
        pc.board.advance(pc.now);
    }
}

// After the run: the terminal given back and the reasons held meanwhile
// written, then what the line did wrong, if anything; headless, the screen
// the user would have seen last (before the program's closing clear), as
// text, and the line as the program left it (the closing sequence's pins).
inline void give_back_host(Machine &pc, bool (*writing_log)()) {
    const int port = active_port(pc.board);
    // What the program asked of the PC and did not get is never silent.
    for (const std::string &call : pc.unserved_calls)
        host_reason("the emulated PC does not serve " + call, pc.terminal != nullptr);
    if (pc.terminal) {
        pc.terminal->close();
        write_host_reasons();
        const std::string faults = line_faults(pc.board, port);
        if (!faults.empty()) std::fprintf(stderr, "tolvarn: port %d: %s\n", port, faults.c_str());
        return;
    }
    const Video &shown = pc.last_screen.or_else(pc.video);
    for (int y = 0; y < Video::rows; ++y) {
        std::string line;
        for (int x = 0; x < Video::cols; ++x)
            line += (char)(shown.cells[y * Video::cols + x] & 0xFF);
        while (!line.empty() && (line.back() == ' ' || line.back() == 0))
            line.pop_back();
        std::fprintf(stderr, "%s\n", line.c_str());
    }
    std::fprintf(stderr, "%s\n", line_status(pc.board, port, writing_log()).c_str());
    stderr_line_ended();
}

// The board check's message names the address typed (`args`: the
// program's arguments); a user who has not set the emulated board there
// learns how, on a line of its own after the message.
inline void hint_board(const Machine &pc, int argc, char **args) {
    if (pc.outcome != Outcome::exited || pc.exit_status != 1 || !pc.floating_reads || argc < 2)
        return;
    const char *wiring = std::getenv("TOLVARN_BOARD");
    std::string hint = board_hint(wiring, pc.board_config,
                                  (uint16_t)std::strtol(args[0], nullptr, 16), std::atoi(args[1]));
    if (!hint.empty()) say_on_own_line(hint, pc.terminal && pc.terminal->line_left_open());
}

} // namespace emu
