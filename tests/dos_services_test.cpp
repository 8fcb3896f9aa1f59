// The PC's DOS as a program meets it: registers in, registers, memory and
// host files out, straight on an emu::Machine.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <set>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "pc/services.h"

using emu::Machine;
using emu::Regs;

namespace {

constexpr uint16_t psp = Machine::psp_segment;
// Offsets from here are shared out by hand: names go at buf, a rename's new name at +0x100, data
// to write at +0x200, data read at +0x400 and the search record at +0x800. A longer name, write or
// read would run into the next area.
constexpr uint16_t buf = 0x2000; // a scratch area in the program's segment

std::string slurp(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

// Every file and directory under `dir`, relative to it.
std::set<std::string> tree(const std::string &dir, const std::string &below = "") {
    std::set<std::string> out;
    // find does not follow symbolic links by default, so a link inside dir is listed but nothing
    // behind it is. Each line has the form ./name; the newline and the two leading characters are
    // cut off.
    std::string cmd = "cd '" + dir + "' && find . -mindepth 1";
    FILE *p = popen(cmd.c_str(), "r");
    char line[4096];
    while (p && fgets(line, sizeof line, p)) {
        std::string s(line);
        s.pop_back();
        out.insert(below + s.substr(2));
    }
    if (p) pclose(p);
    return out;
}

// Each test gets a fresh Machine and its own temporary folder. Tests build a Regs with ah or
// named, change the registers that matter and pass it to call. One that changes m.dos.path or
// m.dos.stdout_fd must boot again, because SetUp has already booted with the earlier settings.
class Dos : public ::testing::Test {
  protected:
    Machine m;
    std::string base, c; // C: is base/c; base holds what the guest must not reach

    void SetUp() override {
        // mkdtemp writes the unique suffix over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/tolvarn-dos-XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        base = name;
        c = base + "/c";
        mkdir(c.c_str(), 0755);
        m.virtual_time = true;
        m.dos.cwd = c;
        m.dos.interpreter = emu::Interpreter::none;
        boot();
    }
    void TearDown() override {
        m.close_files();
        // Write permission comes back first, because rm cannot remove entries from a directory
        // that lacks it.
        std::system(("chmod -R u+w '" + base + "'; rm -rf '" + base + "'").c_str());
    }
    // Starts the machine over and loads the program, keeping its entry registers in start. The
    // settings in m.dos have to be made before this call and have to survive power_on. A failed
    // ASSERT here leaves only this function, not the test that called it.
    void boot(const std::vector<std::string> &args = {}) {
        m.power_on();
        Regs r;
        ASSERT_TRUE(emu::dos_load(m, {}, args, r));
        start = r;
    }
    // A call, its turns taken until it is answered.
    Regs call(Regs r, emu::Again *again = nullptr) {
        // serve gets the same r on every turn, so whatever a waiting call has put in the registers
        // carries over to the next. The bound makes a call that never finishes end in a failed
        // check instead of a hang. Since r is a copy, a test can send the same Regs several times.
        emu::Again a;
        for (int i = 0; i < 100000; ++i) {
            a = emu::serve(m, 0x21, r);
            if (!a.wait) break;
        }
        if (again) *again = a;
        return r;
    }
    Regs ah(uint8_t f, uint8_t al = 0) {
        Regs r;
        r.ax = (uint16_t)(f << 8 | al);
        // Both segments point at the program's own, so tests give buffers as plain offsets and set
        // a segment only when it is the point of the test.
        r.ds = r.es = psp;
        return r;
    }
    // An ASCIIZ name at DS:DX (or at `off`).
    Regs named(uint8_t f, const std::string &name, uint8_t al = 0, uint16_t off = buf) {
        Regs r = ah(f, al);
        // The name goes into guest memory now, not when the call is made. A second named at the
        // same offset therefore replaces the name that an earlier, still unsent Regs points to.
        put(psp, off, name + '\0');
        r.dx = off;
        return r;
    }
    void put(uint16_t seg, uint16_t off, const std::string &s) {
        for (size_t i = 0; i < s.size(); ++i)
            m.memory()[Machine::linear(seg, (uint16_t)(off + i))] = (uint8_t)s[i];
    }
    std::string get(uint16_t seg, uint16_t off, size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i)
            s += (char)m.memory()[Machine::linear(seg, (uint16_t)(off + i))];
        return s;
    }
    static bool failed(const Regs &r) { return r.flags & Regs::carry; }
    // Gives the handle, or the DOS error code negated: a missing file, error 2, comes back as -2.
    // The default mode 2 opens for reading and writing.
    int open(const std::string &name, uint8_t mode = 2) {
        Regs r = call(named(0x3D, name, mode));
        return failed(r) ? -(int)r.ax : r.ax;
    }
    int create(const std::string &name) {
        Regs r = call(named(0x3C, name));
        return failed(r) ? -(int)r.ax : r.ax;
    }
    // Returns the registers rather than a count, since AX holds the bytes written on success and
    // the error code on failure, and tests look at both.
    Regs write(int handle, const std::string &data) {
        Regs r = ah(0x40);
        put(psp, buf + 0x200, data);
        r.bx = (uint16_t)handle;
        r.cx = (uint16_t)data.size();
        r.dx = buf + 0x200;
        return call(r);
    }
    std::string read(int handle, uint16_t n) {
        Regs r = ah(0x3F);
        r.bx = (uint16_t)handle;
        r.cx = n;
        r.dx = buf + 0x400;
        r = call(r);
        // AX is the count actually read, so a short read gives a shorter string. A failure gives
        // the text "error", which no test may use as file content it expects.
        return failed(r) ? "error" : get(psp, buf + 0x400, r.ax);
    }
    Regs close(int handle) {
        Regs r = ah(0x3E);
        r.bx = (uint16_t)handle;
        return call(r);
    }
    // The registers dos_load set for the program's first instruction, replaced at each successful
    // boot.
    Regs start;
};

// ---- drive C: is the run's folder and nothing past it

struct NameCase {
    const char *name;   // as the program gives it to 3Ch
    const char *made;   // the file that is made, relative to C:, or "" for none
    // Zero means the create must succeed and made must exist; otherwise this is the code expected
    // in AX, and the drive must stay unchanged.
    uint16_t error = 0; // else
};

TEST_F(Dos, CreateStaysInsideTheFolderWhateverTheName) {
    mkdir((c + "/sub").c_str(), 0755);
    mkdir((base + "/outside").c_str(), 0755);
    symlink((base + "/outside").c_str(), (c + "/out").c_str()); // a way out, if followed
    const std::string long_name(140, 'A');
    // A ".." at the root stays at the root. So "C:\..\x" makes X in C:, while "\..\..\etc\x" looks
    // for a directory etc in C: and fails with 3, path not found. The name sub exists as a
    // directory, hence 5, access denied.
    const NameCase cases[] = {
        {"\\..\\..\\etc\\x", "", 3},
        {"C:\\..\\x", "X"},
        {"/tmp/x", "", 3},
        {"..\\..\\up", "UP"},
        {"sub\\..\\..\\..\\y.txt", "Y.TXT"},
        {"sub/z.txt", "sub/Z.TXT"},
        {"c:/sub\\w", "sub/W"},
        {"averylongname.textfile", "AVERYLON.TEX"},
        {"out\\x", "", 3},
        {"d:\\x", "", 3},
        {"nosuch\\x", "", 3},
        {"a*.txt", "", 3},
        {"a.b.c", "", 3},
        {"sub", "", 5},
        {long_name.c_str(), "", 3}, // no end within 128 bytes
    };
    for (const NameCase &k : cases) {
        SCOPED_TRACE(k.name);
        // Taken anew for each case, because files made by earlier cases stay on the drive.
        auto before = tree(c);
        Regs r = call(named(0x3C, k.name));
        if (k.error) {
            EXPECT_TRUE(failed(r));
            EXPECT_EQ(r.ax, k.error);
            EXPECT_EQ(tree(c), before);
        } else {
            ASSERT_FALSE(failed(r)) << r.ax;
            EXPECT_TRUE(tree(c).count(k.made)) << "not made where DOS would";
            close(r.ax);
        }
    }
    // The rfind at position 0 is a test for the prefix "c/". The directory outside may be there,
    // but anything in it, such as a file made through the link, fails the check.
    for (const std::string &f : tree(base))
        EXPECT_TRUE(f == "c" || f == "outside" || f.rfind("c/", 0) == 0)
            << f << ": outside the folder";
}

// A name is found whatever the host file's case; one that is no 8.3 name is
// not on the drive.
TEST_F(Dos, NamesMatchAsDosMatchesThem) {
    // The temporary stream is destroyed at the end of the statement, so the text is on disk before
    // the guest opens the file.
    std::ofstream(c + "/readme.txt") << "hello";
    std::ofstream(c + "/LongFileName.txt") << "x";
    const int h = open("ReadMe.TXT", 0);
    // Handles 0 to 4 are taken from the start by the standard devices, so the first file gets 5.
    ASSERT_GE(h, 5);
    EXPECT_EQ(read(h, 100), "hello");
    close(h);
    Regs a = call(named(0x43, "README.TXT"));
    EXPECT_FALSE(failed(a));
    // 20h is the archive bit alone: an ordinary file, not read-only.
    EXPECT_EQ(a.cx, 0x20);
    // A create of it empties the one there, not a second of another case.
    close(create("README.TXT"));
    EXPECT_EQ(slurp(c + "/readme.txt"), "");
    EXPECT_EQ(tree(c).count("README.TXT"), 0u);
    EXPECT_EQ(open("LongFileName.txt", 0), -2) << "truncated to LONGFILE.TXT: not there";
}

// ---- the program's buffers are guest memory, wrapping within the segment

TEST_F(Dos, AWriteFromTheTopOfMemoryTakesOnlyGuestBytes) {
    const int h = create("OUT.BIN");
    ASSERT_GE(h, 5);
    // Because 7 is odd, any 256 neighbouring offsets hold 256 different bytes, so data taken from
    // a slightly wrong place cannot match by chance.
    for (uint32_t i = 0; i < 0x10000; ++i)
        m.memory()[Machine::linear(0xFFFF, (uint16_t)i)] = (uint8_t)(i * 7 + 1);
    Regs r = ah(0x40);
    r.bx = (uint16_t)h;
    r.ds = 0xFFFF;
    r.dx = 0xFFFF;
    r.cx = 0xFFFF;
    r = call(r);
    ASSERT_FALSE(failed(r));
    EXPECT_EQ(r.ax, 0xFFFF);
    close(h);
    std::string got = slurp(c + "/OUT.BIN");
    ASSERT_EQ(got.size(), 0xFFFFu);
    EXPECT_EQ((uint8_t)got[0], (uint8_t)(0xFFFF * 7 + 1)) << "FFFF:FFFF first";
    // The first byte came from offset FFFF, and the offset then wrapped to 0000. File byte i is
    // thus from offset i - 1, and the last of the 0xFFFF bytes is from FFFD.
    for (uint32_t i = 1; i < got.size(); ++i)
        ASSERT_EQ((uint8_t)got[i], (uint8_t)((i - 1) * 7 + 1)) << "then FFFF:0000 on, at " << i;
}

TEST_F(Dos, AReadWrapsInItsSegmentAndLeavesTheRomAlone) {
    // The text is 32 bytes long, ten digits and the letters a to v, so a read at offset FFF0 puts
    // exactly 16 bytes before the wrap and 16 after it.
    std::ofstream(c + "/DATA") << std::string("0123456789abcdefghijklmnopqrstuv");
    struct Case {
        uint16_t seg, off;
        const char *what;
    } cases[] = {{0x8000, 0xFFF0, "wraps to 8000:0000"}, {0xF000, 0x1000, "the ROM"}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.what);
        const std::string rom = get(0xF000, 0x1000, 32);
        const int h = open("data", 0);
        Regs r = ah(0x3F);
        r.bx = (uint16_t)h;
        r.ds = k.seg;
        r.dx = k.off;
        r.cx = 32;
        r = call(r);
        EXPECT_FALSE(failed(r));
        EXPECT_EQ(r.ax, 32);
        close(h);
        if (k.seg == 0xF000) {
            // The read still reports success and all 32 bytes, yet the ROM keeps its contents.
            EXPECT_EQ(get(0xF000, 0x1000, 32), rom);
        } else {
            EXPECT_EQ(get(0x8000, 0xFFF0, 16), "0123456789abcdef");
            EXPECT_EQ(get(0x8000, 0, 16), "ghijklmnopqrstuv");
            // 9000:0000 is the linear address right after 8000:FFFF, where a copy that did not
            // wrap would have put the second half.
            EXPECT_EQ(get(0x9000, 0, 16), std::string(16, '\0')) << "not past the segment";
        }
    }
}

