// The two ways the program runs on the emulated PC, behind one face for the
// scenarios both must pass: the native build (the program compiled for the
// host, its platform calls served by the devices) and TOLVARN.COM itself on
// the emulated 386. Headless, on the virtual clock, every port access traced.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "cpu386/pc386.h"
#include "tests/scenario.h"

namespace builds {

using namespace emu;

class Build {
  public:
    virtual ~Build() = default;
    virtual const char *name() const = 0;
    // A machine just booted, with these board switches and cabling.
    virtual void fresh(const std::string &board) = 0;
    virtual void at(int64_t when, std::function<void()> action) = 0;
    virtual std::deque<uint16_t> &typeahead() = 0;
    virtual Board &board() = 0;
    virtual const BoardConfig &config() = 0;
    virtual const Pic &pic() = 0;
    virtual const Video &video() = 0;
    virtual const std::vector<PortAccess> &trace() = 0;
    virtual const std::vector<SpeakerEvent> &speaker() = 0;
    virtual uint32_t vector(int n) = 0;
    virtual int64_t now() = 0;
    // The command interpreter runs `ns` of emulated time, then returns
    // `code`: running a program (DOS free), or at its prompt (inside DOS,
    // which calls INT 28h as it polls the keyboard).
    virtual void child(int64_t ns, int code, bool at_prompt = false) = 0;
    // Memory left after the program and its log's block is too little for a child.
    virtual void short_of_memory() = 0;
    // The disk takes no write before `until`: the program waits in DOS, its
    // interrupts served.
    virtual void stall_disk(int64_t until) = 0;
    virtual Outcome run(const std::string &args) = 0;
    virtual int status() = 0;
    virtual std::string fault() = 0;
    std::string cwd() const { return scenario::scratch_dir(); }

    void keys_at(int64_t when, std::vector<uint16_t> keys) {
        at(when, [this, keys] {
            for (uint16_t k : keys)
                typeahead().push_back(k);
        });
    }
    void type_at(int64_t when, const std::string &text) {
        std::vector<uint16_t> keys;
        for (char c : text)
            keys.push_back((uint8_t)c);
        keys_at(when, keys);
    }
    void receive_at(int64_t when, int port, const std::string &bytes) {
        at(when, [this, port, bytes] {
            board().feed(port, std::vector<uint8_t>(bytes.begin(), bytes.end()));
        });
    }
    void snapshot_at(int64_t when, Video &into) {
        at(when, [this, &into] { into = video(); });
    }
};

class Native : public Build {
  public:
    const char *name() const override { return "native"; }
    void fresh(const std::string &b) override { scenario::fresh(b); }
    void at(int64_t when, std::function<void()> action) override { pc.at(when, std::move(action)); }
    std::deque<uint16_t> &typeahead() override { return pc.typeahead; }
    Board &board() override { return pc.board; }
    const BoardConfig &config() override { return pc.board_config; }
    const Pic &pic() override { return pc.pic; }
    const Video &video() override { return pc.video; }
    const std::vector<PortAccess> &trace() override { return pc.trace; }
    const std::vector<SpeakerEvent> &speaker() override { return pc.speaker; }
    uint32_t vector(int n) override { return pc.vector(n); }
    int64_t now() override { return pc.now; }
    void child(int64_t ns, int code, bool at_prompt) override {
        headless::stand_in(pc, ns, code, at_prompt);
    }
    // A PC with 132 KiB: the program's 64 KiB and the log's 64 KiB.
    void short_of_memory() override { pc.dos.memory_top = 0x2101; }
    void stall_disk(int64_t until) override { pc.dos.disk_stalled_until = until; }
    Outcome run(const std::string &args) override { return scenario::run(args); }
    int status() override { return pc.exit_status; }
    std::string fault() override { return pc.fault_text; }
};

class Com386 : public Build {
  public:
    cpu386::Pc386 m;
    const char *name() const override { return "TOLVARN.COM"; }
    static const std::vector<uint8_t> &image() {
        static std::vector<uint8_t> bytes = [] {
            std::ifstream f(TOLVARN_COM, std::ios::binary);
            return std::vector<uint8_t>((std::istreambuf_iterator<char>(f)),
                                        std::istreambuf_iterator<char>());
        }();
        return bytes;
    }
    void fresh(const std::string &b) override {
        m.virtual_time = true;
        m.trace_ports = true;
        m.terminal = nullptr;
        m.time_limit = 120'000 * scenario::ms;
        m.dos = Dos{};
        m.dos.cwd = cwd();
        m.dos.interpreter = Interpreter::none;
        m.board_config = BoardConfig{};
        EXPECT_EQ(parse_board(b, m.board_config), "");
        m.boot();
    }
    void at(int64_t when, std::function<void()> action) override { m.at(when, std::move(action)); }
    std::deque<uint16_t> &typeahead() override { return m.typeahead; }
    Board &board() override { return m.board; }
    const BoardConfig &config() override { return m.board_config; }
    const Pic &pic() override { return m.pic; }
    const Video &video() override {
        m.sync_screen();
        return m.video;
    }
    const std::vector<PortAccess> &trace() override { return m.trace; }
    const std::vector<SpeakerEvent> &speaker() override { return m.speaker; }
    uint32_t vector(int n) override { return m.vector(n); }
    int64_t now() override { return m.time(); }
    void child(int64_t ns, int code, bool at_prompt) override {
        headless::stand_in(m, ns, code, at_prompt);
    }
    // A PC with 132 KiB: the program's 64 KiB at most and the log's 64 KiB.
    void short_of_memory() override { m.dos.memory_top = 0x2101; }
    void stall_disk(int64_t until) override { m.dos.disk_stalled_until = until; }
    Outcome run(const std::string &args) override {
        EXPECT_FALSE(image().empty()) << TOLVARN_COM;
        Outcome how = m.run(image(), scenario::words(args));
        EXPECT_EQ(m.unserved_calls, std::vector<std::string>{}) << "the PC does not serve these";
        return how;
    }
    int status() override { return m.exit_status; }
    std::string fault() override { return m.fault_text; }
};

} // namespace builds
