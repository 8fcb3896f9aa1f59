// A stop of the PC while DOS runs a child (the test's stand-in for the
// interpreter): every frame between the stop and the run unwinds, so what
// they own is given back (this binary runs with LeakSanitizer on) and the
// child returns from its wait instead of being jumped over.
#include "tests/names.h"
#include "tests/scenario.h"

#include "host/terminal.h"

using namespace scenario;

namespace {

int destroyed = 0; // stand-ins' guards given back
bool returned = false;

struct Guard {
    std::string held = std::string(200, 'x'); // on the heap: a jump past it leaks
    ~Guard() { ++destroyed; }
};

struct StopCase {
    const char *name;
    bool at_prompt;   // waits inside DOS, else runs a program (DOS free)
    void (*during)(); // what happens once the child is running
    Outcome outcome;
    const char *why;
};
void PrintTo(const StopCase &c, std::ostream *os) {
    *os << c.name;
}

class StopInChild : public ::testing::TestWithParam<StopCase> {};

TEST_P(StopInChild, UnwindsTheChildAndEverythingBelowIt) {
    static const StopCase *c;
    c = &GetParam();
    fresh("port0=none");
    destroyed = 0;
    returned = false;
    const int64_t shell = ready + 100 * ms;
    pc.time_limit = shell + 400 * ms;
    pc.dos.child = [] {
        Guard guard;
        c->during();
        if (c->at_prompt)
            dos_prompt_wait(10'000 * ms);
        else
            pc.pass(10'000 * ms);
        returned = true;
        return 0;
    };
    keys_at(ready, {alt('l')}); // the capture's background work runs in the shell too
    keys_at(shell, {alt('d')});
    receive_at(shell + 100 * ms, 0, "in the shell");
    quit_at(shell + 200 * ms); // taken once the child is back
    EXPECT_EQ(run("300 5 0 9600 n 8 1"), c->outcome) << pc.fault_text;
    EXPECT_EQ(pc.fault_text, c->why);
    EXPECT_EQ(destroyed, 1) << "the stand-in's frame was jumped over";
    EXPECT_TRUE(returned) << "the wait did not return on the stop";
    EXPECT_LT(pc.now, pc.time_limit + 50 * ms) << "the stop was not acted on at once";
    Terminal::stop_requested = 0;
    unlink((pc.dos.cwd + "/LOGFILE.TXT").c_str());
}

void nothing() {}
// The board's vector taken away: its next interrupt goes where no code is.
void vector_lost() {
    pc.ivt[0x0D] = 0x12340000;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StopInChild,
    ::testing::Values(StopCase{"clock runs out running a program", false, nothing, Outcome::timeout,
                               "the virtual clock ran out"},
                      StopCase{"clock runs out at the prompt", true, nothing, Outcome::timeout,
                               "the virtual clock ran out"},
                      StopCase{"fault in an interrupt at the prompt", true, vector_lost,
                               Outcome::fault, "interrupt 0D through 1234:0000, where no code is"},
                      StopCase{"fault in an interrupt running a program", false, vector_lost,
                               Outcome::fault, "interrupt 0D through 1234:0000, where no code is"}),
    names::by([](const StopCase &c) { return names::camel(c.name); }));

// A stop request while the child runs ends the program through its own
// closing once the child is back: the child is not cut short by it.
TEST(StopInChild, AStopRequestWaitsForTheChild) {
    fresh("port0=none");
    destroyed = 0;
    pc.dos.child = [] {
        Guard guard;
        Terminal::stop_requested = 1;
        pc.pass(300 * ms);
        return 0;
    };
    keys_at(ready, {alt('d')});
    Outcome how = run("300 5 0 9600 n 8 1");
    Terminal::stop_requested = 0;
    EXPECT_EQ(how, Outcome::exited) << pc.fault_text;
    EXPECT_EQ(destroyed, 1);
    EXPECT_GE(pc.now, ready + 300 * ms);
}

} // namespace