// ---- files

TEST_F(Dos, FilesReadWriteSeekAndGo) {
    const int h = create("F.TXT");
    ASSERT_EQ(h, 5);
    EXPECT_EQ(write(h, "hello world").ax, 11);
    Regs s = ah(0x42, 0); // to 6 from the start
    s.bx = (uint16_t)h;
    s.dx = 6;
    s = call(s);
    // The new position comes back as a 32-bit number with its high word in DX and its low word in
    // AX.
    EXPECT_EQ(s.ax | s.dx << 16, 6);
    write(h, "WORLD");
    s = ah(0x42, 2); // the end, less 0: the size
    s.bx = (uint16_t)h;
    s = call(s);
    EXPECT_EQ(s.ax, 11);
    EXPECT_FALSE(failed(close(h)));
    EXPECT_EQ(close(h).ax, 6) << "closed twice: a bad handle";
    EXPECT_EQ(slurp(c + "/F.TXT"), "hello WORLD");

    const int r = open("f.txt", 0);
    EXPECT_EQ(read(r, 5), "hello");
    EXPECT_EQ(write(r, "x").ax, 5) << "opened to read: access denied";
    close(r);

    // A new file only where none is (5Bh), a rename never over another (56h),
    // no delete of a read-only file (41h).
    EXPECT_EQ(call(named(0x5B, "F.TXT")).ax, 0x50);
    std::ofstream(c + "/other") << "o";
    Regs n = named(0x56, "F.TXT");
    put(psp, buf + 0x100, std::string("OTHER") + '\0');
    n.di = buf + 0x100;
    // ES:DI holds the new name. OTHER matches the host's lower-case other, so the rename is
    // refused and F.TXT keeps its name for the next attempt.
    EXPECT_EQ(call(n).ax, 5);
    put(psp, buf + 0x100, std::string("G.TXT") + '\0');
    EXPECT_FALSE(failed(call(n)));
    EXPECT_EQ(slurp(c + "/G.TXT"), "hello WORLD");
    Regs ro = named(0x43, "G.TXT", 1);
    ro.cx = 0x01;
    EXPECT_FALSE(failed(call(ro)));
    EXPECT_EQ(call(named(0x41, "G.TXT")).ax, 5);
    // Read-only, 01h, together with the archive bit, 20h, which is reported though only 01h was
    // set.
    EXPECT_EQ(call(named(0x43, "g.txt")).cx, 0x21);
    // ro still points at buf, where the last query left "g.txt". That names the same file, since
    // case does not count, so clearing the attribute works.
    ro.cx = 0;
    call(ro);
    EXPECT_FALSE(failed(call(named(0x41, "G.TXT"))));
    EXPECT_EQ(call(named(0x41, "G.TXT")).ax, 2);
}

