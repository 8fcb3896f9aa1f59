// Any bytes as a DOS .COM program on the 386 PC, headless on the virtual
// clock with the board unplugged. The input's first byte picks the CPU
// profile (its value mod 3); the rest is the program, run for at most 50 ms
// of emulated time. Whatever it does, the run must end as an exit, a fault
// it names or the clock running out, near the limit, and the host must live
// on: no abort, no sanitizer report, nothing written outside drive C:.
//
// The folders: <jail>/a/C is drive C:, emptied before each run, and <jail>/D
// is drive D: (PATH), which DOS may read and list but never change. A name
// that climbed out of C: would land in a/ or in the jail, where nothing may
// appear. EXEC of the interpreter is a stand-in of 1 ms; no host program
// can be run, as no file but the interpreter is taken to be one. The keys
// typed ahead end a line; then none come.
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "cpu386/pc386.h"
#include "fuzz/fail.h"

// As in the other targets: a small quarantine keeps a long run fast.
extern "C" const char *__asan_default_options() {
    return "quarantine_size_mb=16";
}

namespace {

namespace fs = std::filesystem;
using emu::Outcome;
using fuzz::fail;

constexpr int64_t ms = 1'000'000;
constexpr int64_t limit = 50 * ms;
// Past the limit a run may go by the instruction under way (a string port
// instruction stops at the limit between its accesses).
constexpr int64_t overshoot = 10'000;
// A guest that keeps storing over the code it runs takes the library's slow
// path at every store (microseconds each, far more under the sanitizers; a
// few million such stores have crashed the library itself): such a run ends
// past this many, as a fault with its reason, so that one input cannot
// outlast the fuzzer's timeout. No ordinary program comes near.
constexpr uint64_t max_code_stores = 200'000;

// Name to contents, of the plain files in `dir`; any other kind of entry
// is recorded with a mark of its own.
std::map<std::string, std::string> listing(const std::string &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(dir, ec)) {
        std::string name = e.path().filename().string();
        if (e.is_regular_file() && !e.is_symlink()) {
            std::ifstream f(e.path(), std::ios::binary);
            std::stringstream s;
            s << f.rdbuf();
            out[name] = s.str();
        } else {
            out[name] = e.is_directory() ? "<dir>" : "<other>";
        }
    }
    if (ec) fail("cannot list %s: %s", dir.c_str(), ec.message().c_str());
    return out;
}

struct Jail {
    std::string root, drive_c, drive_d;
    std::map<std::string, std::string> root_was, a_was, d_was;
};

const Jail &jail() {
    static Jail j;
    if (!j.root.empty()) return j;
    char name[] = "/tmp/tolvarn-com-XXXXXX";
    if (!mkdtemp(name)) fail("no scratch directory in /tmp");
    j.root = name;
    j.drive_c = j.root + "/a/C";
    j.drive_d = j.root + "/D";
    fs::create_directories(j.drive_c);
    fs::create_directories(j.drive_d);
    // A program for DOS's search to find (never run: it is no interpreter),
    // and a file to read.
    std::ofstream(j.drive_d + "/PROG.COM", std::ios::binary) << "\xCD\x20";
    std::ofstream(j.drive_d + "/DATA.TXT", std::ios::binary) << "read me, do not change me\r\n";
    j.root_was = listing(j.root);
    j.a_was = listing(j.root + "/a");
    j.d_was = listing(j.drive_d);
    std::atexit([] { fs::remove_all(jail().root); });
    return j;
}

size_t open_fds() {
    size_t n = 0;
    for (auto it = fs::directory_iterator("/proc/self/fd"); it != fs::directory_iterator(); ++it)
        ++n;
    return n;
}

void same(const std::string &dir, const std::map<std::string, std::string> &was) {
    auto now = listing(dir);
    for (auto &[name, contents] : now) {
        auto it = was.find(name);
        if (it == was.end()) fail("%s/%s appeared", dir.c_str(), name.c_str());
        if (it->second != contents) fail("%s/%s changed", dir.c_str(), name.c_str());
    }
    for (auto &[name, contents] : was)
        if (!now.count(name)) fail("%s/%s went away", dir.c_str(), name.c_str());
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    const Jail &j = jail();
    std::error_code ec;
    for (const auto &e : fs::directory_iterator(j.drive_c, ec))
        fs::remove_all(e.path(), ec);

    static cpu386::Pc386 m;
    m.virtual_time = true;
    m.profile = cpu386::profiles[data[0] % 3];
    m.time_limit = limit;
    m.trace_ports = false;
    m.record_speaker = false;
    m.terminal = nullptr;
    m.feed = nullptr;
    m.board_config = emu::BoardConfig{};
    m.board_config.present = false;
    m.dos = emu::Dos{};
    m.dos.cwd = j.drive_c;
    m.dos.path = j.drive_d;
    m.dos.interpreter = emu::Interpreter::user_shell; // only it runs: no host program
    m.dos.child = true;                               // and it is the stand-in
    m.dos.child_ns = 1 * ms;
    m.dos.disk_free = 256 * 1024;
    m.boot();
    // A few keys for whatever reads the keyboard: a line, Esc, F1, ^C.
    for (uint16_t key : {0x1E61, 0x1C0D, 0x011B, 0x3B00, 0x2E03})
        m.typeahead.push_back(key);

    const uint64_t code_stores = cpu386::stores_over_code();
    for (int64_t t = ms; t < limit; t += ms)
        m.at(t, [code_stores] {
            if (cpu386::stores_over_code() - code_stores > max_code_stores)
                m.end(Outcome::fault, -1, "a storm of stores over running code");
        });
    std::vector<uint8_t> com(data + 1, data + size);
    const size_t fds = open_fds();
    Outcome how = m.run(com, {});
    const size_t open_now = open_fds();
    // For a look at one input: TOLVARN_FUZZ_SHOW=1 fuzz_com FILE
    static const bool show = std::getenv("TOLVARN_FUZZ_SHOW");
    if (show) {
        std::fprintf(stderr, "%s: outcome %d status %d at %lld ns after %llu instructions: %s\n",
                     m.profile.name, (int)how, m.exit_status, (long long)m.now,
                     (unsigned long long)m.instructions, m.fault_text.c_str());
        for (auto &c : m.unserved_calls)
            std::fprintf(stderr, "  not served: %s\n", c.c_str());
        for (const auto &e : fs::directory_iterator(j.drive_c, ec))
            std::fprintf(stderr, "  C:\\%s, %llu bytes\n", e.path().filename().c_str(),
                         (unsigned long long)fs::file_size(e.path(), ec));
    }
    switch (how) {
    case Outcome::exited: break;
    case Outcome::fault:
        if (m.fault_text.empty()) fail("a fault with no reason");
        break;
    case Outcome::timeout:
        if (m.now < limit) fail("timed out at %lld ns, before the limit", (long long)m.now);
        break;
    default: fail("ended as %d (%s)", (int)how, m.fault_text.c_str());
    }
    if (m.now > limit + overshoot)
        fail("ran to %lld ns, past the limit of %lld", (long long)m.now, (long long)limit);
    if (m.child.stage == emu::Machine::ChildRun::Stage::running) fail("a child outlived the run");
    // DOS closes what the program left open: the host's descriptors do not pile up.
    if (open_now > fds) fail("%zu host descriptors open after the run, %zu before", open_now, fds);

    same(j.root, j.root_was);
    same(j.root + "/a", j.a_was);
    same(j.drive_d, j.d_was);
    return 0;
}
