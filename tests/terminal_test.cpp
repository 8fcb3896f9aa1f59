#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "host/keys.h"
#include "host/terminal.h"
#include "pc/machine.h"

namespace emu {
namespace {

// ---- code page 437 ----

TEST(Cp437, GlyphsOfKnownBytes) {
    const struct {
        uint8_t byte;
        char32_t glyph;
    } cases[] = {
        {0xB3, U'│'}, {0xB4, U'┤'}, {0xBF, U'┐'}, {0xC0, U'└'}, {0xC3, U'├'}, {0xC4, U'─'},
        {0xD9, U'┘'}, {0xDA, U'┌'}, {0x01, U'☺'}, {0x1F, U'▼'}, {0x7F, U'⌂'}, {0x00, U' '},
        {0xFF, U' '}, {0x07, U'•'}, {0x0A, U'◙'}, {0x0D, U'♪'}, {0x1B, U'←'}, {0x80, U'Ç'},
        {0x82, U'é'}, {0x9B, U'¢'}, {0xB0, U'░'}, {0xC9, U'╔'}, {0xCD, U'═'}, {0xDB, U'█'},
        {0xE1, U'ß'}, {0xE6, U'µ'}, {0xFA, U'·'}, {0xFE, U'■'},
    };
    for (auto c : cases)
        EXPECT_EQ(cp437_unicode(c.byte), c.glyph) << std::hex << int(c.byte);
    for (int c = 0x20; c < 0x7F; ++c)
        EXPECT_EQ(cp437_unicode(uint8_t(c)), char32_t(c)) << c;
}

// Every byte must reach the user's terminal as a visible glyph, and each
// glyph must name one byte so that typed characters map back.
TEST(Cp437, NoControlCodesAndEveryGlyphDistinct) {
    for (int c = 0; c < 256; ++c) {
        const char32_t u = cp437_unicode(uint8_t(c));
        EXPECT_FALSE(u < 0x20 || (u >= 0x7F && u < 0xA0)) << "byte " << c;
        if (c != 0 && c != 0xFF) {
            EXPECT_EQ(cp437_from_unicode(u), c) << "byte " << c;
        }
    }
    EXPECT_EQ(cp437_from_unicode(U'€'), -1);
}

TEST(Cp437, Utf8Encoding) {
    const struct {
        char32_t u;
        std::string bytes;
    } cases[] = {
        {U'A', "A"}, {U'é', "\xC3\xA9"}, {U'─', "\xE2\x94\x80"}, {U'😀', "\xF0\x9F\x98\x80"}};
    for (auto &c : cases) {
        char buf[4];
        EXPECT_EQ(std::string(buf, size_t(utf8_encode(c.u, buf))), c.bytes);
    }
}

// The table the screen is drawn from: the glyphs' UTF-8, made apart from
// utf8_encode, must agree with it for every byte.
TEST(Cp437, Utf8TableOfEveryByte) {
    const struct {
        uint8_t byte;
        std::string bytes;
    } cases[] = {{0x00, " "},
                 {0x01, "\xE2\x98\xBA"},
                 {0x1F, "\xE2\x96\xBC"},
                 {'A', "A"},
                 {0x7F, "\xE2\x8C\x82"},
                 {0x80, "\xC3\x87"},
                 {0xC4, "\xE2\x94\x80"},
                 {0xFF, " "}};
    for (auto &c : cases) {
        const Utf8Glyph &g = cp437_utf8(c.byte);
        EXPECT_EQ(std::string(g.bytes, g.n), c.bytes) << std::hex << int(c.byte);
    }
    for (int c = 0; c < 256; ++c) {
        char buf[4];
        const int n = utf8_encode(cp437_unicode(uint8_t(c)), buf);
        const Utf8Glyph &g = cp437_utf8(uint8_t(c));
        EXPECT_EQ(std::string(g.bytes, g.n), std::string(buf, size_t(n))) << c;
    }
}

// ---- keys ----

std::vector<uint16_t> decode(const std::string &bytes) {
    KeyDecoder d;
    for (unsigned char b : bytes)
        d.feed(b, 0);
    d.expire(1000);
    std::vector<uint16_t> keys;
    while (d.has_key())
        keys.push_back(d.take());
    return keys;
}

TEST(KeyDecoder, WhatTerminalsSendBecomesPcKeys) {
    const struct {
        const char *bytes;
        std::vector<uint16_t> keys;
    } cases[] = {
        // arrows and the editing block, CSI and SS3 forms
        {"\033[A\033[B\033[C\033[D", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"\033OA\033OB\033OC\033OD", {0x4800, 0x5000, 0x4D00, 0x4B00}},
        {"\033[H\033[F\033OH\033OF", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"\033[1~\033[4~\033[7~\033[8~", {0x4700, 0x4F00, 0x4700, 0x4F00}},
        {"\033[2~\033[3~\033[5~\033[6~", {0x5200, 0x5300, 0x4900, 0x5100}},
        {"\033[1;5A\033[3;2~", {0x4800, 0x5300}}, // modifiers do not change the key
        // function keys
        {"\033OP\033OQ\033OR\033OS", {0x3B00, 0x3C00, 0x3D00, 0x3E00}},
        {"\033[11~\033[12~\033[13~\033[14~\033[15~", {0x3B00, 0x3C00, 0x3D00, 0x3E00, 0x3F00}},
        {"\033[17~\033[18~\033[19~\033[20~\033[21~", {0x4000, 0x4100, 0x4200, 0x4300, 0x4400}},
        {"\033[[A\033[[E", {0x3B00, 0x3F00}},
        {"\033[1;2P", {0x3B00}},
        // Alt: ESC + letter, either case, or the meta bit
        {"\033x\033X\033t\033d\033l", {0x2D00, 0x2D00, 0x1400, 0x2000, 0x2600}},
        {"\xF8\xE1\xCE", {0x2D00, 0x1E00, 0x3100}},
        {"\0331", {0x7800}},
        // keys the PC types as one byte
        {"\x7F\x08", {0x0E08, 0x0E08}},
        {"\r\n", {0x1C0D, 0x240A}}, // Enter, Ctrl-J
        {"\x03\x01\x1A", {0x2E03, 0x1E01, 0x2C1A}},
        {"\t aZ5", {0x0F09, 0x3920, 0x1E61, 0x2C5A, 0x0635}},
        {"\033\033", {0x011B, 0x011B}},
        {"\033\r", {0x011B, 0x1C0D}},
        // typed text in UTF-8 arrives as its code page 437 byte
        {"\xC3\xA9\xE2\x94\x80", {0x0082, 0x00C4}},
        {"\xE2\x82\xAC", {}}, // no such glyph: dropped
        // unknown sequences vanish whole, without eating the next key
        {"\033[200~a", {0x1E61}},
        {"\033[99xb", {0x3062}},
        {"\033O\r", {0x1800, 0x1C0D}},      // not SS3: Alt+O, then the byte
        {"\033Ox\033OM", {0x0938, 0x1C0D}}, // keypad in application mode
    };
    for (auto &c : cases)
        EXPECT_EQ(decode(c.bytes), c.keys) << testing::PrintToString(std::string(c.bytes));
}

TEST(KeyDecoder, LoneEscWaitsForWhatFollows) {
    KeyDecoder d;
    d.feed(0x1B, 100);
    d.expire(100 + KeyDecoder::esc_wait_ms - 1);
    EXPECT_FALSE(d.has_key());
    EXPECT_TRUE(d.waiting());
    d.expire(100 + KeyDecoder::esc_wait_ms);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x011B);
    EXPECT_FALSE(d.has_key());
    EXPECT_FALSE(d.waiting());

