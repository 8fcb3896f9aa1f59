// tolvarn: the program on an emulated PC with the serial board, its screen
// and keyboard in the user's terminal.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

#include "platform/linux/machine.h"
#include "host/terminal.h"

using namespace emu;

int main(int argc, char **argv) {
    const char *wiring = std::getenv("TOLVARN_BOARD");
    std::string error = parse_board(wiring ? wiring : "", pc.board_config);
    // The endpoints open before the program starts, so that a bad one is
    // refused with nothing left behind.
    if (error.empty()) error = pc.board.open_lines(pc.board_config);
    if (!error.empty()) {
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
    pc.terminal = Terminal::open(pc.video, pc.keys);
    if (!pc.terminal) pc.dos.stdout_fd = 1; // no console to show: standard output is the host's
    remove_links_on_exit();                 // after the terminal's handlers, which it chains to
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
    }
    pc.board.close_lines();
    if (pc.outcome == Outcome::fault) {
        std::fprintf(stderr, "tolvarn: the emulated PC stopped: %s\n", pc.fault_text.c_str());
        return 3;
    }
    return pc.exit_status < 0 ? 0 : pc.exit_status;
}
