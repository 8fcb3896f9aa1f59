// The seven arguments: what is accepted, what is refused with which message
// and status, and how numbers are read.
#include "tests/names.h"
#include "tests/scenario.h"

using namespace scenario;

namespace {

using headless::usage_text;

struct Case {
    const char *args;
    const char *screen; // what the console shows when the program has ended
    int status;
};
void PrintTo(const Case &c, std::ostream *os) {
    *os << "\"" << c.args << "\"";
}

// Runs to the end; a run that gets past the arguments is stopped at once by
// a board that is not there, so what it printed is the summary.
class Arguments : public ::testing::TestWithParam<Case> {};

TEST_P(Arguments, MessageAndStatus) {
    const Case &c = GetParam();
    fresh("base=none");
    ASSERT_EQ(run(c.args), Outcome::exited);
    EXPECT_EQ(text(), c.screen) << "args: " << c.args;
    EXPECT_EQ(pc.exit_status, c.status) << "args: " << c.args;
}

// The summary of an accepted line, then the board check's message.
#define OK(summary, typed) "\nSCC" summary "\nSCC board not found at address " typed "!"

INSTANTIATE_TEST_SUITE_P(
    Table, Arguments,
    ::testing::Values(Case{"", usage_text, 0}, Case{"300 5 0 9600 n 8", usage_text, 0},
                      // extra arguments are ignored
                      Case{"300 5 0 9600 n 8 1 extra more", OK("0    9600    N   8   1", "300"), 1},
                      // <baseaddr>: hex, 0 to 3FF, 0x prefix, sign, trailing junk
                      Case{"3FF 5 0 9600 n 8 1", OK("0    9600    N   8   1", "3FF"), 1},
                      Case{"0 5 0 9600 n 8 1", OK("0    9600    N   8   1", "0"), 1},
                      Case{"0x2f8 5 0 9600 n 8 1", OK("0    9600    N   8   1", "2F8"), 1},
                      Case{"  +2e8zz 5 0 9600 n 8 1", OK("0    9600    N   8   1", "2E8"), 1},
                      Case{"400 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      Case{"-1 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      Case{"xyz 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      // <irq>: only the lines the board can use
                      Case{"300 7 0 9600 n 8 1", OK("0    9600    N   8   1", "300"), 1},
                      Case{"300 15 0 9600 n 8 1", OK("0    9600    N   8   1", "300"), 1},
                      Case{"300 8 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 13 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 14 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 4 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 irq 0 9600 n 8 1", "<irq> error", 1},
                      // <port>
                      Case{"300 5 3 9600 n 8 1", OK("3    9600    N   8   1", "300"), 1},
                      Case{"300 5 4 9600 n 8 1", "<port> error", 1},
                      Case{"300 5 -1 9600 n 8 1", "<port> error", 1},
                      // <baud>: the rate obtained, never below the one asked
                      Case{"300 5 0 38 n 8 1", OK("0    38    N   8   1", "300"), 1},
                      Case{"300 5 0 37 n 8 1", "\nSCC0    <baud> error", 1},
                      Case{"300 5 0 1228800 n 8 1", OK("0    1228800    N   8   1", "300"), 1},
                      Case{"300 5 0 1228801 n 8 1", "\nSCC0    <baud> error", 1},
                      Case{"300 5 0 1228799 n 8 1", OK("0    1228800    N   8   1", "300"), 1},
                      Case{"300 5 0 115200 n 8 1", OK("0    117028    N   8   1", "300"), 1},
                      Case{"300 5 0 57600 n 8 1", OK("0    58514    N   8   1", "300"), 1},
                      Case{"300 5 0 9600x n 8 1", OK("0    9600    N   8   1", "300"), 1},
                      Case{"300 5 0 -9600 n 8 1", "\nSCC0    <baud> error", 1},
                      // <par>: its first non-blank character; a wrong one ends with status 0
                      Case{"300 5 0 9600 none 8 1", OK("0    9600    N   8   1", "300"), 1},
                      Case{"300 5 0 9600 E 8 1", OK("0    9600    E   8   1", "300"), 1},
                      Case{"300 5 0 9600 odd 8 1", OK("0    9600    O   8   1", "300"), 1},
                      Case{"300 5 0 9600 x 8 1", "\nSCC0    9600    <par> error", 0},
                      // <bit> and <stop>: the pieces before a late rejection stay
                      Case{"300 5 0 9600 n 5 2", OK("0    9600    N   5   2", "300"), 1},
                      Case{"300 5 0 9600 n 9 1", "\nSCC0    9600    N   <bit> error", 1},
                      Case{"300 5 0 9600 n 4 1", "\nSCC0    9600    N   <bit> error", 1},
                      Case{"300 5 0 9600 n 8 3", "\nSCC0    9600    N   8   <stop> error", 1},
                      Case{"300 5 0 9600 n 8 0", "\nSCC0    9600    N   8   <stop> error", 1},
                      // A number past its type is that argument's error, never its low
                      // bits: each of these would wrap to an accepted value.
                      Case{"10300 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      Case{"0x100000300 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      Case{"-FD00 5 0 9600 n 8 1", "<baseaddr> error", 1},
                      Case{"300 65541 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 4294967301 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 -65531 0 9600 n 8 1", "<irq> error", 1},
                      Case{"300 5 65536 9600 n 8 1", "<port> error", 1},
                      Case{"300 5 0 4294976896 n 8 1", "\nSCC0    <baud> error", 1},
                      Case{"300 5 0 4294967334 n 8 1", "\nSCC0    <baud> error", 1},
                      Case{"300 5 0 -4294957696 n 8 1", "\nSCC0    <baud> error", 1},
                      Case{"300 5 0 9600 n 65544 1", "\nSCC0    9600    N   <bit> error", 1},
                      Case{"300 5 0 9600 n 8 65537", "\nSCC0    9600    N   8   <stop> error", 1},
                      // Up to the type's limits a number is read whole: many digits,
                      // a sign on zero.
                      Case{"000000000000300 5 -0 00000000000009600 n 8 1",
                           OK("0    9600    N   8   1", "300"), 1}),
    names::by([](const Case &c) { return names::underscored(c.args); }));

// The usage text goes out with its own line ends, byte for byte.
TEST(Usage, ExactBytesOnTheConsole) {
    fresh();
    ASSERT_EQ(run(""), Outcome::exited);
    EXPECT_EQ(row(5, 1, 60), "<baseaddr> = base address of SCC board  (dip-switch) in HEX ");
    EXPECT_EQ(cursor(), std::make_pair(1, 12));
    EXPECT_TRUE(pc.board.sent(0).empty());
    EXPECT_TRUE(board_trace().empty()) << "no hardware is touched before all seven are accepted";
}

// A rejected argument touches no hardware.
TEST(Usage, RejectionTouchesNothing) {
    fresh();
    ASSERT_EQ(run("300 5 0 9600 n 8 3"), Outcome::exited);
    EXPECT_TRUE(pc.trace.empty());
}

} // namespace