    // A sequence trickling in, each byte soon after the last, is still one key.
    d.feed(0x1B, 200);
    d.feed('[', 220);
    d.expire(240);
    d.feed('A', 245);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x4800);
    EXPECT_FALSE(d.has_key());

    // Esc, then a letter well after it: two keys, not Alt.
    d.feed(0x1B, 300);
    d.expire(400);
    d.feed('x', 400);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x011B);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x2D78);

    // An unfinished sequence gives back what was typed.
    d.feed(0x1B, 500);
    d.feed('[', 500);
    d.expire(600);
    std::vector<uint16_t> keys;
    while (d.has_key())
        keys.push_back(d.take());
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x011B, 0x1A5B}));
}

TEST(KeyDecoder, MetaByteThatStartsUtf8WaitsForTheRest) {
    KeyDecoder d;
    d.feed(0xE1, 0); // Alt+a, or the start of a three-byte character
    EXPECT_FALSE(d.has_key());
    d.feed('a', 1);
    std::vector<uint16_t> keys;
    while (d.has_key())
        keys.push_back(d.take());
    EXPECT_EQ(keys, (std::vector<uint16_t>{0x1E00, 0x1E61}));

    d.feed(0xE1, 10);
    d.expire(10 + KeyDecoder::esc_wait_ms);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x1E00);
}

TEST(KeyDecoder, RunawaySequenceDoesNotStall) {
    KeyDecoder d;
    d.feed(0x1B, 0);
    d.feed('[', 0);
    for (int i = 0; i < 40; ++i)
        d.feed('1', 0);
    d.expire(1000);
    EXPECT_FALSE(d.waiting());
    int n = 0;
    while (d.has_key()) {
        d.take();
        ++n;
    }
    EXPECT_GT(n, 0);
    d.feed('q', 1001);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), 0x1071);
}

// Bytes as the terminal delivers them: reads at given times, each decoded
// and taken before the next, as the terminal takes keys.
struct Read {
    int64_t ms;
    std::string bytes;
};

std::vector<uint16_t> decode_reads(const std::vector<Read> &reads, int64_t end_ms) {
    KeyDecoder d;
    std::vector<uint16_t> keys;
    auto take_all = [&] {
        while (d.has_key())
            keys.push_back(d.take());
    };
    for (auto &r : reads) {
        d.expire(r.ms);
        take_all();
        for (unsigned char b : r.bytes)
            d.feed(b, r.ms);
        take_all();
    }
    d.expire(end_ms);
    take_all();
    return keys;
}

// The keys that type `text` one byte each, as a paste gives them.
std::vector<uint16_t> typed(const std::string &text) {
    std::vector<uint16_t> keys;
    for (unsigned char c : text)
        keys.push_back(uint16_t(ascii_scan(c) << 8 | c));
    return keys;
}

std::vector<uint16_t> operator+(std::vector<uint16_t> a, const std::vector<uint16_t> &b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

constexpr uint16_t alt_x = 0x2D00, esc_key = 0x011B;

TEST(KeyDecoder, APasteIsTextWhateverItHolds) {
    const int64_t silence = KeyDecoder::paste_silence_ms;
    const struct {
        const char *what;
        std::vector<Read> reads;
        std::vector<uint16_t> keys;
    } cases[] = {
        {"ESC x pasted is Esc and x; typed after the paste it is Alt-X",
         {{0, "\033[200~a\033xb\033[201~\033x"}},
         typed("a\033xb") + std::vector<uint16_t>{alt_x}},
        {"sequences pasted are their bytes",
         {{0, "\033[200~\033[A\033OB\033[1;5C\033[[A\033[200~\033[201~"}},
         typed("\033[A\033OB\033[1;5C\033[[A\033[200~")},
        {"Enter, Tab, Ctrl-C and a lone ESC at the paste's end",
         {{0, "\033[200~a\r\t\x03\033\033[201~"}},
         typed("a\r\t\x03\033")},
        {"bytes breaking off the end marker are keys, and the marker after them ends it",
         {{0, "\033[200~\033[20x\033\033[2\033[201~\033t"}},
         typed("\033[20x\033\033[2") + std::vector<uint16_t>{0x1400}},
        {"a meta byte pasted is the byte, UTF-8 its code page 437 character",
         {{0, "\033[200~\xF8\xC3\xA9\xE1\033[201~\xF8"}},
         {0x00F8, 0x0082, 0x00E1, alt_x}},
        {"the start marker split over reads",
         {{0, "\033[2"}, {3, "00"}, {5, "~\033x\033[201~"}},
         typed("\033x")},
        {"the end marker split over reads, its parts further apart than the Esc wait",
         {{0, "\033[200~a\033"}, {50, "[2"}, {200, "01~\033x"}},
         typed("a") + std::vector<uint16_t>{alt_x}},
        {"no end marker: the paste goes on while bytes keep coming",
         {{0, "\033[200~a"}, {silence - 1, "\033x"}, {2 * silence - 2, "\033x"}},
         typed("a\033x\033x")},
        {"no end marker: a silence ends the paste, and what it held is pasted",
         {{0, "\033[200~a\033[20"}, {silence, "\033x"}},
         typed("a\033[20") + std::vector<uint16_t>{alt_x}},
        {"a stray end marker is no key",
         {{0, "\033[201~a\033x"}},
         typed("a") + std::vector<uint16_t>{alt_x}},
    };
    for (auto &c : cases)
        EXPECT_EQ(decode_reads(c.reads, 10 * silence), c.keys) << c.what;
}

// Keys waiting to be taken stop the terminal reading: the time they wait
// is no silence, and the paste goes on after it.
TEST(KeyDecoder, APasteHeldBackIsNotEndedBySilence) {
    const int64_t long_hold = 5 * KeyDecoder::paste_silence_ms;
    KeyDecoder d;
    for (unsigned char b : std::string("\033[200~a"))
        d.feed(b, 0);
    d.expire(long_hold); // 'a' not taken yet
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), typed("a")[0]);
    d.expire(long_hold);
    for (unsigned char b : std::string("\033x"))
        d.feed(b, long_hold);
    std::vector<uint16_t> keys;
    while (d.has_key())
        keys.push_back(d.take());
    EXPECT_EQ(keys, typed("\033x"));
    EXPECT_TRUE(d.in_paste());

    d.end_paste(); // the terminal was given away meanwhile
    for (unsigned char b : std::string("\033x"))
        d.feed(b, long_hold + 1);
    ASSERT_TRUE(d.has_key());
    EXPECT_EQ(d.take(), alt_x);
}

