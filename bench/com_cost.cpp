// TOLVARN.COM on the emulated 386 with a fixed flood of received characters
// (capture on, 8N1; 486DX2-66 at 115200 unless told) in virtual time, so that
// an instruction counter sees exactly the same work every run: the runner's
// cost per received character and per guest instruction.
// Usage: com_cost TOLVARN.COM CHARACTERS [PROFILE RATE]
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "cpu386/pc386.h"
#include "host/wiring.h"

using namespace cpu386;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: com_cost TOLVARN.COM [CHARACTERS [PROFILE RATE]]\n");
        return 2;
    }
    const Profile *profile = find_profile(argc > 3 ? argv[3] : "486dx2-66");
    const long rate = argc > 4 ? std::atol(argv[4]) : 115200;
    if (!profile || rate < 50) {
        std::fprintf(stderr, "com_cost: no such profile or rate\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> com((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    static Pc386 m;
    m.profile = *profile;
    m.virtual_time = true;
    m.trace_ports = false;
    m.time_limit = INT64_MAX;
    m.dos.cwd = "/tmp";
    emu::parse_board("port0=none", m.board_config);
    m.boot();
    std::vector<uint8_t> flood((size_t)n);
    for (int i = 0; i < n; ++i)
        flood[(size_t)i] = (uint8_t)(i * 7 + i / 256);
    const int64_t ms = 1'000'000, start = 600 * ms;
    m.at(start, [] { m.typeahead.push_back((uint16_t)(emu::alt_scan('l') << 8)); });
    m.at(start + 10 * ms, [&] { m.board.feed(0, flood); });
    const int64_t per_char = 10'400'000'000LL / rate; // ten bits and a margin
    m.at(start + 20 * ms + n * per_char, [] {
        m.typeahead.push_back((uint16_t)(emu::alt_scan('l') << 8));
        m.typeahead.push_back((uint16_t)(emu::alt_scan('x') << 8));
    });
    m.run(com, {"300", "5", "0", std::to_string(rate), "n", "8", "1"});
    std::printf("%d characters, %llu guest instructions, %llu stores off the code path\n", n,
                (unsigned long long)m.instructions, (unsigned long long)stores_off_code());
    return m.outcome == Outcome::exited ? 0 : 1;
}