TEST_F(Dos, FindFirstAndNextListTheDirectory) {
    for (const char *f : {"b.txt", "A.TXT", "c.dat", "not an 8.3 name.txt"})
        std::ofstream(c + "/" + f) << "12345";
    mkdir((c + "/dir.txt").c_str(), 0755);
    Regs d = ah(0x1A);
    // Function 1Ah sets where the searches put their result. In that record the size is a 32-bit
    // value at offset 26 and the zero-ended name starts at offset 30.
    d.dx = buf + 0x800;
    call(d);
    std::vector<std::string> found;
    Regs r = named(0x4E, "*.TXT");
    r.cx = 0;
    for (r = call(r); !failed(r); r = call(ah(0x4F)))
        found.push_back(get(psp, buf + 0x800 + 30, 12).c_str());
    EXPECT_EQ(found, (std::vector<std::string>{"A.TXT", "B.TXT"})) << "no directory without 10h";
    EXPECT_EQ(r.ax, 0x12);
    // The failed search that ended the loop must leave the record of B.TXT as it was.
    EXPECT_EQ(get(psp, buf + 0x800 + 26, 4), std::string("\5\0\0\0", 4)) << "the last one's size";
    r = named(0x4E, "*.*");
    r.cx = 0x10;
    r = call(r);
    EXPECT_EQ(get(psp, buf + 0x800 + 30, 6).c_str(), std::string("A.TXT"));
    // Two different errors: 2 when the directory exists but nothing matches, 3 when the directory
    // itself is missing.
    EXPECT_EQ(call(named(0x4E, "*.xyz")).ax, 2);
    EXPECT_EQ(call(named(0x4E, "nodir\\*.*")).ax, 3);
}