// A person's Esc and then a key, even a quick one, are two keys; a
// terminal's Alt comes as one write.
TEST(KeyDecoder, EscThenAKeyIsAltOnlyWhenTheyComeTogether) {
    const int64_t wait = KeyDecoder::alt_wait_ms;
    EXPECT_LE(wait, 15) << "keys typed 20 ms apart must not make an Alt";
    const struct {
        std::vector<Read> reads;
        std::vector<uint16_t> keys;
    } cases[] = {
        {{{0, "\033x"}}, {alt_x}},
        {{{0, "\033"}, {wait - 1, "x"}}, {alt_x}},
        {{{0, "\033"}, {wait, "x"}}, {esc_key, 0x2D78}},
        {{{0, "\033"}, {20, "x"}}, {esc_key, 0x2D78}},
        {{{0, "\033"}, {20, "t\033d"}}, {esc_key, 0x1474, 0x2000}},
        {{{0, "\033"}, {20, "["}, {40, "A"}}, {0x4800}}, // a sequence split by the link
    };
    for (auto &c : cases)
        EXPECT_EQ(decode_reads(c.reads, 1000), c.keys) << c.reads.back().ms;
}

// ---- the terminal on a pseudo-terminal ----

// Gives the terminal a pty, as the controlling terminal would be, and reads
// what it wrote there from the other side.
class TerminalOnPty : public testing::Test {
  protected:
    int master = -1, slave = -1;
    Video video{};
    Keyboard keys;
    Terminal *term = nullptr;
    bool opened = false;

    void SetUp() override {
        master = posix_openpt(O_RDWR | O_NOCTTY);
        ASSERT_GE(master, 0);
        ASSERT_EQ(grantpt(master), 0);
        ASSERT_EQ(unlockpt(master), 0);
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY);
        ASSERT_GE(slave, 0);
        termios t;
        tcgetattr(slave, &t);
        t.c_oflag &= ~tcflag_t(OPOST); // the bytes written arrive as they are
        tcsetattr(slave, TCSANOW, &t);
        size(25, 80);
        setenv("TERM", "xterm", 1);
        video.clear(0x0720);
    }

    void size(unsigned short rows, unsigned short cols) {
        winsize ws{rows, cols, 0, 0};
        ioctl(slave, TIOCSWINSZ, &ws);
    }

    void finish() { close_term(); }

    // The kernel hands what the master wrote to the slave on its own time:
    // up to 10 s for `n` bytes to wait there.
    bool arrived(int n) {
        int waiting = 0;
        for (int i = 0; i < 2000 && waiting < n; ++i) {
            ioctl(slave, FIONREAD, &waiting);
            if (waiting < n) usleep(5000);
        }
        return waiting >= n;
    }

    void TearDown() override {
        finish();
        if (slave >= 0) ::close(slave);
        if (master >= 0) ::close(master);
    }

    void open_term(int cursor = 0) {
        video.set_cursor(cursor);
        term = Terminal::open(video, keys, dup(slave));
        opened = opened || term;
    }
    void close_term() {
        delete term; // closes it
        term = nullptr;
    }

    // The terminal opened on a screen of blanks in the full screen (the
    // program's own), drawn once: what that sent in `drawn`.
    int64_t now = 0;
    bool open_full(std::string *drawn = nullptr) {
        open_term();
        if (!term) return false;
        video.fill(0, Video::cells_n, 0x0720);
        const std::string out = frame();
        if (drawn) *drawn = out;
        return true;
    }
    // A look a second after the last, and what it sent.
    std::string frame() {
        term->poll(now += 1'000'000'000);
        return output();
    }

    std::string output() {
        std::string s;
        pollfd p{master, POLLIN, 0};
        char buf[4096];
        while (::poll(&p, 1, 50) > 0) {
            ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            s.append(buf, size_t(n));
        }
        return s;
    }

    // What the terminal has passed on once it looks at the video.
    std::string shown() {
        term->poll(0);
        return output();
    }

    // What a teletype does to the video for one character.
    void put(uint8_t ch) {
        video.put(video.cursor, uint16_t(0x0700 | ch));
        move(video.cursor + 1);
    }
    void move(int index) { video.set_cursor(index); }
    void scroll() {
        video.move(0, Video::cols, Video::cells_n - Video::cols);
        video.fill(Video::cells_n - Video::cols, Video::cols, 0x0720);
    }
};

constexpr const char *take_screen = "\033[?1049h", *give_back = "\033[?1049l";

