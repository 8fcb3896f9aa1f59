// TOLVARN.COM itself on the emulated 386: what a received character costs it,
// the highest line rate each CPU profile holds with nothing lost, the bound
// the ISA bus sets on that, and what the runner costs its host.
// Usage: com_bench TOLVARN.COM [SECONDS]   (emulated seconds per flood, 10)
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <unistd.h>

#include "cpu386/pc386.h"
#include "tests/headless.h"

using namespace cpu386;

namespace {

constexpr int64_t ms = 1'000'000, start = 600 * ms;
std::vector<uint8_t> com;
std::string dir;

double cpu_seconds() {
    timespec ts;
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}
double wall_seconds() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

std::vector<uint8_t> flood(size_t n) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = (uint8_t)(i * 7 + i / 256);
    return bytes;
}

struct Run {
    bool complete = false; // the log holds every character fed, in its record format
    uint64_t instructions = 0, ports = 0;
    int64_t bus_ns = 0, emulated_ns = 0;
    double host_cpu = 0, host_wall = 0;
    uint64_t board = 0, pic = 0, crtc = 0, other = 0; // port accesses by kind
};

// Capture on, `n` characters fed at the line's rate from 10 ms on, capture
// off and Alt-X once they have had time to arrive.
Run flood_run(Pc386 &m, const Profile &p, int rate, size_t n, bool real_time, bool trace) {
    m.profile = p;
    m.virtual_time = !real_time;
    m.trace_ports = trace;
    m.time_limit = INT64_MAX;
    m.terminal = nullptr;
    m.dos = emu::Dos{};
    m.dos.cwd = dir;
    m.dos.interpreter = emu::Interpreter::none;
    m.board_config = emu::BoardConfig{};
    m.board_config.cable[0] = emu::Cable::none;
    m.boot();
    std::string log = dir + "/LOGFILE.TXT";
    unlink(log.c_str());
    std::vector<uint8_t> bytes = flood(n);
    int64_t line_ns = (int64_t)n * 10 * 1'000'000'000 / rate;
    m.at(start, [&] { m.typeahead.push_back((uint16_t)(emu::alt_scan('l') << 8)); });
    m.at(start + 10 * ms, [&] { m.board.feed(0, bytes); });
    m.at(start + 20 * ms + line_ns + line_ns / 50, [&] {
        m.typeahead.push_back((uint16_t)(emu::alt_scan('l') << 8));
        m.typeahead.push_back((uint16_t)(emu::alt_scan('x') << 8));
    });
    Run r;
    double c0 = cpu_seconds(), w0 = wall_seconds();
    m.run(com, {"300", "5", "0", std::to_string(rate), "n", "8", "1"});
    r.host_cpu = cpu_seconds() - c0;
    r.host_wall = wall_seconds() - w0;
    r.instructions = m.instructions;
    r.ports = m.port_accesses;
    r.bus_ns = m.bus_ns;
    r.emulated_ns = m.now;
    std::ifstream f(log, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    r.complete = m.outcome == emu::Outcome::exited &&
                 got == headless::records(std::string(bytes.begin(), bytes.end()));
    for (auto &a : m.trace) {
        if ((uint16_t)(a.port - 0x300) < 8)
            ++r.board;
        else if (a.port == 0x20 || a.port == 0x21 || a.port == 0xA0 || a.port == 0xA1)
            ++r.pic;
        else if (a.port == 0x3D4 || a.port == 0x3D5)
            ++r.crtc;
        else
            ++r.other;
    }
    return r;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: com_bench TOLVARN.COM [SECONDS]\n");
        return 2;
    }
    std::ifstream f(argv[1], std::ios::binary);
    com.assign(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
    double seconds = argc > 2 ? std::atof(argv[2]) : 10;
    char tmp[] = "/tmp/com-bench-XXXXXX";
    dir = mkdtemp(tmp);
    static Pc386 m;

    // ---- per received character: the difference of two floods
    const Profile &p486 = profiles[1];
    Run a = flood_run(m, p486, 115200, 2000, false, true);
    Run b = flood_run(m, p486, 115200, 4000, false, true);
    double n = 2000;
    double per_instr = (double)(b.instructions - a.instructions) / n;
    double per_port = (double)(b.ports - a.ports) / n;
    double per_bus = (double)(b.bus_ns - a.bus_ns) / n;
    std::printf("TOLVARN.COM per received character (115200 8N1, capture on, %s):\n", p486.name);
    std::printf("  instructions %.0f, port accesses %.1f (board %.1f, 8259s %.1f, CRTC %.1f, "
                "other %.1f), bus time %.1f us\n",
                per_instr, per_port, (double)(b.board - a.board) / n, (double)(b.pic - a.pic) / n,
                (double)(b.crtc - a.crtc) / n, (double)(b.other - a.other) / n, per_bus / 1000);
    std::printf("  host cost %.1f ns per guest instruction (%.0f M instructions in %.2f s)\n",
                b.host_cpu * 1e9 / (double)b.instructions, b.instructions / 1e6, b.host_cpu);
    double bus_bound = 1e9 / per_bus * 10;
    std::printf("  the ISA bus alone allows %.0f characters/s = %.0f bit/s at 10 bits a "
                "character (%.1f accesses x %.0f ns)\n\n",
                bus_bound / 10, bus_bound, per_port, (double)m.io_cost);

    // ---- the highest rate each profile holds for `seconds` of emulated time
    static const int rates[] = {9600,   19200,  38400,  57600,  115200,
                                230400, 307200, 460800, 614400, 1228800};
    std::printf("highest rate held with nothing lost for %.0f s of emulated time:\n", seconds);
    std::printf("  %-12s %-9s %-11s %-10s %s\n", "profile", "ns/instr", "held", "next", "host s");
    double busiest_cpu = 0, busiest_instr = 0;
    for (const Profile &p : profiles) {
        int held = 0, failed = 0;
        double host = 0;
        for (int rate : rates) {
            Run r = flood_run(m, p, rate, (size_t)(seconds * rate / 10), false, false);
            host += r.host_cpu;
            if (r.host_cpu > busiest_cpu) {
                busiest_cpu = r.host_cpu;
                busiest_instr = (double)r.instructions;
            }
            if (!r.complete) {
                failed = rate;
                break;
            }
            held = rate;
        }
        std::printf("  %-12s %-9lld %-11d %-10s %.1f\n", p.name, (long long)p.ns_per_instruction,
                    held, failed ? std::to_string(failed).c_str() : "-", host);
    }
    std::printf("  host cost in the busiest flood: %.1f ns per guest instruction\n\n",
                busiest_cpu * 1e9 / busiest_instr);

    // ---- real time: the emulated clock held to the host's. Emulated over
    // host time below 1 is the host falling behind the profile: the line's
    // pacing then holds the peer back and nothing is lost, but the rate is
    // not held in real time.
    std::printf("real time on this machine (3 s floods): emulated / host time, log complete;\n"
                "held: complete with the clock within 1%% of the host's\n");
    for (const Profile &p : profiles) {
        int held = 0;
        std::printf("  %-12s", p.name);
        for (int rate : rates) {
            if (rate < 57600) continue;
            Run r = flood_run(m, p, rate, (size_t)(3.0 * rate / 10), true, false);
            double ratio = (double)r.emulated_ns / 1e9 / r.host_wall;
            std::printf(" %d: %.2f %s;", rate, ratio, r.complete ? "yes" : "no");
            std::fflush(stdout);
            if (!r.complete) break;
            if (ratio >= 0.99) held = rate;
        }
        std::printf(" held %d\n", held);
    }
    return 0;
}