// ---- handles: the PSP's table, duplicates, standard output wherever it leads

TEST_F(Dos, StandardOutputGoesWhereHandleOneLeads) {
    Regs info = ah(0x44, 0);
    info.bx = 1;
    // Bit 7 marks a device. For a file it is clear, the low bits give the drive, 2 for C:, and bit
    // 6 stays set until the first write, so 0042h turns into 0002h below.
    EXPECT_EQ(call(info).dx, 0x80D3) << "the console";
    const int h = create("LOG");
    // Function 46h makes the handle in CX refer to the same open file as the one in BX. The output
    // calls that follow must then all append to LOG in order.
    Regs dup = ah(0x46);
    dup.bx = (uint16_t)h;
    dup.cx = 1;
    EXPECT_FALSE(failed(call(dup)));
    EXPECT_EQ(call(info).dx, 0x0042) << "a file on C:, not written yet";
    Regs c2 = ah(0x02);
    c2.dx = 'A';
    call(c2);
    Regs c6 = ah(0x06);
    c6.dx = 'B';
    call(c6);
    put(psp, buf, "CD$");
    Regs c9 = ah(0x09);
    c9.dx = buf;
    call(c9);
    write(1, "E");
    EXPECT_EQ(call(info).dx, 0x0002);
    close(h);
    EXPECT_EQ(write(1, "F").ax, 1) << "the duplicate outlives the handle it came from";
    close(1);
    EXPECT_EQ(slurp(c + "/LOG"), "ABCDEF");
    EXPECT_EQ(write(1, "G").ax, 6) << "closed";
    // The handle table starts at 18h in the PSP, one byte per handle, and FFh marks a free entry.
    EXPECT_EQ(m.memory()[psp * 16 + 0x18 + 1], 0xFF);
}