// What an 8-colour xterm makes of the full screen's output: the glyph, colours
// and boldness of each cell, the cursor, the scroll region. Enough of the
// terminal to tell whether a frame leaves it showing the PC's cells.
struct Xterm {
    static constexpr int rows = 25, cols = 80;
    struct Cell {
        char32_t glyph = U' ';
        int fg = -1, bg = -1;
        bool bold = false;
    } cells[rows][cols];
    int row = 0, col = 0, top = 0, bottom = rows - 1, fg = -1, bg = -1;
    bool bold = false, wrap = false;
    std::string unknown; // sequences it does not know

    void scroll_up(int n) {
        for (; n > 0; --n) {
            for (int r = top; r < bottom; ++r)
                std::copy(cells[r + 1], cells[r + 1] + cols, cells[r]);
            std::fill(cells[bottom], cells[bottom] + cols, Cell{U' ', -1, bg, false});
        }
    }
    void csi(const std::string &params, char final) {
        std::vector<int> p;
        const bool priv = !params.empty() && params[0] == '?';
        int v = -1;
        for (char ch : params.substr(priv ? 1 : 0)) {
            if (ch == ';') {
                p.push_back(v);
                v = -1;
            } else {
                v = (v < 0 ? 0 : v * 10) + (ch - '0');
            }
        }
        p.push_back(v);
        auto arg = [&](size_t i, int def) { return i < p.size() && p[i] >= 0 ? p[i] : def; };
        wrap = false;
        if (priv) return; // modes: the screen, the cursor, the keypad, pastes
        switch (final) {
        case 'H': row = arg(0, 1) - 1, col = arg(1, 1) - 1; break;
        case 'C': col = std::min(cols - 1, col + arg(0, 1)); break;
        case 'G': col = std::min(cols - 1, arg(0, 1) - 1); break;
        case 'X': // erased in the background, the cursor left where it is
            std::fill(cells[row] + col, cells[row] + std::min(cols, col + arg(0, 1)),
                      Cell{U' ', -1, bg, false});
            break;
        case 'r': top = arg(0, 1) - 1, bottom = arg(1, rows) - 1, row = col = 0; break;
        case 'S': scroll_up(arg(0, 1)); break;
        case 'J':
            for (auto &r : cells)
                std::fill(r, r + cols, Cell{U' ', -1, bg, false});
            break;
        case 't': break; // the title's stack
        case 'm':
            for (size_t i = 0; i < p.size(); ++i) {
                const int a = arg(i, 0);
                if (a == 0)
                    fg = bg = -1, bold = false;
                else if (a == 1)
                    bold = true;
                else if (a >= 30 && a <= 37)
                    fg = a - 30;
                else if (a >= 40 && a <= 47)
                    bg = a - 40;
                else
                    unknown += "m" + std::to_string(a);
            }
            break;
        default: unknown += std::string(1, final);
        }
    }
    void feed(const std::string &out) {
        for (size_t i = 0; i < out.size();) {
            const unsigned char b = uint8_t(out[i]);
            if (b == 033) {
                const char kind = i + 1 < out.size() ? out[i + 1] : 0;
                size_t j = i + 2;
                if (kind == '[') {
                    while (j < out.size() && !(out[j] >= 0x40 && out[j] <= 0x7E))
                        ++j;
                    csi(out.substr(i + 2, j - i - 2), j < out.size() ? out[j] : 0);
                    i = j + 1;
                } else if (kind == ']') { // the title, up to BEL
                    while (j < out.size() && out[j] != 7)
                        ++j;
                    i = j + 1;
                } else {
                    i += kind == '(' ? 3 : 2; // the character set, the keypad
                }
                continue;
            }
            if (b == '\r') {
                col = 0, wrap = false, ++i;
                continue;
            }
            if (b == '\n') { // the pty passes it on raw: no carriage return
                if (row == bottom)
                    scroll_up(1);
                else if (row < rows - 1)
                    ++row;
                wrap = false, ++i;
                continue;
            }
            if (b < 0x20) {
                ++i;
                continue;
            }
            char32_t u = b;
            int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (n > 1) u = b & (0x3F >> (n - 1));
            for (int k = 1; k < n && i + size_t(k) < out.size(); ++k)
                u = u << 6 | (uint8_t(out[i + size_t(k)]) & 0x3F);
            i += size_t(n);
            if (wrap) {
                col = 0, wrap = false;
                if (row == bottom)
                    scroll_up(1);
                else if (row < rows - 1)
                    ++row;
            }
            cells[row][col] = Cell{u, fg, bg, bold};
            if (col == cols - 1)
                wrap = true;
            else
                ++col;
        }
    }
    // The first cell that does not show what the PC's does, or "".
    std::string differs(const Video &video) const {
        constexpr int colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) {
                const uint16_t pc = video.cells[r * cols + c];
                const Cell &t = cells[r][c];
                const int f = pc >> 8 & 15, b = pc >> 12 & 7;
                const bool blank = t.glyph == U' '; // a blank shows its background only
                if (t.glyph != cp437_unicode(uint8_t(pc)) || t.bg != colour[b] ||
                    (!blank && (t.fg != colour[f & 7] || t.bold != bool(f & 8))))
                    return "row " + std::to_string(r) + " col " + std::to_string(c);
            }
        if (row * cols + col != video.cursor && !wrap) return "the cursor";
        return "";
    }
};

TEST_F(TerminalOnPty, LineModePassesTeletypeOutputOn) {
    open_term(3 * 80);
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    for (uint8_t c : {uint8_t('h'), uint8_t('i'), uint8_t(0x07), uint8_t(0xDA)})
        put(c);
    move(3 * 80); // CR
    move(4 * 80); // LF in column 1
    put('a'), put('b'), put('c');
    move(4 * 80 + 2); // BS
    move(5 * 80 + 2); // LF in column 3
    put('z');
    move(7 * 80); // CR and two LFs, told only where they end
    put('w');
    video.put(0, video.cells[0]); // rewritten unchanged elsewhere: nothing to pass on
    const std::string out = shown();
    finish();
    EXPECT_EQ(out, "hi•┌\r\r\nabc\b\n\033[2Cz\r\n\nw");
}

