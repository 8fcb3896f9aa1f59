// TOLVARN.COM on the emulated 386 with a fixed flood of received characters
// (capture on, 115200 8N1, 486DX2-66) in virtual time, so that an instruction
// counter sees exactly the same work every run: the runner's cost per
// received character and per guest instruction.
// Usage: com_cost TOLVARN.COM CHARACTERS
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include "cpu386/pc386.h"
#include "host/wiring.h"

using namespace cpu386;

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: com_cost TOLVARN.COM [CHARACTERS]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    std::vector<uint8_t> com((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    int n = argc > 2 ? std::atoi(argv[2]) : 10000;
    static Pc386 m;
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
    m.at(start + 20 * ms + n * 90'000LL, [] {
        m.typeahead.push_back((uint16_t)(emu::alt_scan('l') << 8));
        m.typeahead.push_back((uint16_t)(emu::alt_scan('x') << 8));
    });
    m.run(com, {"300", "5", "0", "115200", "n", "8", "1"});
    std::printf("%d characters, %llu guest instructions, %llu stores off the code path\n", n,
                (unsigned long long)m.instructions, (unsigned long long)stores_off_code());
    return m.outcome == Outcome::exited ? 0 : 1;
}