TEST_F(Dos, ARedirectedStandardOutputIsNoConsole) {
    const std::string out = base + "/redirected";
    // The :: picks the host's open, since the fixture has its own open that would hide it. The
    // descriptor is set before boot so that handle 1 is set up with it.
    m.dos.stdout_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    boot();
    Regs info = ah(0x44, 0);
    info.bx = 1;
    EXPECT_FALSE(call(info).dx & 0x80);
    info.bx = 0;
    EXPECT_EQ(call(info).dx, 0x80D3) << "standard input is still the console";
    put(psp, buf, "to the file$");
    Regs c9 = ah(0x09);
    c9.dx = buf;
    call(c9);
    Regs c2 = ah(0x02);
    c2.dx = '!';
    call(c2);
    ::close(m.dos.stdout_fd);
    EXPECT_EQ(slurp(out), "to the file!");
    EXPECT_EQ(m.cell(0) & 0xFF, ' ') << "nothing on the screen";
}

// ---- the console

TEST_F(Dos, ConsoleInput) {
    // 06h with DL=FF: a key if there is one, ZF telling.
    Regs r = ah(0x06);
    r.dx = 0xFF;
    Regs none = call(r);
    EXPECT_TRUE(none.flags & Regs::zero);
    EXPECT_EQ(none.al(), 0);
    // A key word has the scan code in its high byte and the character in its low byte: 1Eh and 61h
    // for 'a'.
    emu::bios_push_key(m, 0x1E61);
    Regs got = call(r);
    EXPECT_FALSE(got.flags & Regs::zero);
    EXPECT_EQ(got.al(), 'a');
    // ^C: to INT 23h through 01h and 08h, a plain key through 07h.
    struct Case {
        uint8_t f;
        // The interrupt the caller must go on to, or -1 for none. AL is 3 in all three cases.
        int chain;
    } cases[] = {{0x01, 0x23}, {0x08, 0x23}, {0x07, -1}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.f);
        emu::bios_push_key(m, 0x2E03);
        emu::Again a;
        Regs out = call(ah(k.f), &a);
        EXPECT_EQ(a.chain, k.chain);
        EXPECT_EQ(out.al(), 3);
    }
    // 0Ah: a line, Backspace taking back, no more than the buffer holds.
    for (uint16_t key : {0x1E61, 0x3062, 0x0E08, 0x2E63, 0x2064, 0x1C0D})
        emu::bios_push_key(m, key);
    // The first byte is the buffer's size, 3, and it includes the closing carriage return, so two
    // characters fit. Typing a, b, Backspace, c leaves "ac"; d is refused, and the count byte
    // becomes 2, without the return.
    put(psp, buf, std::string("\x03", 1));
    Regs l = ah(0x0A);
    l.dx = buf;
    call(l);
    EXPECT_EQ(get(psp, buf, 5), std::string("\x03\x02"
                                            "ac\r",
                                            5))
        << "d did not fit";
}

