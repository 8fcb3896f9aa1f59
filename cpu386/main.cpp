// tolvarn386: a DOS .COM program (TOLVARN.COM) on an emulated 386 PC with the
// serial board, its screen and keyboard in the user's terminal.
//   tolvarn386 [--cpu=PROFILE] PROGRAM.COM ARGUMENTS...
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "cpu386/pc386.h"
#include "host/command_line.h"
#include "pc/front_end.h"

using namespace cpu386;

namespace {
Pc386 pc; // lives past the terminal's exit handlers
bool writing_log() {
    return pc.writing("LOGFILE.TXT");
}
// A .COM is a plain file of at most 64 KiB less the PSP; nothing past that
// is read. Null, or why it is not one.
const char *read_com(const char *path, std::vector<uint8_t> &com) {
    constexpr size_t most = 0x10000 - 0x100;
    int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC); // a FIFO does not block
    if (fd < 0) return std::strerror(errno);
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return S_ISDIR(st.st_mode) ? "a directory, not a .COM program"
                                   : "not a regular file, not a .COM program";
    }
    com.resize(most + 1);
    size_t got = 0;
    while (got < com.size()) {
        ssize_t n = read(fd, com.data() + got, com.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    close(fd);
    com.resize(got);
    if (got == 0) return "empty or unreadable";
    if (got > most) return "larger than a .COM program can be (65,280 bytes)";
    if (got >= 2 && ((com[0] == 'M' && com[1] == 'Z') || (com[0] == 'Z' && com[1] == 'M')))
        return "an MZ (.EXE) program, not a .COM program";
    return nullptr;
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
    std::vector<uint8_t> com;
    if (const char *why = read_com(argv[first], com)) {
        std::fprintf(stderr, "tolvarn386: %s: %s\n", argv[first], why);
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
