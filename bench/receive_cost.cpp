// Runs the program on the emulated PC with a fixed flood of received
// characters (capture on) in virtual time, so that an instruction counter
// sees exactly the same work every run: chip, interrupt, handler, screen, log.
// Usage: receive_cost CHARACTERS
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "platform/linux/machine.h"
#include "tests/headless.h"

using namespace emu;

int main(int argc, char **argv) {
    int n = argc > 1 ? std::atoi(argv[1]) : 10000;
    headless::boot("", "/tmp", never);
    pc.trace_ports = false; // a trace would grow without end here
    std::vector<uint8_t> flood((size_t)n);
    for (int i = 0; i < n; ++i)
        flood[(size_t)i] = (uint8_t)(i * 7 + i / 256);
    const int64_t ms = 1'000'000, start = 600 * ms;
    pc.at(start, [] { pc.typeahead.push_back((uint16_t)(alt_scan('l') << 8)); });
    pc.at(start + 10 * ms, [&] { pc.board.feed(0, flood); });
    // At 115200 bit/s (87 us a character) the handler keeps up in virtual time.
    pc.at(start + 20 * ms + n * 90'000LL,
          [] { pc.typeahead.push_back((uint16_t)(alt_scan('x') << 8)); });
    pc.run({"300", "5", "0", "115200", "n", "8", "1"});
    std::printf("%d characters, %llu platform calls\n", n, (unsigned long long)pc.calls);
    return pc.outcome == Outcome::exited ? 0 : 1;
}
