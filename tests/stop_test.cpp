// A stop of the PC while DOS runs a child (the test's stand-in for the
// interpreter): EXEC's child is a state of DOS, not a frame, so the stop
// ends the run at once with nothing left behind (this binary runs with
// LeakSanitizer on) and the child given up.
#include "tests/names.h"
#include "tests/scenario.h"

#include "host/terminal.h"

using namespace scenario;

namespace {

int started = 0, returned = 0; // the stand-in's starts and returns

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
    started = returned = 0;
    const int64_t shell = ready + 100 * ms;
    pc.time_limit = shell + 400 * ms;
    headless::stand_in(pc, 10'000 * ms, 0, c->at_prompt);
    pc.dos.child_start = [] {
        ++started;
        c->during();
    };
    pc.dos.child_end = [] { ++returned; };
    keys_at(ready, {alt('l')}); // the capture's background work runs in the shell too
    keys_at(shell, {alt('d')});
    receive_at(shell + 100 * ms, 0, "in the shell");
    quit_at(shell + 200 * ms); // taken once the child is back
    EXPECT_EQ(run("300 5 0 9600 n 8 1"), c->outcome) << pc.fault_text;
    EXPECT_EQ(pc.fault_text, c->why);
    EXPECT_EQ(started, 1);
    EXPECT_EQ(returned, 0) << "the child ran on past the stop";
    EXPECT_EQ(pc.child.stage, Machine::ChildRun::Stage::idle) << "the child outlived the run";
    EXPECT_LT(pc.now, pc.time_limit + 50 * ms) << "the stop was not acted on at once";
    Terminal::stop_requested = 0;
    unlink((pc.dos.cwd + "/LOGFILE.TXT").c_str());
}

void nothing() {}
// The board's vector taken away: its next interrupt goes where no code is.
void vector_lost() {
    pc.set_vector(0x0D, 0x12340000);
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
    started = returned = 0;
    headless::stand_in(pc, 300 * ms);
    pc.dos.child_start = [] {
        ++started;
        Terminal::stop_requested = 1;
    };
    pc.dos.child_end = [] { ++returned; };
    keys_at(ready, {alt('d')});
    Outcome how = run("300 5 0 9600 n 8 1");
    Terminal::stop_requested = 0;
    EXPECT_EQ(how, Outcome::exited) << pc.fault_text;
    EXPECT_EQ(returned, 1) << "the child was cut short";
    EXPECT_GE(pc.now, ready + 300 * ms);
}

} // namespace
