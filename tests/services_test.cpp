// The receive log and the DOS shell.
#include "tests/names.h"
#include "tests/scenario.h"

#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/linux/bridge.h"

using namespace scenario;

namespace {

const char *const example = "300 5 0 9600 n 8 1";

std::string log_path() {
    return pc.dos.cwd + "/LOGFILE.TXT";
}

void remove_log() {
    chmod(log_path().c_str(), 0644);
    unlink(log_path().c_str());
    rmdir(log_path().c_str());
}

struct LogCase {
    const char *name;
    std::string before, during, after; // received before Alt-L, between the two, after the second
    std::string typed;                 // typed during the capture
};
void PrintTo(const LogCase &c, std::ostream *os) {
    *os << c.name;
}

class Log : public ::testing::TestWithParam<LogCase> {};

TEST_P(Log, RecordsWhatArrivedBetweenTheTwoAltL) {
    const LogCase &c = GetParam();
    fresh("port0=none");
    remove_log();
    receive_at(ready, 0, c.before);
    keys_at(ready + 100 * ms, {alt('l')});
    receive_at(ready + 110 * ms, 0, c.during);
    type_at(ready + 120 * ms, c.typed);
    keys_at(ready + 400 * ms, {alt('l')});
    receive_at(ready + 410 * ms, 0, c.after);
    quit_at(ready + 600 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(slurp(log_path()), records(c.during)) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Table, Log,
    ::testing::Values(LogCase{"line ends", "x", "AB\r\n", "y", ""},
                      LogCase{"0 and 1A as they are", "", std::string("\0\x1a\xff", 3), "", ""},
                      LogCase{"typed characters never appear", "", "rx", "", "typed"},
                      LogCase{"nothing with the capture off", "before", "", "after", ""}),
    names::by([](const LogCase &c) { return names::camel(c.name); }));

// Below 8 bits the chip reads the parity bit and 1s above the character;
// the upper pane and the log show the character itself, whether it came
// round the loopback plug (typed) or from a peer on the line. At 5 bits a
// typed E1 or F3 goes out as five bits, not as the two or one its top bits
// would ask the chip for.
TEST(Log, EverySizeAndParityShowsAndLogsTheCharacters) {
    // At 5 bits 01-0F, 01 and 13: none the console acts on.
    const std::string text = "ABCDEFKLNO\xE1\xF3";
    for (const char *framing :
         {"e 7 1", "n 7 1", "o 7 2", "n 6 1", "e 6 1", "n 5 1", "o 5 1", "e 8 1"}) {
        for (bool typed : {true, false}) {
            SCOPED_TRACE(testing::Message() << framing << (typed ? " looped back" : " a peer's"));
            const int bits = framing[2] - '0';
            // Looped back, Alt-L's own 0 byte comes first.
            std::string want(typed ? 1 : 0, '\0');
            for (char c : text)
                want += char(uint8_t(c) & (0xFF >> (8 - bits)));
            fresh(typed ? "" : "port0=none");
            remove_log();
            keys_at(ready, {alt('l')});
            if (typed)
                type_at(ready + 10 * ms, text);
            else
                receive_at(ready + 10 * ms, 0, text);
            keys_at(ready + 300 * ms, {alt('l')});
            quit_at(ready + 400 * ms);
            snapshot_at(ready + 350 * ms);
            ASSERT_EQ(run(std::string("300 5 0 9600 ") + framing), Outcome::exited);
            EXPECT_EQ(row(2, 2, 1 + (int)want.size(), snap), want);
            EXPECT_EQ(slurp(log_path()), records(want));
        }
    }
}

TEST(Log, ExactBytesOfTheDocumentedExample) {
    fresh("port0=none");
    remove_log();
    keys_at(ready, {alt('l')});
    receive_at(ready + 10 * ms, 0, "AB\r\n");
    keys_at(ready + 100 * ms, {alt('l')});
    quit_at(ready + 200 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(slurp(log_path()), std::string("\x41\x42\x0D\x0D\x0A\x0D\x0A"));
}

// The file is made as the user's other files are: its mode is what the
// umask leaves of read and write for everyone.
TEST(Log, ANewFileTakesTheUmask) {
    fresh("port0=none");
    remove_log();
    mode_t before = umask(027);
    keys_at(ready, {alt('l')});
    keys_at(ready + 100 * ms, {alt('l')});
    quit_at(ready + 200 * ms);
    Outcome outcome = run(example);
    umask(before);
    ASSERT_EQ(outcome, Outcome::exited);
    struct stat st;
    ASSERT_EQ(stat(log_path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST(Log, EachSwitchOnStartsAnEmptyFile) {
    fresh("port0=none");
    remove_log();
    keys_at(ready, {alt('l')});
    receive_at(ready + 10 * ms, 0, "first");
    keys_at(ready + 100 * ms, {alt('l')});
    keys_at(ready + 200 * ms, {alt('l')});
    receive_at(ready + 210 * ms, 0, "second");
    keys_at(ready + 300 * ms, {alt('l')});
    quit_at(ready + 400 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(slurp(log_path()), "second");
}

TEST(Log, LabelOnlyAfterTheFirstAltL) {
    fresh("port0=none");
    remove_log();
    Video before, on, off;
    pc.at(ready, [&] { before = pc.video; });
    keys_at(ready + 10 * ms, {alt('l')});
    pc.at(ready + 20 * ms, [&] { on = pc.video; });
    keys_at(ready + 30 * ms, {alt('l')});
    pc.at(ready + 40 * ms, [&] { off = pc.video; });
    quit_at(ready + 50 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(row(23, 69, 71, before), "\xC4\xC4\xC4");
    EXPECT_EQ(row(23, 69, 71, on), "ON ");
    EXPECT_EQ(attr(69, 23, on), cyan) << "in the frame's colour: standard output keeps it";
    EXPECT_EQ(row(23, 69, 71, off), "OFF");
    EXPECT_EQ(row(23, 72, 80, off), "\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xC4\xD9");
}

TEST(Log, CaptureStillOnAtAltXReachesTheFileWhole) {
    fresh("port0=none");
    remove_log();
    keys_at(ready, {alt('l')});
    std::string lots;
    for (int i = 0; i < 3000; ++i)
        lots += (char)('a' + i % 26);
    receive_at(ready + 10 * ms, 0, lots);
    quit_at(ready + 10 * ms + 3000 * 1042 * us + 5 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(slurp(log_path()), lots);
}

// A capture with characters arriving in every state of the main path: in the
// keyboard loop, inside DOS (standard output writing the label, the shell),
// at each Alt-L and at Alt-X. Every character is in the file once, in order.
TEST(Log, NothingLostOrDoubledWhateverTheMainPathIsDoing) {
    fresh();
    remove_log();
    headless::stand_in(pc, 2000 * ms); // a while in the shell
    std::string lots;
    for (int i = 0; i < 4000; ++i)
        lots += (char)(' ' + i % 90);
    pc.board_config.cable[0] = Cable::none;
    pc.boot();
    keys_at(ready, {alt('l')});
    receive_at(ready, 0, lots); // 4000 characters over 4.2 s
    type_at(ready + 50 * ms, "typing while receiving");
    keys_at(ready + 500 * ms, {alt('d')});
    keys_at(ready + 3000 * ms, {alt('t')});
    keys_at(ready + 4100 * ms, {alt('x')});
    ASSERT_EQ(run(example), Outcome::exited) << pc.fault_text;
    std::string got = slurp(log_path());
    std::string arrived = lots.substr(0, got.size());
    EXPECT_EQ(got, arrived);
    EXPECT_GT(got.size(), 3800u);
}

// A long stay in the shell at the top rate: the log's queue holds half a
// second of it, so DOS must write it out meanwhile, whether the interpreter
// waits at its prompt (inside DOS, calling INT 28h) or runs a program (DOS
// free at the timer ticks). Every character sent is in the file.
struct StayCase {
    const char *name;
    bool at_prompt;
};
void PrintTo(const StayCase &c, std::ostream *os) {
    *os << c.name;
}

class ShellStay : public ::testing::TestWithParam<StayCase> {};

TEST_P(ShellStay, SixtySecondsAt1228800LoseNothingFromTheCapture) {
    fresh("port0=none");
    remove_log();
    pc.time_limit = 200'000 * ms;
    // A port access as the native build pays it, not an ISA bus cycle: at a
    // microsecond each the handler's ten accesses outlast a character at
    // this rate, and the line would overrun whatever the log did.
    pc.io_cost = 250;
    headless::stand_in(pc, 60'000 * ms, 0, GetParam().at_prompt);
    // 8N1 at 1228800 bit/s: 122880 characters a second, every byte value.
    const int64_t seconds = 60, per_second = 122880;
    std::string sent;
    sent.reserve((size_t)(seconds * per_second));
    uint32_t x = 1;
    for (int64_t i = 0; i < seconds * per_second; ++i) {
        x = x * 1103515245 + 12345;
        sent += (char)(x >> 24);
    }
    keys_at(ready, {alt('l'), alt('d')});
    receive_at(ready + 10 * ms, 0, sent); // 60 s of the line, all of it in the shell
    keys_at(ready + 61'000 * ms, {alt('l')});
    quit_at(ready + 61'100 * ms);
    ASSERT_EQ(run("300 5 0 1228800 n 8 1"), Outcome::exited) << pc.fault_text;
    std::string got = slurp(log_path());
    EXPECT_EQ(got.size(), records(sent).size());
    EXPECT_TRUE(got == records(sent)) << "the capture differs from what was sent";
    remove_log();
}

INSTANTIATE_TEST_SUITE_P(Table, ShellStay,
                         ::testing::Values(StayCase{"at the prompt", true},
                                           StayCase{"running a program", false}),
                         names::by([](const StayCase &c) { return names::camel(c.name); }));

// The disk fills while the shell runs: DOS's calls write up to the full
// disk and no more, and say nothing, since the screen is the shell's; the
// warning comes when the program is back, over its own screen.
TEST(Log, AFullDiskInTheShellIsToldOnReturn) {
    fresh("port0=none");
    remove_log();
    pc.dos.disk_free = 1000;
    int64_t back = -1;
    Video during; // while the warning's tone sounds
    headless::stand_in(pc, 2000 * ms, 0, true);
    pc.dos.child_end = [&] {
        back = pc.now;
        pc.at(back + 200 * ms, [&] { during = pc.video; });
    };
    std::string data;
    // 1.6 s of 9600 bit/s, all of it in the shell
    while (records(data).size() < 1500)
        data += (char)('a' + data.size() % 26);
    keys_at(ready, {alt('l'), alt('d')});
    receive_at(ready + 10 * ms, 0, data);
    quit_at(ready + 3000 * ms);
    ASSERT_EQ(run(example), Outcome::exited) << pc.fault_text;
    ASSERT_GT(back, ready);
    EXPECT_EQ(slurp(log_path()), records(data).substr(0, 1000));
    int64_t tone_on = -1;
    for (auto &e : pc.speaker)
        if (e.hz == 800 && tone_on < 0) tone_on = e.when;
    ASSERT_GE(tone_on, back) << "no warning while the shell has the screen";
    EXPECT_LT(tone_on, back + 100 * ms) << "the warning as soon as the program is back";
    EXPECT_EQ(row(8, 30, 62, during), "Can't write the file: LOGFILE.TXT");
    EXPECT_EQ(row(23, 69, 71, during), "OFF");
    remove_log();
}

// Switching on and off while characters pour in: each capture holds a
// contiguous run of what arrived, nothing twice.
TEST(Log, SwitchingDuringAFlood) {
    fresh("port0=none");
    remove_log();
    std::string lots;
    for (int i = 0; i < 1000; ++i)
        lots += (char)('A' + i % 26);
    receive_at(ready, 0, lots);
    keys_at(ready + 100 * ms, {alt('l')});
    keys_at(ready + 300 * ms, {alt('l')});
    quit_at(ready + 1200 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    std::string got = slurp(log_path());
    ASSERT_GT(got.size(), 150u);
    EXPECT_NE(lots.find(got), std::string::npos) << "a contiguous part of the stream";
}

struct FailCase {
    const char *name;
    std::function<void()> make;
};
void PrintTo(const FailCase &c, std::ostream *os) {
    *os << c.name;
}

class LogFails : public ::testing::TestWithParam<FailCase> {};

TEST_P(LogFails, WarnsRestoresAndTriesAgain) {
    fresh("port0=none");
    remove_log();
    GetParam().make();
    receive_at(ready, 0, std::string(40, 'r') + "\r" + std::string(78 * 5, 'q')); // covers row 8
    Video before, during;
    int hz_during = 0;
    pc.at(ready + 500 * ms, [&] { before = pc.video; });
    keys_at(ready + 510 * ms, {alt('l')});
    pc.at(ready + 700 * ms, [&] {
        during = pc.video;
        hz_during = pc.speaker.empty() ? 0 : pc.speaker.back().hz;
    });
    Video after;
    pc.at(ready + 1000 * ms, [&] { after = pc.video; });
    // The next Alt-L tries again, and now it can.
    pc.at(ready + 1100 * ms, [] { remove_log(); });
    keys_at(ready + 1200 * ms, {alt('l')});
    receive_at(ready + 1300 * ms, 0, "ok");
    keys_at(ready + 1400 * ms, {alt('l')});
    quit_at(ready + 1500 * ms);
    ASSERT_EQ(run(example), Outcome::exited);

    EXPECT_EQ(row(8, 30, 61, during), "Can't open the file: LOGFILE.TXT") << GetParam().name;
    EXPECT_EQ(hz_during, 800);
    // 400 ms of tone, then silence.
    ASSERT_GE(pc.speaker.size(), 2u);
    int64_t on = 0, off = 0;
    for (size_t i = 0; i + 1 < pc.speaker.size(); ++i)
        if (pc.speaker[i].hz == 800 && pc.speaker[i].when > ready + 500 * ms && !on) {
            on = pc.speaker[i].when;
            off = pc.speaker[i + 1].when;
        }
    EXPECT_NEAR((double)(off - on) / ms, 400.0, 1.0);
    // All as it was but the Alt-L key's own 0 byte, echoed since.
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x) {
            if (y == 17 && x == 2) continue;
            ASSERT_EQ(cell(x, y, after), cell(x, y, before)) << "restored at " << x << "," << y;
        }
    EXPECT_NE(row(23, 69, 71, after), "ON ");
    EXPECT_EQ(slurp(log_path()), "ok");
}

INSTANTIATE_TEST_SUITE_P(
    Table, LogFails,
    ::testing::Values(FailCase{"read-only file",
                               [] {
                                   std::ofstream(log_path()) << "old";
                                   chmod(log_path().c_str(), 0444);
                               }},
                      FailCase{"a directory of that name", [] { mkdir(log_path().c_str(), 0755); }},
                      // Neither blocks nor is written: not a regular file.
                      FailCase{"a FIFO with no reader", [] { mkfifo(log_path().c_str(), 0644); }},
                      FailCase{"a link to a device",
                               [] { symlink("/dev/full", log_path().c_str()); }}),
    names::by([](const FailCase &c) { return names::camel(c.name); }));

// The disk fills mid-capture: the capture stops by itself with the write
// warning, the file keeps what reached it (the records of what came first,
// cut where the disk ended), and the program runs on; once there is room a
// new capture works.
TEST(Log, AFullDiskStopsTheCaptureAndKeepsWhatWasWritten) {
    fresh("port0=none");
    remove_log();
    // The runtime writes 512 bytes at a time: its second write falls short,
    // at the last character, so that nothing drawn later covers the warning.
    pc.dos.disk_free = 1000;
    std::string data;
    for (int i = 0; i < 10; ++i)
        data += std::string(46, (char)('a' + i)) + "\r";
    while (records(data).size() < 1024)
        data += (char)('k' + data.size() % 16);
    keys_at(ready, {alt('l')});
    receive_at(ready + 10 * ms, 0, data);
    // The screen while the tone sounds, and just after it.
    Video during, after;
    int64_t tone_on = -1;
    std::function<void()> *look = repeating();
    *look = [&, look] {
        bool sounding = !pc.speaker.empty() && pc.speaker.back().hz == 800;
        if (sounding && tone_on < 0) {
            tone_on = pc.now;
            pc.at(pc.now + 200 * ms, [&] { during = pc.video; });
            pc.at(pc.now + 450 * ms, [&] { after = pc.video; });
        }
        if (tone_on < 0) pc.at(pc.now + 1 * ms, *look);
    };
    pc.at(ready + 20 * ms, *look);
    pc.at(ready + 2500 * ms, [] { pc.dos.disk_free = SIZE_MAX; });
    keys_at(ready + 2600 * ms, {alt('l')});
    receive_at(ready + 2610 * ms, 0, "again");
    keys_at(ready + 2700 * ms, {alt('l')});
    type_at(ready + 2800 * ms, "still here");
    Video end;
    pc.at(ready + 2900 * ms, [&] { end = pc.video; });
    quit_at(ready + 3000 * ms);
    std::string first;
    pc.at(ready + 2550 * ms, [&] { first = slurp(log_path()); });
    ASSERT_EQ(run(example), Outcome::exited);

    EXPECT_EQ(first, records(data).substr(0, 1000)) << "the records up to the full disk";
    ASSERT_GT(tone_on, ready + 500 * ms) << "the warning came when the disk filled";
    EXPECT_EQ(row(8, 30, 62, during), "Can't write the file: LOGFILE.TXT");
    EXPECT_EQ(row(23, 69, 71, during), "OFF") << "the capture stopped by itself";
    EXPECT_EQ(row(8, 30, 62, after).find("Can't"), std::string::npos) << "the area put back";
    int64_t off = -1;
    for (auto &e : pc.speaker)
        if (e.when > tone_on && e.hz == 0 && off < 0) off = e.when;
    EXPECT_NEAR((double)(off - tone_on) / ms, 400.0, 1.0);
    EXPECT_EQ(slurp(log_path()), "again") << "a new capture once there is room";
    EXPECT_EQ(row(17, 5, 14, end), "still here") << "after the three Alt-L's 0 bytes";
    EXPECT_EQ(row(23, 69, 71, end), "OFF");
}

// ---- DOS is not reentrant

bool dos_from_interrupt = false;
void calls_dos() {
    emu::io_in(0x303);
    if (dos_from_interrupt) emu::dos_write(1, "x", 1);
    emu::io_out(0x20, 0x20);
}

int busy_program() {
    program_channel(0x302);
    emu::vec_set(0x0D, emu::vec_entry(calls_dos));
    emu::io_out(0x21, emu::io_in(0x21) & 0xDF);
    pc.board.feed(0, {'a', 'b', 'c'});
    for (int i = 0; i < 10000; ++i) {
        Regs r;
        r.ax = 0x0B00; // the keyboard's status through DOS: it waits a little, inside DOS
        pc.call(0x21, r);
    }
    return 0;
}

TEST(Dos, AnInterruptHandlerEnteringBusyDosIsCaught) {
    for (bool enters : {false, true}) {
        fresh("port0=none");
        dos_from_interrupt = enters;
        Outcome how = pc.run({}, busy_program);
        if (enters) {
            EXPECT_EQ(how, Outcome::fault);
            EXPECT_EQ(pc.fault_text, "DOS entered from an interrupt while DOS was busy");
        } else {
            EXPECT_EQ(how, Outcome::exited) << pc.fault_text;
        }
    }
}

// ---- the shell

TEST(Shell, ExitBringsBackTheScreenCellForCell) {
    fresh("port0=none");
    int ran = 0;
    headless::stand_in(pc, 100 * ms);
    pc.dos.child_start = [&] {
        ++ran;
        // A clean grey-on-black screen for the interpreter.
        EXPECT_EQ(text(), "");
        EXPECT_EQ(attr(40, 12), grey);
        EXPECT_EQ(cursor(), std::make_pair(1, 1));
    };
    type_at(ready, "abc");
    keys_at(ready + 10 * ms, {alt('t'), alt('l')});
    Video before, after;
    pc.at(ready + 50 * ms, [&] { before = pc.video; });
    keys_at(ready + 60 * ms, {alt('d')});
    pc.at(ready + 300 * ms, [&] { after = pc.video; });
    quit_at(ready + 310 * ms);
    remove_log();
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(ran, 1);
    // The Alt-D key's own 0 byte has been echoed since; everything else is as it was.
    for (int y = 1; y <= 25; ++y)
        for (int x = 1; x <= 80; ++x)
            if (!(y == 17 && x == 7)) {
                ASSERT_EQ(cell(x, y, after), cell(x, y, before)) << x << "," << y;
            }
    EXPECT_EQ(cell(7, 17, after), 0x0700) << "echoed grey on black: the shell left 7 on 0";
}

TEST(Shell, ReceivedMeanwhileIsDrawnLoggedAndThePaneMovesOn) {
    fresh("port0=none");
    remove_log();
    Video in_shell;
    headless::stand_in(pc, 200 * ms);
    pc.dos.child_end = [&] { in_shell = pc.video; };
    keys_at(ready, {alt('l'), alt('d')});
    receive_at(ready + 10 * ms, 0, "during");
    receive_at(ready + 400 * ms, 0, "+after");
    keys_at(ready + 500 * ms, {alt('l')});
    Video end;
    pc.at(ready + 510 * ms, [&] { end = pc.video; });
    quit_at(ready + 520 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(row(2, 2, 7, in_shell), "during") << "drawn on top of the shell's screen";
    EXPECT_EQ(attr(2, 2, in_shell), light_red);
    EXPECT_EQ(row(2, 2, 13, end), "      +after") << "covered by the restore; the cursor moved on";
    EXPECT_EQ(slurp(log_path()), "during+after");
}

TEST(Shell, LackOfMemoryLinesThenOneKey) {
    fresh("port0=none");
    pc.dos.memory_top = 0x2101; // the log's block leaves too little for a child
    headless::stand_in(pc, 0);
    keys_at(ready, {alt('d')});
    keys_at(ready + 50 * ms, {extended(scan::f1)});
    Video prompt, back;
    pc.at(ready + 5 * ms, [&] { prompt = pc.video; });
    pc.at(ready + 100 * ms, [&] { back = pc.video; });
    quit_at(ready + 110 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(text(prompt).substr(0, text(prompt).find("Press") + 13),
              "Not enogh Memory to load COMMAND.COM !\n\nPress any key");
    EXPECT_EQ(ch(2, 1, back), 0xC4) << "the frame is back";
    pc.board.advance(pc.now + 50 * ms);
    // F1's first byte answered the prompt; its second is read by the loop as
    // an ordinary key and sent after the Alt-D key's 0.
    EXPECT_EQ(sent(0).substr(0, 2), std::string("\0\x3b", 2));
}

TEST(Shell, NotFoundShowsNothing) {
    fresh("port0=none");
    pc.dos.interpreter = Interpreter::none;
    keys_at(ready, {alt('d')});
    Video back;
    pc.at(ready + 50 * ms, [&] { back = pc.video; });
    quit_at(ready + 60 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(row(1, 1, 1, back), "\xDA");
    EXPECT_EQ(text(back).find("Memory"), std::string::npos);
}

TEST(Shell, AnInterpreterThatRanAndFailedIsNoLackOfMemory) {
    fresh("port0=none");
    headless::stand_in(pc, 0, 1);
    keys_at(ready, {alt('d')});
    Video back;
    pc.at(ready + 50 * ms, [&] { back = pc.video; });
    quit_at(ready + 60 * ms);
    ASSERT_EQ(run(example), Outcome::exited);
    EXPECT_EQ(text(back).find("Memory"), std::string::npos);
}

// The search: the current directory first, then PATH from left to right;
// in each, the bare name, then .COM, then .EXE.
TEST(Shell, SearchOrder) {
    std::string base = scratch_dir() + "/search";
    mkdir(base.c_str(), 0755);
    std::string cwd = base + "/cwd", a = base + "/a", b = base + "/b";
    for (auto &d : {cwd, a, b})
        mkdir(d.c_str(), 0755);
    std::string marker = base + "/ran";
    auto put = [&](const std::string &path) {
        std::ofstream(path) << "#!/bin/sh\necho " << path << " > " << marker << "\n";
        chmod(path.c_str(), 0755);
    };
    auto which = [&] {
        unlink(marker.c_str());
        fresh("port0=none");
        pc.dos.cwd = cwd;
        pc.dos.path = a + ";" + b;
        keys_at(ready, {alt('d')});
        quit_at(ready + 1000 * ms);
        EXPECT_EQ(run(example), Outcome::exited);
        std::string s = slurp(marker);
        return s.empty() ? s : s.substr(0, s.size() - 1);
    };
    put(b + "/command");
    EXPECT_EQ(which(), b + "/command");
    put(a + "/command.EXE");
    EXPECT_EQ(which(), a + "/command.EXE") << "PATH from left to right";
    put(a + "/command.COM");
    EXPECT_EQ(which(), a + "/command.COM") << ".COM before .EXE";
    put(a + "/command");
    EXPECT_EQ(which(), a + "/command") << "the bare name first";
    put(cwd + "/command.EXE");
    EXPECT_EQ(which(), cwd + "/command.EXE") << "the current directory before PATH";
}

} // namespace
