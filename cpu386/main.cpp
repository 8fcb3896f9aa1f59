// tolvarn386: a DOS .COM program (TOLVARN.COM) on an emulated 386 PC with the
// serial board, its screen and keyboard in the user's terminal.
//   tolvarn386 [--cpu=PROFILE] PROGRAM.COM ARGUMENTS...
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <termios.h>
#include <unistd.h>

#include "cpu386/pc386.h"
#include "devices/status.h"
#include "host/files.h"
#include "host/line.h"
#include "host/terminal.h"

using namespace cpu386;

int main(int argc, char **argv) {
    int first = 1;
    const Profile *profile = &profiles[1];
    if (argc > first && std::string(argv[first]).rfind("--cpu=", 0) == 0) {
        profile = find_profile(argv[first] + 6);
        if (!profile) {
            std::fprintf(stderr, "tolvarn386: no CPU profile %s; there are:", argv[first] + 6);
            for (const Profile &p : profiles)
                std::fprintf(stderr, " %s", p.name);
            std::fprintf(stderr, "\n");
            return 2;
        }
        ++first;
    }
    if (argc <= first) {
        std::fprintf(stderr, "usage: tolvarn386 [--cpu=PROFILE] PROGRAM.COM ARGUMENTS...\n");
        return 2;
    }
    std::ifstream file(argv[first], std::ios::binary);
    std::vector<uint8_t> com((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    if (!file || com.empty()) {
        std::fprintf(stderr, "tolvarn386: cannot read %s\n", argv[first]);
        return 2;
    }

    static Pc386 pc; // lives past the terminal's exit handlers
    pc.profile = *profile;
    const char *wiring = std::getenv("TOLVARN_BOARD");
    std::string error = emu::parse_board(wiring ? wiring : "", pc.board_config);
    // The screen and keyboard are the controlling terminal's, whatever
    // standard input and output are; with none (a service, setsid) the PC
    // runs headless. A terminal that cannot show the screen is refused, and
    // the endpoints open before the program starts, so that a bad one is
    // refused with nothing left behind.
    const int tty = error.empty() ? ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
    if (tty >= 0) error = emu::Terminal::unusable(tty);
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
    pc.terminal = tty >= 0 ? emu::Terminal::open(pc.video, pc.keys, tty) : nullptr;
    if (pc.terminal) {
        pc.terminal->key_gap = [] { return emu::key_gap(pc.board); };
        pc.terminal->status = [](int width) {
            return emu::line_status(pc.board, emu::active_port(pc.board), pc.writing("LOGFILE.TXT"),
                                    width);
        };
    } else {
        emu::Terminal::catch_stops();
    }
    // DOS's standard output is the console while it is the terminal, as on
    // the PC; redirected to a file, a pipe or another tty it goes there.
    // (tcgetsid answers only for the process's controlling terminal.)
    if (!pc.terminal || tcgetsid(1) != getsid(0)) pc.dos.stdout_fd = 1;
    emu::remove_links_on_exit(); // after the terminal's handlers, which it chains to
    pc.boot();

    pc.run(com, std::vector<std::string>(argv + first + 1, argv + argc));

    if (pc.terminal) {
        pc.terminal->close();
        emu::write_host_reasons(); // held while the screen had the terminal
    } else {
        // Headless: what the console showed, as text.
        int last = pc.video.cursor / emu::Video::cols;
        for (int y = 0; y <= last && y < emu::Video::rows; ++y) {
            std::string line;
            for (int x = 0; x < emu::Video::cols; ++x)
                line += (char)(pc.video.cells[y * emu::Video::cols + x] & 0xFF);
            while (!line.empty() && (line.back() == ' ' || line.back() == 0))
                line.pop_back();
            std::fprintf(stderr, "%s\n", line.c_str());
        }
        // And the line as the program left it: the closing sequence's pins.
        std::fprintf(
            stderr, "%s\n",
            emu::line_status(pc.board, emu::active_port(pc.board), pc.writing("LOGFILE.TXT"))
                .c_str());
    }
    pc.board.close_lines();
    if (pc.outcome == Outcome::fault) {
        std::fprintf(stderr, "tolvarn386: the emulated PC stopped: %s\n", pc.fault_text.c_str());
        return 3;
    }
    return pc.exit_status < 0 ? 0 : pc.exit_status;
}
