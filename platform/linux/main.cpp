// tolvarn: the program on an emulated PC with the serial board, its screen
// and keyboard in the user's terminal.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/command_line.h"
#include "pc/front_end.h"
#include "platform/linux/machine.h"

using namespace emu;

namespace {
bool writing_log() {
    return dos_writing("LOGFILE.TXT");
}
} // namespace

int main(int argc, char **argv) {
    const std::string refused = tail_cannot_carry(argc - 1, argv + 1);
    if (!refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        return 2;
    }
    if (int status = take_host(pc, writing_log)) return status;
    pc.boot();

    pc.run(std::vector<std::string>(argv + 1, argv + argc));

    finish_sending(pc);
    give_back_host(pc, writing_log);
    hint_board(pc, argc - 1, argv + 1);
    pc.board.close_lines();
    if (pc.outcome == Outcome::fault) {
        std::fprintf(stderr, "tolvarn: the emulated PC stopped: %s\n", pc.fault_text.c_str());
        return 3;
    }
    return pc.exit_status < 0 ? 0 : pc.exit_status;
}