TEST_F(TerminalOnPty, LineModeWrapsAndScrollsLikeTheTerminal) {
    open_term(24 * 80 + 78);
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    put('x');
    video.put(24 * 80 + 79, 0x0779); // a glyph in column 80: the cursor goes to the next row,
    scroll();                        // which on the bottom row is a scroll
    move(24 * 80);
    put('n');
    move(24 * 80); // CR, then LF on the bottom row: a scroll, the cursor stays
    scroll();
    const std::string at_scroll = shown(); // the program may end right here
    put('m');
    const std::string after = shown();
    finish();
    EXPECT_EQ(at_scroll, "xy\r\nn\r\r\n");
    EXPECT_EQ(after, "m");
}

TEST_F(TerminalOnPty, OtherMovesTakeTheFullScreen) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    put('a');
    const std::string before = shown();
    move(10 * 80 + 40); // no teletype moves there
    const std::string taken = shown();
    put('b'); // now drawn from the cells, not passed on
    const std::string not_passed = shown();
    term->poll(1'000'000'000);
    const std::string drawn = output();
    term->close();
    const std::string closed = output();
    finish();
    EXPECT_EQ(before, "a");
    EXPECT_NE(taken.find(take_screen), std::string::npos) << testing::PrintToString(taken);
    EXPECT_EQ(not_passed, "");
    EXPECT_NE(drawn.find('b'), std::string::npos);
    EXPECT_NE(closed.find(give_back), std::string::npos);
    ASSERT_FALSE(closed.empty());
    EXPECT_EQ(closed.back(), '\n'); // what comes next goes below the line-mode "a"
}

// Line mode follows the writes since its last look; more than the video
// keeps cannot be followed, and the full screen shows them instead.
TEST_F(TerminalOnPty, MoreWritesThanLineModeCanFollowTakeTheFullScreen) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    for (size_t i = 0; i <= Video::max_steps; ++i)
        video.put(0, 0x0741); // once a glyph, then unchanged: nothing more to pass on
    const std::string out = shown();
    finish();
    EXPECT_NE(out.find(take_screen), std::string::npos)
        << testing::PrintToString(out.substr(0, 40));
}

// Whole-screen fills that are not a teletype's scroll: told apart by the cells
// and by the cursor, since a teletype scrolls only from the bottom row.
TEST_F(TerminalOnPty, OtherWholeScreenFillsTakeTheFullScreen) {
    const struct {
        const char *what;
        int row;    // where the text is written
        bool up;    // the fill moves the rows up, else it blanks them
        int bottom; // a cell the fill leaves in the bottom row
    } cases[] = {
        {"clear after text on the bottom row", 24, false, 0x0720},
        {"clear after text on the top row only", 0, false, 0x0720},
        {"rows moved up with text left below", 24, true, 0x077A},
    };
    std::vector<std::string> outs;
    for (auto &c : cases) {
        video.clear(0x0720);
        open_term(c.row * 80);
        if (!term) break;
        put('a');
        if (c.row == 0) move(80);
        shown();
        uint16_t next[Video::cells_n];
        for (int i = 0; i < Video::cells_n; ++i)
            next[i] = c.up && i < 24 * 80 ? video.cells[i + 80] : 0x0720;
        next[24 * 80 + 5] = uint16_t(c.bottom);
        video.write(0, Video::cells_n, next);
        outs.push_back(shown());
        close_term();
        output();
    }
    finish();
    ASSERT_EQ(outs.size(), std::size(cases));
    for (size_t i = 0; i < outs.size(); ++i)
        EXPECT_NE(outs[i].find(take_screen), std::string::npos) << cases[i].what;
}

// Frame after frame, what the terminal is sent leaves it showing the cells:
// glyphs in every pen, a pane that scrolls by one and by several rows, the
// cursor moving about, the bottom-right cell.
TEST_F(TerminalOnPty, FramesLeaveTheTerminalShowingTheCells) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    auto pane_scroll = [&](int n) { // rows 2-15 up by n, the rows that come in blank
        video.move(2 * 80, (2 + n) * 80, (14 - n) * 80);
        video.fill((16 - n) * 80, n * 80, 0x0C20);
    };
    auto text = [&](int at, const char *s, uint8_t attr) {
        for (; *s; ++s, ++at)
            video.put(at, uint16_t(attr << 8 | uint8_t(*s)));
        video.set_cursor(at);
    };
    const struct {
        const char *what;
        std::function<void()> step;
    } frames[] = {
        {"a frame of boxes",
         [&] {
             for (int r = 0; r < 25; ++r)
                 for (int c = 0; c < 80; ++c)
                     video.put(r * 80 + c, c == 0 || c == 79 ? 0x03B3 : r < 16 ? 0x0C20 : 0x1F20);
             video.set_cursor(2 * 80 + 1);
         }},
        {"text at the cursor", [&] { text(2 * 80 + 1, "hello", 0x0C); }},
        {"a new line in the pane", [&] { text(3 * 80 + 1, "second", 0x0C); }},
        {"every glyph",
         [&] {
             for (int c = 0; c < 256; ++c)
                 video.put(4 * 80 + 1 + c % 78 + c / 78 * 80, uint16_t(0x0C00 | c));
         }},
        {"the pane up a row", [&] { pane_scroll(1), text(15 * 80 + 1, "bottom", 0x0C); }},
        {"the pane up three rows", [&] { pane_scroll(3), text(15 * 80 + 1, "three", 0x0C); }},
        {"new pens, bright and dim",
         [&] {
             text(18 * 80 + 3, "typed", 0x1F), text(18 * 80 + 9, "dim", 0x17);
             text(18 * 80 + 13, "red on cyan", 0x3C);
         }},
        {"the bottom-right cell", [&] { video.put(24 * 80 + 79, 0x4E41), video.set_cursor(0); }},
        {"back in the pane", [&] { text(15 * 80 + 7, "!", 0x0C); }},
        {"half a line at the bottom", [&] { text(15 * 80 + 1, "half a li", 0x0C); }},
        {"the rest of it, and the pane up a row",
         [&] { text(15 * 80 + 10, "ne", 0x0C), pane_scroll(1), text(15 * 80 + 1, "next", 0x0C); }},
        {"a row of text blanked", [&] { video.fill(14 * 80 + 1, 78, 0x0C20); }},
        {"the pane up two rows, text left in the blank one",
         [&] { pane_scroll(2), text(14 * 80 + 1, "over", 0x0C); }},
    };
    Xterm screen;
    int64_t now = 0;
    for (auto &f : frames) {
        f.step();
        term->poll(now += 1'000'000'000);
        screen.feed(output());
        EXPECT_EQ(screen.differs(video), "") << f.what;
    }
    finish();
    EXPECT_EQ(screen.unknown, "");
}

