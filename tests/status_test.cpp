// The status line's account of the channel: the rate the generator really
// makes, the framing and the pins, read from the chip as the program left it.
#include <fcntl.h>
#include <unistd.h>

#include "devices/status.h"
#include "host/lines/lines.h"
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

// A row of a given width takes the line's whole path: the labels shorten
// and the least useful fields go first; only a row too narrow for the path
// itself cuts it. Counts show once the line has done something wrong.
TEST(Status, FitsItsRowAndKeepsTheWholePath) {
    const std::string path = scratch_dir() + "/the-ttyS0-of-this-test"; // 47 characters
    const std::string P = "pty:" + path;
    struct Case {
        int width;
        std::string quiet, faulty; // before the faults, with its peer there; after, without it
    };
    const std::string pins_on = "RTS off DTR off CTS on DCD on", pins_off = "RTS- DTR- CTS- DCD-";
    const Case cases[] = {
        {0, "port 0 " + P + " peer open | 117029 bit/s 8E1 | " + pins_on + " | log on",
         "port 0 " + P +
             " no peer | 117029 bit/s 8E1 | RTS off DTR off CTS off DCD off | overrun 2 parity 1 "
             "framing 3 | log on"},
        {140, "port 0 " + P + " peer open | 117029 bit/s 8E1 | " + pins_on + " | log on",
         "port 0 " + P + " no peer | 117029 8E1 | " + pins_off + " | ovr 2 par 1 frm 3 | log on"},
        {100, "port 0 " + P + " peer|117029 8E1|log on",
         P + " no peer|117029 8E1|ovr 2 par 1 frm 3|log on"},
        {90, "port 0 " + P + " peer|117029 8E1|log on",
         P + " no peer|117029 8E1|ovr 2 par 1 frm 3"},
        {80, P + " peer|117029 8E1|log on",
         "pty:..." + path.substr(11) + " no peer|117029 8E1|ovr 2 par 1 frm 3"},
        {60, "pty:..." + path.substr(10) + " peer|117029 8E1",
         "pty:..." + path.substr(31) + " no peer|117029 8E1|ovr 2 par 1 frm 3"},
    };
    fresh("port0=pty:" + path);
    ASSERT_EQ(open_lines(pc.board, pc.board_config), "");
    const int peer = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(peer, 0);
    std::vector<std::string> quiet, faulty;
    auto take = [&cases](std::vector<std::string> &into) {
        for (const Case &c : cases)
            into.push_back(line_status(pc.board, active_port(pc.board), true, c.width));
    };
    keys_at(ready, {alt('l')});
    pc.at(ready + 10 * ms, [&] {
        take(quiet);
        close(peer);
        // Five at once into the three-deep FIFO, one of them with a bad parity bit.
        for (uint8_t errors : {0, 0, 0, int(rx_parity), 0})
            pc.board.arrive(0, 'o', errors);
    });
    receive_at(ready + 20 * ms, 0, "fff", rx_framing);
    pc.at(ready + 100 * ms, [&] { take(faulty); });
    keys_at(ready + 110 * ms, {alt('l'), alt('x')});
    ASSERT_EQ(run("300 5 0 115200 e 8 1"), Outcome::exited);
    ASSERT_EQ(quiet.size(), std::size(cases));
    ASSERT_EQ(faulty.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case &c = cases[i];
        EXPECT_EQ(quiet[i], c.quiet) << "width " << c.width;
        EXPECT_EQ(faulty[i], c.faulty) << "width " << c.width;
        EXPECT_LE(faulty[i].size(), size_t(c.width ? c.width : 999));
    }
    pc.board.close_lines();
}

TEST(Status, NothingBeforeTheProgramEnablesAChannel) {
    fresh();
    EXPECT_EQ(active_port(pc.board), -1);
    EXPECT_EQ(line_status(pc.board, -1, false), "no channel in use");
    fresh("base=none");
    EXPECT_EQ(line_status(pc.board, -1, false), "no serial board");
}

} // namespace