// ---- memory: the chain of control blocks

TEST_F(Dos, MemoryAsDosAnswersIt) {
    // Reads a control block as its type, M for one with more after it and Z for the last, its
    // owner, 0 if free, and its size in paragraphs. The block's memory starts one segment after
    // the header.
    auto mcb = [&](uint16_t seg) {
        const uint32_t at = seg * 16u;
        return std::make_tuple((char)m.memory()[at], m.get16(at + 1), m.get16(at + 3));
    };
    Regs a = ah(0x48);
    a.bx = 0x100;
    EXPECT_EQ(call(a).ax, 8) << "a .COM holds it all";
    EXPECT_EQ(call(a).bx, 0) << "the largest block";
    Regs shrink = ah(0x4A);
    shrink.es = psp;
    shrink.bx = 0x1000;
    EXPECT_FALSE(failed(call(shrink)));
    EXPECT_EQ(mcb(psp - 1), std::make_tuple('M', psp, (uint16_t)0x1000));
    // The program keeps 0x1000 paragraphs from 0x100, so the next header is at 0x1100. Its free
    // block runs from 0x1101 up to A000h.
    EXPECT_EQ(mcb(0x1100), std::make_tuple('Z', (uint16_t)0, (uint16_t)(0xA000 - 0x1101)));
    Regs big = ah(0x48);
    big.bx = 0xFFFF;
    big = call(big);
    EXPECT_EQ(big.ax, 8);
    EXPECT_EQ(big.bx, 0xA000 - 0x1101);
    Regs got = call(a);
    ASSERT_FALSE(failed(got));
    EXPECT_EQ(got.ax, 0x1101);
    EXPECT_EQ(mcb(0x1100), std::make_tuple('M', psp, (uint16_t)0x100));
    // The block of 0x100 paragraphs at 0x1101 ends at 0x1201, where a new header takes one
    // paragraph of what was free.
    EXPECT_EQ(mcb(0x1201), std::make_tuple('Z', (uint16_t)0, (uint16_t)(0xA000 - 0x1202)));
    Regs zero = ah(0x48);
    zero.bx = 0;
    EXPECT_EQ(call(zero).ax, 0x1202) << "a block of none";
    // Growing past what follows: the most it could be.
    Regs grow = ah(0x4A);
    grow.es = psp;
    grow.bx = 0x2000;
    Regs short_of = call(grow);
    EXPECT_EQ(short_of.ax, 8);
    EXPECT_EQ(short_of.bx, 0x1000);
    Regs f = ah(0x49);
    f.es = 0x1101;
    EXPECT_FALSE(failed(call(f)));
    EXPECT_EQ(call(f).ax, 9) << "freed twice";
    f.es = 0x1150;
    EXPECT_EQ(call(f).ax, 9) << "no block there";
    // The freed block after it is room to grow into.
    grow.bx = 0x1100;
    EXPECT_FALSE(failed(call(grow)));
    // The program's 0x1000 paragraphs, the freed block's 0x100 and its header make 0x1101. Growing
    // to 0x1100 leaves one paragraph, just enough for the header of an empty free block at 0x1200.
    EXPECT_EQ(mcb(0x1200), std::make_tuple('M', (uint16_t)0, (uint16_t)0));
    // Overwrites the type letter of the next header, so a walk along the chain meets neither M nor
    // Z.
    m.memory()[0x1201 * 16] = 'x';
    EXPECT_EQ(call(a).ax, 7) << "the chain is broken";
}