// A line the last frame showed only in part moves up with the pane: its end
// is drawn where it was, the scroll follows, and nothing of it is drawn again.
// A row of text blanked is erased, not written over with spaces.
TEST_F(TerminalOnPty, APaneScrollsWithAPartLineAndErasesBlankRows) {
    ASSERT_TRUE(open_full()) << "no terminal on the pty";
    for (int r = 0; r < 25; ++r)
        for (int c = 0; c < 80; ++c)
            video.put(r * 80 + c, c == 0 || c == 79 ? 0x03B3 : 0x0C20);
    auto text = [&](int at, const char *s) {
        for (; *s; ++s, ++at)
            video.put(at, uint16_t(0x0C00 | uint8_t(*s)));
        video.set_cursor(at);
    };
    for (int r = 2; r < 15; ++r) {
        text(r * 80 + 1, "a line of text in the pane, long enough to be worth the move");
        video.put(r * 80 + 70, uint16_t(0x0C41 + r)); // each row its own
    }
    text(15 * 80 + 1, "half a li");
    frame();
    text(15 * 80 + 10, "ne");
    video.move(2 * 80, 3 * 80, 13 * 80); // the pane up a row
    video.fill(15 * 80 + 1, 78, 0x0C20);
    video.set_cursor(15 * 80 + 1);
    const std::string scrolled = frame();
    video.fill(8 * 80 + 1, 78, 0x0C20);
    const std::string blanked = frame();
    finish();
    EXPECT_NE(scrolled.find("ne"), std::string::npos) << testing::PrintToString(scrolled);
    EXPECT_EQ(scrolled.find("half"), std::string::npos) << testing::PrintToString(scrolled);
    EXPECT_EQ(scrolled.find("a line"), std::string::npos) << testing::PrintToString(scrolled);
    EXPECT_NE(scrolled.find("\033[3;16r"), std::string::npos) << testing::PrintToString(scrolled);
    EXPECT_LT(scrolled.size(), 80u) << testing::PrintToString(scrolled);
    EXPECT_LT(blanked.size(), 30u) << testing::PrintToString(blanked);
    EXPECT_EQ(blanked.find("      "), std::string::npos) << testing::PrintToString(blanked);
}

// A row drawn in its order would change pens back and forth (text between
// a frame's borders): the cells in the pen already set go first, and the
// pen changes once.
TEST_F(TerminalOnPty, ARowsCellsInThePenSetGoFirst) {
    ASSERT_TRUE(open_full()) << "no terminal on the pty";
    video.put(4 * 80, 0x03B3); // the pen is the border's after this
    video.put(5 * 80, 0x03B3);
    for (int c = 1; c <= 3; ++c)
        video.put(5 * 80 + c, uint16_t(0x0C00 | ('a' + c - 1)));
    video.put(5 * 80 + 79, 0x03B3);
    video.set_cursor(5 * 80 + 4);
    const std::string out = frame();
    finish();
    const size_t text = out.find("abc"), last_border = out.rfind("\xE2\x94\x82");
    ASSERT_NE(text, std::string::npos) << testing::PrintToString(out);
    EXPECT_LT(last_border, text) << testing::PrintToString(out);
    EXPECT_EQ(out.find("\033[36m", out.find("\xE2\x94\x82")), std::string::npos)
        << testing::PrintToString(out); // the border's pen is not set again
}

// A glyph that lands where the terminal's cursor is goes as its bytes alone;
// the pen is sent when it changes, and only then.
TEST_F(TerminalOnPty, AGlyphAtTheCursorGoesAlone) {
    ASSERT_TRUE(open_full()) << "no terminal on the pty";
    move(5 * 80 + 10);
    frame();
    put('x');
    const std::string plain = frame();
    put(0xC4);
    const std::string wide = frame();
    video.put(video.cursor, 0x0C41); // a new pen: said once
    move(video.cursor + 1);
    const std::string new_pen = frame();
    video.put(video.cursor, 0x0C42);
    move(video.cursor + 1);
    const std::string same_pen = frame();
    const std::string quiet = frame();
    finish();
    EXPECT_EQ(plain, "x");
    EXPECT_EQ(wide, "\xE2\x94\x80");
    EXPECT_NE(new_pen.find("\033["), std::string::npos) << testing::PrintToString(new_pen);
    EXPECT_EQ(new_pen.back(), 'A');
    EXPECT_EQ(same_pen, "B");
    EXPECT_EQ(quiet, "");
}

