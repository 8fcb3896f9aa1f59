// The status line's account of the channel: the rate the generator really
// makes, the framing and the pins, read from the chip as the program left it.
#include "devices/status.h"
#include "tests/names.h"
#include "tests/scenario.h"

using namespace scenario;

namespace {

struct StatusCase {
    const char *name;
    std::string board, args;
    int port;
    bool rts_switched;    // Alt-T typed once
    std::string expected; // while running
};
void PrintTo(const StatusCase &c, std::ostream *os) {
    *os << c.name;
}

class StatusLine : public testing::TestWithParam<StatusCase> {};

TEST_P(StatusLine, RegistersAsTheProgramSetThem) {
    const StatusCase &c = GetParam();
    fresh(c.board);
    std::string running, closed;
    if (c.rts_switched) keys_at(ready, {alt('t')});
    pc.at(ready + 10 * ms, [&] { running = line_status(pc.board, active_port(pc.board), false); });
    quit_at(ready + 20 * ms);
    ASSERT_EQ(run(c.args), Outcome::exited);
    EXPECT_EQ(running, c.expected);
    EXPECT_EQ(active_port(pc.board), c.port) << "the transmitter stays enabled";
    // The closing sequence leaves RTS and DTR off, whatever Alt-T did.
    closed = line_status(pc.board, c.port, true);
    EXPECT_NE(closed.find("RTS off DTR off"), std::string::npos) << closed;
    EXPECT_NE(closed.find("| log on"), std::string::npos) << closed;
}

INSTANTIATE_TEST_SUITE_P(
    Table, StatusLine,
    ::testing::Values(
        StatusCase{
            "loopback, RTS feeds CTS", "", "300 5 0 9600 n 8 1", 0, true,
            "port 0 loopback plug | 9600 bit/s 8N1 | RTS on DTR off CTS on DCD off | log off"},
        // 2457600 / (19 + 2): the chip's nearest to 115200
        StatusCase{
            "the true rate, not the asked", "", "300 5 1 115200 o 7 2", 1, false,
            "port 1 loopback plug | 117029 bit/s 7O2 | RTS off DTR off CTS off DCD off | log off"},
        StatusCase{"second chip, no cable", "port2=none", "300 5 2 38 e 5 1", 2, true,
                   "port 2 no cable | 38 bit/s 5E1 | RTS on DTR off CTS off DCD off | log off"}),
    names::by([](const StatusCase &c) { return names::camel(c.name); }));

TEST(Status, NothingBeforeTheProgramEnablesAChannel) {
    fresh();
    EXPECT_EQ(active_port(pc.board), -1);
    EXPECT_EQ(line_status(pc.board, -1, false), "no channel in use");
    fresh("base=none");
    EXPECT_EQ(line_status(pc.board, -1, false), "no serial board");
}

} // namespace