// ---- what a program is started with

TEST_F(Dos, ThePspAndTheEnvironment) {
    m.dos.path = "/usr/bin;/bin";
    boot({"file.txt", "q:x*"});
    const uint8_t *p = m.memory() + psp * 16;
    EXPECT_EQ(std::string((const char *)p, 2), "\xCD\x20");
    EXPECT_EQ(m.get16(psp * 16 + 2), 0xA000);
    EXPECT_EQ(std::string((const char *)p + 0x18, 6), std::string("\1\1\1\0\2\xFF", 6));
    EXPECT_EQ(m.get16(psp * 16 + 0x32), 20);
    EXPECT_EQ(m.get16(psp * 16 + 0x34), 0x18);
    EXPECT_EQ(m.get16(psp * 16 + 0x36), psp);
    EXPECT_EQ(std::string((const char *)p + 0x50, 3), "\xCD\x21\xCB");
    EXPECT_EQ(m.get16(psp * 16 + 0x0E), (uint16_t)m.vector(0x23)) << "INT 23h as it found it";
    EXPECT_EQ(std::string((const char *)p + 0x5C, 12), std::string("\0FILE    TXT", 12));
    // The drive byte counts from A as 1, so Q is 17, or 11h. The star fills the rest of the
    // eight-character name with question marks, and the absent extension stays blank.
    EXPECT_EQ(std::string((const char *)p + 0x6C, 12), std::string("\x11X???????   ", 12));
    // The length byte, 0Eh, counts the leading space and 13 more characters but not the closing
    // carriage return.
    EXPECT_EQ(std::string((const char *)p + 0x80, 16), std::string("\x0E file.txt q:x*\r", 16));
    // AL answers for the first FCB's drive and AH for the second's; FFh means no such drive.
    EXPECT_EQ(start.ax, 0xFF00) << "the second FCB's drive is not there";
    EXPECT_EQ(start.cx, 0x00FF);
    EXPECT_EQ(start.dx, psp);
    EXPECT_EQ(start.sp, 0xFFFE);
    const char *env = (const char *)m.memory() + m.get16(psp * 16 + 0x2C) * 16;
    std::vector<std::string> vars;
    // Each variable ends in a zero and an empty one ends the list. env then rests on that last
    // zero, followed by a word of 1 and the program's full path.
    for (; *env; env += strlen(env) + 1)
        vars.push_back(env);
    // The two host directories in path appear to the guest as drives D: and E:, searched before
    // C:.
    EXPECT_EQ(vars, (std::vector<std::string>{"COMSPEC=C:\\COMMAND.COM", "PATH=D:\\;E:\\;C:\\"}));
    EXPECT_EQ(std::string(env + 1, 2), std::string("\1\0", 2));
    EXPECT_STREQ(env + 3, "C:\\TOLVARN.COM");
    Regs v = call(ah(0x30));
    EXPECT_EQ(v.ax, 0x0005);
    EXPECT_EQ(v.bx, 0xFF00);
    Regs t = call(ah(0x33, 6));
    EXPECT_EQ(t.bx, 0x0005);
    EXPECT_EQ(call(ah(0x0E)).al(), 5);
    EXPECT_EQ(call(ah(0x19)).al(), 2);
}

