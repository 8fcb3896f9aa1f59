// tolvarn: the program on an emulated PC with the serial board, its screen
// and keyboard in the user's terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/front_end.h"
#include "platform/linux/machine.h"

using namespace emu;

namespace {
bool writing_log() {
    return dos_writing("LOGFILE.TXT");
}
} // namespace

int main(int argc, char **argv) {
    if (int status = take_host(pc, writing_log)) return status;
    pc.boot();

    pc.run(std::vector<std::string>(argv + 1, argv + argc));

    finish_sending(pc);
    give_back_host(pc, writing_log);
    // The board check's message names the address typed; a user who has not
    // set the emulated board there learns how.
    if (pc.outcome == Outcome::exited && pc.exit_status == 1 && pc.floating_reads && argc > 2) {
        const char *wiring = std::getenv("TOLVARN_BOARD");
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
