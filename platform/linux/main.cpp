// tolvarn: the program on an emulated PC with the serial board, its screen
// and keyboard in the user's terminal.
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "platform/linux/machine.h"
#include "devices/status.h"
#include "host/files.h"
#include "host/terminal.h"

using namespace emu;

int main(int argc, char **argv) {
    const char *wiring = std::getenv("TOLVARN_BOARD");
    std::string error = parse_board(wiring ? wiring : "", pc.board_config);
    // The screen and keyboard are the controlling terminal's, whatever
    // standard input and output are; with none (a service, setsid) the PC
    // runs headless. A terminal that cannot show the screen is refused, and
    // the endpoints open before the program starts, so that a bad one is
    // refused with nothing left behind.
    const int tty = error.empty() ? ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (tty >= 0) error = Terminal::unusable(tty);
    if (error.empty()) error = pc.board.open_lines(pc.board_config);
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
    pc.terminal = tty >= 0 ? Terminal::open(pc.video, pc.keys, tty) : nullptr;
    if (pc.terminal) {
        pc.terminal->key_gap = [] { return key_gap(pc.board); };
        pc.terminal->status = [](int width) {
            return line_status(pc.board, active_port(pc.board), dos_writing("LOGFILE.TXT"), width);
        };
    } else {
        Terminal::catch_stops();
    }
    // DOS's standard output is the console while it is the terminal, as on
    // the PC; redirected to a file, a pipe or another tty it goes there.
    // (tcgetsid answers only for the process's controlling terminal.)
    if (!pc.terminal || tcgetsid(1) != getsid(0)) pc.dos.stdout_fd = 1;
    remove_links_on_exit(); // after the terminal's handlers, which it chains to
    pc.boot();

    pc.run(std::vector<std::string>(argv + 1, argv + argc));

    if (pc.terminal) {
        pc.terminal->close();
        write_host_reasons(); // held while the screen had the terminal
    } else {
        // Headless: what the console showed, as text.
        int last = pc.video.cursor / Video::cols;
        for (int y = 0; y <= last && y < Video::rows; ++y) {
            std::string line;
            for (int x = 0; x < Video::cols; ++x)
                line += (char)(pc.video.cells[y * Video::cols + x] & 0xFF);
            while (!line.empty() && (line.back() == ' ' || line.back() == 0))
                line.pop_back();
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        // And the line as the program left it: the closing sequence's pins.
        std::fprintf(
            stderr, "%s\n",
            line_status(pc.board, active_port(pc.board), dos_writing("LOGFILE.TXT")).c_str());
    }
    // The board check's message names the address typed; a user who has not
    // set the emulated board there learns how.
    if (pc.outcome == Outcome::exited && pc.exit_status == 1 && pc.floating_reads && argc > 2) {
        std::string hint =
            board_hint(wiring, pc.board_config, (uint16_t)std::strtol(argv[1], nullptr, 16),
                       std::atoi(argv[2]));
        if (!hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
    }
    pc.board.close_lines();
    if (pc.outcome == Outcome::fault) {
        std::fprintf(stderr, "tolvarn: the emulated PC stopped: %s\n", pc.fault_text.c_str());
        return 3;
    }
    return pc.exit_status < 0 ? 0 : pc.exit_status;
}
