// tolvarn386: a DOS .COM program (TOLVARN.COM) on an emulated 386 PC with the
// serial board, its screen and keyboard in the user's terminal.
//   tolvarn386 [--cpu=PROFILE] PROGRAM.COM ARGUMENTS...
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "cpu386/pc386.h"
#include "host/command_line.h"
#include "pc/front_end.h"

using namespace cpu386;

namespace {
Pc386 pc; // lives past the terminal's exit handlers
bool writing_log() {
    return pc.writing("LOGFILE.TXT");
}
} // namespace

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
    const std::string refused = emu::tail_cannot_carry(argc - first - 1, argv + first + 1);
    if (!refused.empty()) {
        std::fprintf(stderr, "%s\n", refused.c_str());
        return 2;
    }
    std::ifstream file(argv[first], std::ios::binary);
    std::vector<uint8_t> com((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    if (!file || com.empty()) {
        std::fprintf(stderr, "tolvarn386: cannot read %s\n", argv[first]);
        return 2;
    }

    pc.profile = *profile;
    if (int status = emu::take_host(pc, writing_log)) return status;
    pc.boot();

    pc.run(com, std::vector<std::string>(argv + first + 1, argv + argc));

    emu::finish_sending(pc);
    emu::give_back_host(pc, writing_log);
    emu::hint_board(pc, argc - first - 1, argv + first + 1);
    pc.board.close_lines();
    if (pc.outcome == Outcome::fault) {
        std::fprintf(stderr, "tolvarn386: the emulated PC stopped: %s\n", pc.fault_text.c_str());
        return 3;
    }
    return pc.exit_status < 0 ? 0 : pc.exit_status;
}