// The native program has no CPU for guest code: a DOS program on the drive
// (by its header, whatever its name) is a format it cannot run, and nothing
// of the caller's changes.
TEST_F(Dos, ADosProgramIsAFormatTheNativeBuildCannotRun) {
    const struct {
        const char *name, *bytes;
    } programs[] = {
        {"CHILD.COM", "\xCD\x20"}, // INT 20h
        {"CHILD.EXE", "MZ\x20"},
        {"OTHER.EXE", "ZM\x20"},
        {"NAMED.EXE", "\xB4\x4C\xCD\x21"}, // a .COM image, by its bytes
    };
    auto largest = [&] {
        Regs r = ah(0x48);
        // No block can be FFFFh paragraphs long, so the request fails without taking anything, and
        // BX tells the largest free block.
        r.bx = 0xFFFF;
        return call(r).bx;
    };
    const uint16_t before = largest();
    for (const auto &p : programs) {
        SCOPED_TRACE(p.name);
        // The bytes are written as a C string, up to the first zero, so a new entry in the table
        // cannot contain one.
        std::ofstream(c + "/" + p.name, std::ios::binary) << p.bytes;
        Regs r = call(named(0x4B, p.name));
        EXPECT_TRUE(failed(r));
        EXPECT_EQ(r.ax, 0x0B);
        EXPECT_EQ(m.current_psp, psp);
        EXPECT_EQ(largest(), before) << "no memory taken";
    }
}

// The PATH drives are looked at and run, never written.
TEST_F(Dos, APathDriveIsReadOnly) {
    mkdir((base + "/bin").c_str(), 0755);
    std::ofstream(base + "/bin/tool.com") << "#!";
    m.dos.path = base + "/bin";
    boot();
    EXPECT_EQ(call(named(0x43, "D:\\TOOL.COM")).cx, 0x20);
    EXPECT_EQ(create("D:\\NEW"), -5);
    EXPECT_EQ(call(named(0x41, "D:\\TOOL.COM")).ax, 5);
    EXPECT_EQ(open("D:\\TOOL.COM", 0), -5);
    // On the host, ".." followed by bin would lead back to the same directory. The guest stays at
    // the root of D:, where there is no bin, so the path is not found.
    EXPECT_EQ(call(named(0x43, "D:\\..\\bin\\TOOL.COM")).ax, 3) << "its top is the directory's";
}

// ---- the clock: the host's, or a fixed date in virtual time

TEST_F(Dos, DateAndTime) {
    // 1 hour, 2 minutes and 3.45 seconds in nanoseconds, counted from midnight on 1 January 2000.
    // Function 2Ch packs it as CH=1, CL=2, DH=3 and DL=2Dh, which is 45 hundredths.
    m.now = (3600 + 60 * 2 + 3) * 1'000'000'000LL + 450'000'000;
    Regs d = call(ah(0x2A));
    EXPECT_EQ(d.cx, 2000);
    EXPECT_EQ(d.dx, 0x0101);
    EXPECT_EQ(d.al(), 6) << "a Saturday";
    Regs t = call(ah(0x2C));
    EXPECT_EQ(t.cx, 0x0102);
    EXPECT_EQ(t.dx, 0x032D);
}

TEST_F(Dos, AnythingElseIsUnservedAndSaysSo) {
    Regs r = call(ah(0x03));
    EXPECT_TRUE(failed(r));
    EXPECT_EQ(r.ax, 1);
    // Besides the error in AX, the machine records the call by number, so a program's need for it
    // can be seen afterwards.
    EXPECT_EQ(m.unserved_calls, std::vector<std::string>{"INT 21h AH=03h"});
}

} // namespace