// A key read in a look goes to the program before the frame is drawn: what
// the program sends for it is not kept behind the terminal. The frame comes
// on the next look without a key (keys a few milliseconds apart each go
// first), and a steady stream of keys does not keep it away for long.
TEST_F(TerminalOnPty, AKeyReadPutsTheFrameOffToTheNextLook) {
    ASSERT_TRUE(open_full()) << "no terminal on the pty";
    move(5 * 80 + 10);
    frame();
    auto type = [&](char c) {
        ASSERT_EQ(::write(master, &c, 1), 1);
        pollfd p{slave, POLLIN, 0};
        ASSERT_GT(::poll(&p, 1, 10'000), 0); // the byte is there to read
    };
    put('x');
    type('a');
    const std::string with_key = frame();
    const bool key_taken = !keys.empty();
    const std::string after = frame();
    // Keys in looks 4 ms apart, the frame rate letting a frame come: each
    // goes before the frame
    auto look_in = [&](int ms) {
        term->poll(now += ms * 1'000'000LL);
        return output();
    };
    put('y');
    type('b');
    const std::string b_key = look_in(20);
    type('c');
    const std::string c_key = look_in(4);
    const std::string no_key = look_in(4);
    // A key in every look: the frame comes once it has waited 40 ms
    put('z');
    std::string drawn;
    int looks = 0;
    for (char c = 'd'; drawn.empty() && c <= 'z'; ++c, ++looks) {
        type(c);
        drawn = look_in(4);
    }
    finish();
    EXPECT_TRUE(key_taken);
    EXPECT_EQ(with_key, "");
    EXPECT_EQ(after, "x");
    EXPECT_EQ(b_key, "");
    EXPECT_EQ(c_key, "") << "drawn ahead of the second key";
    EXPECT_EQ(no_key, "y");
    EXPECT_EQ(drawn, "z");
    EXPECT_EQ(looks, 11) << "put off for 40 ms of looks with keys";
}

// A person's PC waiting idle sleeps past the terminal's looks while the
// screen has nothing new to show, but not while a frame is owed: a key's
// echo, put off behind what the key sends, is drawn at a look a millisecond
// on, not at the next periodic one (4 ms) nor when the next key wakes the
// PC. The waits are read from what idle_until() gives, the emulated time it
// went to.
TEST_F(TerminalOnPty, AnIdleWaitEndsAtTheNextLookWhileAFrameIsOwed) {
    Machine m;
    m.virtual_time = false;
    m.power_on();
    term = Terminal::open(m.video, m.keys, dup(slave));
    ASSERT_TRUE(term) << "no terminal on the pty";
    m.terminal = term;
    const int64_t ms = 1'000'000;
    m.video.fill(0, Video::cells_n, 0x0720); // the program's full screen
    m.now = 1 * ms;                          // just after the BIOS's first tick
    m.service();
    output();
    // Nothing to show: the wait goes on past the look.
    int64_t quiet = m.idle_until(m.now, idle_poll_ns);
    quiet = m.idle_until(quiet, idle_poll_ns);
    EXPECT_GT(quiet, 5 * ms) << "slept past the look at 5 ms";

    m.now = 26 * ms; // the frame rate lets the next frame come
    m.video.put(5 * 80 + 10, 0x0700 | 'x');
    const char key = 'a';
    ASSERT_EQ(::write(master, &key, 1), 1);
    pollfd p{slave, POLLIN, 0};
    ASSERT_GT(::poll(&p, 1, 10'000), 0);
    m.service(); // reads the key, puts the frame off: the next look is at 27 ms
    ASSERT_NE(m.get16(Machine::bda + 0x1A), m.get16(Machine::bda + 0x1C)) << "the key is in";
    EXPECT_EQ(output(), "") << "drawn ahead of what the key sends";
    int64_t owed = m.idle_until(m.now, idle_poll_ns);
    owed = m.idle_until(owed, idle_poll_ns);
    EXPECT_LE(owed, 27 * ms) << "the wait ends by the look a millisecond on";
    m.now = 27 * ms;
    m.service();
    EXPECT_NE(output().find('x'), std::string::npos) << "drawn at that look";
    m.terminal = nullptr;
}

// With nothing to show and nothing coming, a person's PC waiting for a key
// sleeps from one timer tick to the next: one wake of the host a tick, not
// a second one short of it.
TEST(IdleWait, ASleepWithNothingToShowLastsToTheNextTick) {
    Machine m;
    m.virtual_time = false;
    m.power_on();
    const int64_t ms = 1'000'000;
    m.now = 1 * ms; // just after the BIOS's first tick; the next is at 54.9 ms
    m.service();
    const int64_t woke = m.idle_until(m.now, idle_poll_ns);
    EXPECT_GE(woke, 54 * ms) << "the sleep ended short of the tick";
    EXPECT_LE(woke, 55 * ms) << "the sleep went past the tick";
}

// A pane's scroll fills the row that comes in with spaces in the colour set
// at the time; the terminal's scroll brings in blanks in its pen. Both look
// the same: the row is not drawn again.
TEST_F(TerminalOnPty, ABlankRowInAnotherForegroundIsNotDrawnAgain) {
    Xterm screen;
    std::string drawn;
    ASSERT_TRUE(open_full(&drawn)) << "no terminal on the pty";
    screen.feed(drawn);
    for (int r = 2; r < 16; ++r)
        for (int c = 0; c < 6; ++c)
            video.put(r * 80 + c, uint16_t(0x0700 | ('a' + (r + c) % 26)));
    screen.feed(frame());
    video.move(2 * 80, 3 * 80, 13 * 80);
    video.fill(15 * 80, 80, 0x0C20);
    const std::string scrolled = frame();
    screen.feed(scrolled);
    finish();
    EXPECT_EQ(scrolled.find("          "), std::string::npos) << testing::PrintToString(scrolled);
    EXPECT_EQ(screen.differs(video), "");
    EXPECT_EQ(screen.unknown, "");
}

TEST_F(TerminalOnPty, TtyModesSetAtOpenAndRestoredAtClose) {
    termios before, during, after;
    tcgetattr(slave, &before);
    open_term();
    tcgetattr(slave, &during);
    finish();
    tcgetattr(slave, &after);
    ASSERT_TRUE(opened);
    EXPECT_EQ(during.c_lflag & (ICANON | ECHO | ISIG), 0u);
    EXPECT_EQ(during.c_oflag, before.c_oflag); // output stays as it was
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_cc[VMIN], before.c_cc[VMIN]);
}

TEST_F(TerminalOnPty, KeysBeyondTheBufferStayInTheTty) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    const std::string typed = "\033[A\x7f\x03" + std::string(20, 'a');
    const bool written = ::write(master, typed.data(), typed.size()) == ssize_t(typed.size());
    ASSERT_TRUE(arrived((int)typed.size()));
    term->poll(0);
    std::vector<uint16_t> first, second;
    const bool was_full = keys.full();
    while (!keys.empty())
        first.push_back(keys.pop());
    term->poll(1);
    while (!keys.empty())
        second.push_back(keys.pop());
    finish();
    ASSERT_TRUE(written);
    EXPECT_TRUE(was_full);
    std::vector<uint16_t> want{0x4800, 0x0E08, 0x2E03};
    want.resize(Keyboard::size, 0x1E61);
    EXPECT_EQ(first, want);
    EXPECT_EQ(second, std::vector<uint16_t>(20 - 12, 0x1E61));
}

// A terminal that goes away (its window closed, the connection dropped)
// ends the program as SIGHUP would, even when no SIGHUP comes.
TEST_F(TerminalOnPty, AHangUpRequestsTheStop) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    Terminal::stop_requested = 0;
    term->poll(0);
    const int before = Terminal::stop_requested;
    ::close(master);
    master = -1;
    term->poll(1);
    const int after = Terminal::stop_requested;
    Terminal::stop_requested = 0;
    finish();
    EXPECT_EQ(before, 0) << "nothing typed, nothing asked";
    EXPECT_EQ(after, 1);
}

// With a feed, a paste is read from the tty whole and goes to the feed in
// order (the feed hands it on at the PC's pace), none of it to the keyboard.
TEST_F(TerminalOnPty, APasteGoesWholeToTheFeed) {
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    KeyFeed feed;
    term->feed = &feed;
    std::string paste;
    for (int i = 0; i < 3000; ++i)
        paste += char('a' + i % 26);
    const bool written = ::write(master, paste.data(), paste.size()) == ssize_t(paste.size());
    std::string got;
    uint16_t k;
    for (int i = 0; i < 200 && got.size() < paste.size(); ++i) {
        term->poll(i * 1'000'000);
        while (feed.take(i * 1'000'000, &k))
            got += char(k & 0xFF);
        usleep(2000);
    }
    const int in_keyboard = keys.count;
    term->feed = nullptr;
    finish();
    ASSERT_TRUE(written);
    EXPECT_EQ(got, paste);
    EXPECT_EQ(in_keyboard, 0);
}

// The status line goes below the PC's 25 rows, never over one; the title
// carries it whatever the size. An 80 x 24 terminal shows rows 1-24 and a
// notice only once row 25 holds something.
TEST_F(TerminalOnPty, StatusBelowThePcRowsAndInTheTitle) {
    const std::string status = "port 0 pty:/tmp/x peer open";
    const std::string title = "\033]2;tolvarn: " + status + "\007";
    auto count = [](const std::string &s, const std::string &what) {
        int n = 0;
        for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1))
            ++n;
        return n;
    };
    struct Seen {
        std::string first, later, closed;
    };
    auto run = [&](unsigned short rows, bool row25) {
        size(rows, 80);
        video.clear(0x0720);
        open_term();
        Seen seen;
        if (!term) return seen;
        term->status = [&](int width) { return width ? status.substr(0, size_t(width)) : status; };
        move(10 * 80 + 40); // the full screen
        term->poll(1'000'000'000);
        seen.first = output();
        if (row25) {
            video.put(24 * 80, 0x0741);
            term->poll(2'000'000'000);
            seen.later = output();
        }
        close_term();
        seen.closed = output();
        return seen;
    };
    const Seen tall = run(26, false), pc_size = run(25, false), short_blank = run(24, true);
    finish();
    ASSERT_TRUE(opened);
    EXPECT_EQ(count(tall.first, status), 2) << "the status row and the title";
    EXPECT_EQ(count(tall.first, title), 1);
    // The title the terminal had is saved first and asked back at the end.
    EXPECT_LT(tall.first.find("\033[22;2t"), tall.first.find(title));
    EXPECT_EQ(count(tall.closed, "\033[23;2t"), 1);
    EXPECT_EQ(count(pc_size.first, status), 1) << "the title only";
    EXPECT_EQ(count(pc_size.first, title), 1);
    EXPECT_EQ(count(short_blank.first, "terminal is"), 0);
    EXPECT_EQ(count(short_blank.first, title), 1);
    EXPECT_EQ(count(short_blank.later, "terminal is 80x24"), 1) << "row 25 holds an A";
}

// The terminal brackets pastes only while the full screen is shown: not in
// line mode, not while a shell has the terminal, not after the end. A paste
// under way when the shell took the terminal is over when it comes back.
TEST_F(TerminalOnPty, PasteModeOnlyWhileTheFullScreenShows) {
    const std::string on = "\033[?2004h", off = "\033[?2004l";
    open_term();
    if (!term) {
        finish();
        FAIL() << "no terminal on the pty";
    }
    int64_t now = 0;
    // Polls until `n` keys are in the buffer (or 5 s have passed); takes them.
    auto keys_typed = [&](const std::string &bytes, int n) {
        std::vector<uint16_t> got;
        if (::write(master, bytes.data(), bytes.size()) != ssize_t(bytes.size())) return got;
        for (int i = 0; i < 500 && keys.count < n; ++i) {
            term->poll(now += 1'000'000);
            if (keys.count < n) usleep(10000);
        }
        while (!keys.empty())
            got.push_back(keys.pop());
        return got;
    };
    put('a');
    const std::string line_mode = shown();
    move(10 * 80 + 40);
    const std::string taken = shown();
    const std::vector<uint16_t> pasted = keys_typed("\033[200~\033x", 2);
    term->suspend();
    const std::string suspended = output();
    term->resume();
    const std::string resumed = output();
    const std::vector<uint16_t> typed_after = keys_typed("\033x", 1);
    term->close();
    const std::string closed = output();
    finish();
    EXPECT_EQ(line_mode.find(on), std::string::npos);
    EXPECT_NE(taken.find(on), std::string::npos);
    EXPECT_EQ(pasted, typed("\033x"));
    EXPECT_NE(suspended.find(off), std::string::npos);
    EXPECT_EQ(suspended.find(on), std::string::npos);
    EXPECT_NE(resumed.find(on), std::string::npos);
    EXPECT_EQ(typed_after, std::vector<uint16_t>{alt_x});
    EXPECT_NE(closed.find(off), std::string::npos);
    EXPECT_EQ(closed.find(on), std::string::npos);
}

// A fatal signal gives the terminal back without curses: paste mode goes off
// with the rest.
TEST_F(TerminalOnPty, AFatalSignalTurnsPasteModeOff) {
    EXPECT_EXIT(
        {
            open_term();
            if (term) {
                move(10 * 80 + 40);
                term->poll(0);
            }
            raise(SIGABRT);
        },
        testing::KilledBySignal(SIGABRT), "");
    const std::string out = output();
    const size_t on = out.rfind("\033[?2004h");
    ASSERT_NE(on, std::string::npos) << testing::PrintToString(out);
    EXPECT_NE(out.find("\033[?2004l", on), std::string::npos) << testing::PrintToString(out);
}

TEST_F(TerminalOnPty, NoTtyNoTerminal) {
    term = Terminal::open(video, keys, ::open("/dev/null", O_RDWR));
    EXPECT_EQ(term, nullptr);
}

} // namespace
} // namespace emu
