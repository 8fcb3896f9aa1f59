#include "host/terminal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Last, for terminfo's calls: curses defines macros that would clash with
// ordinary names.
#define NCURSES_NOMACROS 1
#include <curses.h>

namespace emu {

volatile int Terminal::stop_requested = 0;
volatile int Terminal::stop_signal = 0;
int64_t Terminal::stop_deadline_ = 0, Terminal::stop_emulated_deadline_ = 0;
Terminal *Terminal::instance_ = nullptr;

namespace {

volatile sig_atomic_t resized = 0;
// SIGTSTP asks the terminal to be given back before the process stops;
// SIGCONT says it has run again (after any stop: the modes may have changed).
volatile sig_atomic_t stop_asked = 0, continued = 0;

// The user's terminal and its modes as found at open (one terminal at a
// time: the process has one).
int tty_fd = -1;
termios saved_modes;

constexpr int stop_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT};
constexpr int all_signals[] = {SIGTERM, SIGHUP, SIGINT,  SIGQUIT,  SIGSEGV, SIGBUS,
                               SIGFPE,  SIGILL, SIGABRT, SIGWINCH, SIGTSTP, SIGCONT};
struct sigaction old_actions[std::size(all_signals)];

// Frames at most every 20 ms; once the screen has changed in every frame
// for a while (data pouring in), every 40 ms: a reader cannot tell 25
// frames a second from 50 in a scrolling flood, and the terminal has half
// the work.
constexpr int refresh_ms = 20, busy_refresh_ms = 40, busy_after_ms = 200, bell_gap_ms = 100;
// The status line is asked for its text this often.
constexpr int status_ms = 100;
// Keys the feed may hold before the tty is left to keep the rest; a poll
// reads no more than a chunk of them.
constexpr size_t feed_room = 1 << 20;
constexpr int read_chunk = 16; // reads
constexpr int cols = Video::cols, rows = Video::rows, cells_n = Video::cells_n;

// PC colour (0-7) to the terminal's (black, red, green, yellow, blue, magenta, cyan, white).
constexpr int terminal_colour[8] = {0, 4, 2, 6, 1, 5, 3, 7};

constexpr std::array<Utf8Glyph, 256> make_utf8() {
    std::array<Utf8Glyph, 256> t{};
    for (int c = 0; c < 256; ++c) {
        const char32_t u = cp437_table[c];
        Utf8Glyph &g = t[size_t(c)];
        if (u < 0x80) {
            g.bytes[0] = char(u);
            g.n = 1;
        } else if (u < 0x800) {
            g.bytes[0] = char(0xC0 | (u >> 6));
            g.bytes[1] = char(0x80 | (u & 0x3F));
            g.n = 2;
        } else { // code page 437 has nothing beyond the first plane
            g.bytes[0] = char(0xE0 | (u >> 12));
            g.bytes[1] = char(0x80 | ((u >> 6) & 0x3F));
            g.bytes[2] = char(0x80 | (u & 0x3F));
            g.n = 3;
        }
    }
    return t;
}
constexpr std::array<Utf8Glyph, 256> utf8_glyphs = make_utf8();

bool is_cap(const char *s) {
    return s && s != reinterpret_cast<char *>(-1);
}
std::string cap_string(const char *name) {
    const char *s = tigetstr(name);
    return is_cap(s) ? s : "";
}
const char *cap_or_null(const char *name) {
    const char *s = tigetstr(name);
    return is_cap(s) ? s : nullptr;
}

int64_t mono_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Keys arrive byte by byte, unechoed, Ctrl-C as a byte; output stays cooked.
termios input_modes(termios t) {
    t.c_lflag &= ~tcflag_t(ICANON | ECHO | ISIG | IEXTEN);
    t.c_iflag &= ~tcflag_t(IXON | ICRNL | INLCR | IGNCR | ISTRIP);
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    return t;
}

bool input_ready(int timeout_ms) {
    pollfd p{tty_fd, POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & POLLIN);
}

void append_cap(char *buf, int &len, int room, const char *name) {
    const char *s = tigetstr(name);
    if (!s || s == reinterpret_cast<char *>(-1)) return;
    int n = int(strlen(s));
    if (len + n > room) return;
    memcpy(buf + len, s, size_t(n));
    len += n;
}

} // namespace

const Utf8Glyph &cp437_utf8(uint8_t c) {
    return utf8_glyphs[c];
}

Terminal *Terminal::open(Video &video, Keyboard &keys, int fd) {
    termios found;
    if (instance_ || fd < 0 || !isatty(fd) || tcgetattr(fd, &found) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    auto *t = new Terminal(video, keys, fd);
    tty_fd = fd;
    saved_modes = found;
    termios in = input_modes(saved_modes);
    tcsetattr(fd, TCSADRAIN, &in);

    t->line_row_ = std::clamp(video.cursor, 0, cells_n - 1) / cols;
    t->line_col_ = std::clamp(video.cursor, 0, cells_n - 1) % cols;
    memcpy(t->shadow_, video.cells, sizeof t->shadow_);
    memcpy(t->seen_, video.cells, sizeof t->seen_);
    video.follow(true);
    t->drawn_changes_ = video.changes;
    instance_ = t;

    for (size_t i = 0; i < std::size(all_signals); ++i) {
        const int sig = all_signals[i];
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        if (sig == SIGWINCH || sig == SIGTSTP || sig == SIGCONT) {
            sa.sa_handler = sig == SIGWINCH ? on_winch : on_job;
            sa.sa_flags = SA_RESTART;
        } else if (std::find(std::begin(stop_signals), std::end(stop_signals), sig) !=
                   std::end(stop_signals)) {
            sa.sa_handler = on_stop;
            sa.sa_flags = SA_RESTART;
        } else {
            sa.sa_handler = on_fatal;
            sa.sa_flags = SA_RESETHAND | SA_NODEFER; // the re-raise gets the default action
        }
        sigaction(sig, &sa, &old_actions[i]);
        // A job started without job control (from a script, in the
        // background) has SIGTSTP ignored: it keeps it so.
        if (sig == SIGTSTP && old_actions[i].sa_handler == SIG_IGN)
            sigaction(sig, &old_actions[i], nullptr);
    }
    static bool exit_hook = false;
    if (!exit_hook) exit_hook = atexit(at_exit) == 0;
    return t;
}

void Terminal::catch_stops() {
    for (int sig : stop_signals) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_handler = on_stop;
        sa.sa_flags = SA_RESTART;
        sigaction(sig, &sa, nullptr);
    }
}

void Terminal::on_stop(int sig) {
    if (!stop_requested) stop_signal = sig;
    stop_requested = 1;
}

std::string Terminal::stop_overdue_reason() {
    const char *why = stop_signal == SIGTERM   ? "SIGTERM"
                      : stop_signal == SIGHUP  ? "SIGHUP"
                      : stop_signal == SIGINT  ? "SIGINT"
                      : stop_signal == SIGQUIT ? "SIGQUIT"
                                               : "the terminal going away";
    return std::string("the program did not end within a second of ") + why;
}
void Terminal::on_winch(int) {
    resized = 1;
}
void Terminal::on_job(int sig) {
    if (sig == SIGTSTP)
        stop_asked = 1;
    else
        continued = 1;
}

// SIGTSTP: the terminal goes back as it was found, the process stops as the
// signal's default would have it (the shell sees a stopped job), and once
// continued the terminal is taken again and drawn whole.
void Terminal::stop_job() {
    stop_asked = 0;
    const bool was_suspended = suspended_;
    suspend();
    struct sigaction mine;
    struct sigaction dfl = {};
    sigemptyset(&dfl.sa_mask);
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGTSTP, &dfl, &mine);
    kill(getpid(), SIGTSTP); // stops here until SIGCONT
    sigaction(SIGTSTP, &mine, nullptr);
    continued = 0;
    if (!was_suspended) resume();
}

void Terminal::on_fatal(int sig) {
    if (Terminal *t = instance_) t->emergency_restore();
    raise(sig);
}

void Terminal::at_exit() {
    if (instance_) instance_->close();
}

// Only async-signal-safe calls: curses cannot be trusted here.
void Terminal::emergency_restore() {
    if (closed_) return;
    if (full_ && !suspended_) {
        for (int done = 0; done < reset_len_;) {
            ssize_t w = ::write(fd_, reset_seq_ + done, size_t(reset_len_ - done));
            if (w <= 0 && errno != EINTR) break;
            if (w > 0) done += int(w);
        }
    }
    tcsetattr(fd_, TCSANOW, &saved_modes);
}

// ---- line mode ----

void Terminal::line_write(const char *s, int n) {
    fflush(stdout); // whatever else went to stdout comes first
    tty_write(s, n);
}

void Terminal::tty_write(const char *s, int n) {
    while (n > 0) {
        ssize_t w = ::write(fd_, s, size_t(n));
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        s += w;
        n -= int(w);
    }
}

void Terminal::line_glyph(int index, uint16_t cell) {
    const Utf8Glyph &g = cp437_utf8(uint8_t(cell));
    line_write(g.bytes, g.n);
    shadow_[index] = cell;
    if (line_col_ == cols - 1)
        line_wrap_ = true;
    else
        ++line_col_;
}

// Moves the terminal's cursor to `target` if a teletype gets there with CR,
// LF, BS or a step right (several LFs count: output set down at once may give
// the cursor only where it ends); false for any other move.
bool Terminal::line_move(int target) {
    if (target < 0 || target >= cells_n) return false;
    const int r = target / cols, c = target % cols, down = r - line_row_;
    std::string seq;
    if (r == line_row_ && c == line_col_ && !line_wrap_) return true;
    if (down > 0 && c == 0) {
        seq.assign(1, '\r');
        seq.append(size_t(down), '\n');
    } else if (line_wrap_) {
        if (r != line_row_ || c != 0) return false;
        seq = "\r";
    } else if (r == line_row_) {
        if (c == 0)
            seq = "\r";
        else if (c == line_col_ - 1)
            seq = "\b";
        else if (c == line_col_ + 1)
            seq = "\033[C";
        else
            return false;
    } else if (down > 0 && c == line_col_) {
        // the tty's output processing turns "\n" into CR LF: back to the column
        seq.assign(size_t(down), '\n');
        seq += "\033[" + std::to_string(c) + "C";
    } else {
        return false;
    }
    line_write(seq.data(), int(seq.size()));
    line_row_ = r;
    line_col_ = c;
    line_wrap_ = false;
    return true;
}

// Rows 0-23 hold what rows 1-24 held and row 24 is one blank fill.
bool Terminal::line_scrolled() const {
    if (memcmp(seen_, shadow_ + cols, (cells_n - cols) * sizeof *shadow_) != 0) return false;
    const uint16_t *last = seen_ + cells_n - cols;
    return std::all_of(last, last + cols, [&](uint16_t c) { return c == last[0]; });
}

// Looks at what the fills since the last look did; false when that took the
// full screen. A scroll may come as several fills, so a fill of part of the
// screen waits for the next event.
bool Terminal::line_settle_fill() {
    if (fill_lo_ < 0) return true;
    const int lo = fill_lo_, hi = fill_hi_;
    const bool whole = lo == 0 && hi >= cells_n;
    fill_lo_ = fill_hi_ = -1;
    if (whole && line_row_ == rows - 1 && line_scrolled()) {
        // The teletype's LF on the bottom row: the terminal scrolls on its own
        // "\n", and its cursor stays on the bottom row as the PC's does.
        memcpy(shadow_, seen_, sizeof shadow_);
        const int col = line_wrap_ ? 0 : line_col_;
        line_row_ = rows - 2;
        line_col_ = line_wrap_ ? cols - 1 : line_col_;
        line_move((rows - 1) * cols + col);
        return true;
    }
    if (!whole && memcmp(seen_ + lo, shadow_ + lo, size_t(hi - lo) * sizeof *shadow_) == 0)
        return true;
    take_full();
    return false;
}

// The video's writes since the last look, in order, each against the cells
// as they were right after it.
void Terminal::follow_steps() {
    if (closed_ || full_ || no_screen_) return;
    const bool whole = video_.take_steps(steps_);
    for (const Video::Step &s : steps_) {
        if (full_ || no_screen_) break;
        switch (s.kind) {
        case Video::Step::glyph:
            seen_[s.at] = s.cell;
            line_cell(s.at, s.cell);
            break;
        case Video::Step::cursor_to: line_cursor(s.at); break;
        case Video::Step::filled:
            std::fill(seen_ + s.at, seen_ + s.at + s.n, s.cell);
            line_fill(s.at, s.n);
            break;
        case Video::Step::moved:
            memmove(seen_ + s.at, seen_ + s.cell, s.n * sizeof *seen_);
            line_fill(s.at, s.n);
            break;
        case Video::Step::powered_on:
            // the user's terminal keeps what it shows: only the cells start again
            std::fill(seen_, seen_ + cells_n, s.cell);
            break;
        case Video::Step::written:
            // cells copied in are known only as they are now
            memcpy(seen_ + s.at, video_.cells + s.at, s.n * sizeof *seen_);
            line_fill(s.at, s.n);
            break;
        }
    }
    steps_.clear();
    if (!whole) take_full(); // too much came at once to follow
}

void Terminal::line_cell(int index, uint16_t cell) {
    if (index < 0 || index >= cells_n) return;
    if (!line_settle_fill()) return;
    const int here = line_wrap_ ? (line_row_ + 1) * cols : line_row_ * cols + line_col_;
    if (index != here && cell == shadow_[index]) return; // nothing to see
    if (line_move(index))
        line_glyph(index, cell);
    else
        take_full();
}

void Terminal::line_cursor(int index) {
    if (!line_settle_fill()) return;
    if (!line_move(index)) take_full();
}

void Terminal::line_fill(int first, int count) {
    if (count <= 0) return;
    const int lo = std::max(first, 0), hi = std::min(first + count, cells_n);
    if (lo >= hi) return;
    fill_lo_ = fill_lo_ < 0 ? lo : std::min(fill_lo_, lo);
    fill_hi_ = std::max(fill_hi_, hi);
    if (fill_lo_ == 0 && fill_hi_ >= cells_n) line_settle_fill();
}

// ---- full screen ----

void Terminal::take_full() {
    if (full_ || no_screen_) return;
    video_.follow(false); // from now on the cells are drawn as they are
    line_unended_ = line_col_ > 0 || line_wrap_;
    start_screen();
}

// After the screen is left: a new line, so that what comes next keeps line mode's text.
void Terminal::end_line() {
    if (!line_unended_) return;
    line_unended_ = false;
    line_write("\n", 1);
}

void Terminal::start_screen() {
    if (!load_terminfo(fd_)) {
        no_screen_ = true; // no usable TERM: the PC runs on unseen
        return;
    }
    caps_ = Caps{};
    caps_.cup = cap_or_null("cup");
    caps_.hpa = cap_or_null("hpa");
    caps_.ech = cap_or_null("ech");
    if (!caps_.cup) {
        drop_terminfo();
        no_screen_ = true;
        return;
    }
    caps_.smcup = cap_string("smcup");
    caps_.rmcup = cap_string("rmcup");
    caps_.smkx = cap_string("smkx");
    caps_.rmkx = cap_string("rmkx");
    caps_.clear = cap_string("clear");
    caps_.sgr0 = cap_string("sgr0");
    caps_.bold = cap_string("bold");
    caps_.rev = cap_string("rev");
    caps_.cnorm = cap_string("cnorm");
    caps_.civis = cap_string("civis");
    caps_.bel = cap_string("bel");
    caps_.cud1 = cap_string("cud1");
    caps_.cuf1 = cap_string("cuf1");
    if (caps_.bel.empty()) caps_.bel = "\a";
    caps_.csr = cap_or_null("csr");
    caps_.indn = cap_or_null("indn");
    caps_.ind = cap_or_null("ind");
    caps_.am = tigetflag("am") > 0;
    caps_.xenl = tigetflag("xenl") > 0;
    caps_.bce = tigetflag("bce") > 0;
    const int colours = tigetnum("colors");
    colour_ = colours >= 8 && cap_or_null("setaf") && cap_or_null("setab");
    colours16_ = colour_ && colours >= 16;
    make_pens();
    // The title: through the terminal's status line when terminfo has one,
    // else the title sequence of the xterm family, whose entries leave it out.
    const char *tsl = cap_or_null("tsl"), *fsl = cap_or_null("fsl"), *dsl = cap_or_null("dsl");
    const char *term = getenv("TERM");
    if (tigetflag("hs") > 0 && tsl && fsl) {
        title_ok_ = true;
        title_start_ = tsl;
        title_end_ = fsl;
        title_clear_ = dsl ? dsl : "";
    } else if (term && strncmp(term, "xterm", 5) == 0) {
        title_ok_ = true;
        title_start_ = "\033]2;";
        title_end_ = "\007";
        if (!title_pushed_) out_ += "\033[22;2t"; // save the title to put it back
        title_pushed_ = true;
    }
    // Pastes come bracketed, so that what is pasted is told from what is
    // typed. A terminal whose entry lacks the mode is sent the usual one:
    // one that does not know it ignores it.
    paste_on_ = cap_or_null("BE") ? cap_string("BE") : "\033[?2004h";
    paste_off_ = cap_or_null("BD") ? cap_string("BD") : "\033[?2004l";
    reset_len_ = 0;
    for (const char *cap : {"sgr0", "cnorm", "rmkx", "rmcup"})
        append_cap(reset_seq_, reset_len_, int(sizeof reset_seq_), cap);
    if (reset_len_ + int(paste_off_.size()) <= int(sizeof reset_seq_)) {
        memcpy(reset_seq_ + reset_len_, paste_off_.data(), paste_off_.size());
        reset_len_ += int(paste_off_.size());
    }
    const int l = tigetnum("lines"), c = tigetnum("cols");
    if (l > 0) lines_ = l;
    if (c > 0) columns_ = c;
    full_ = true;
    check_size();
    enter_screen();
    paste_mode(true);
    next_refresh_ = 0;
}

// The pen for each PC attribute, made once: bit 7 (blink) is not shown. With
// 8 colours a bright foreground is bold; with none, a background is reverse.
void Terminal::make_pens() {
    const char *setaf = cap_or_null("setaf"), *setab = cap_or_null("setab");
    for (int fg = 0; fg < 16; ++fg)
        pen_fg_[fg] =
            colour_ ? tiparm(setaf, terminal_colour[fg & 7] + (colours16_ && (fg & 8) ? 8 : 0))
                    : "";
    for (int bg = 0; bg < 8; ++bg)
        pen_bg_[bg] = colour_ ? tiparm(setab, terminal_colour[bg]) : "";
    for (int a = 0; a < 128; ++a) {
        const int fg = a & 15, bg = a >> 4;
        pen_bold_[a] = (fg & 8) && !colours16_;
        pen_rev_[a] = !colour_ && bg;
        pen_all_[a] = caps_.sgr0 + (pen_bold_[a] ? caps_.bold : "") +
                      (pen_rev_[a] ? caps_.rev : "") + pen_fg_[fg] + pen_bg_[bg];
    }
}

// What the terminal shows is unknown from here: the next frame is whole.
void Terminal::enter_screen() {
    out_ += caps_.smcup;
    out_ += caps_.smkx;
    flush_out();
    at_row_ = at_col_ = -1;
    pen_ = pen_unknown;
    cursor_shown_ = -1;
    region_top_ = region_bottom_ = -1;
    redraw_all_ = true;
}

void Terminal::whole_region() {
    if (region_top_ < 0) return;
    out_ += tiparm(caps_.csr, 0, lines_ - 1);
    region_top_ = region_bottom_ = -1;
    at_row_ = at_col_ = -1; // setting the region puts the cursor where the terminal likes
}

void Terminal::leave_screen() {
    whole_region();
    out_ += caps_.sgr0;
    out_ += caps_.cnorm;
    out_ += tiparm(caps_.cup, lines_ - 1, 0);
    out_ += caps_.rmkx;
    out_ += caps_.rmcup;
    flush_out();
    at_row_ = at_col_ = -1;
    pen_ = pen_unknown;
}

void Terminal::flush_out() {
    tty_write(out_.data(), int(out_.size()));
    out_.clear();
}

void Terminal::paste_mode(bool on) {
    if (on == paste_shown_) return;
    out_ += on ? paste_on_ : paste_off_;
    flush_out();
    paste_shown_ = on;
}

// Only what differs from the pen the terminal has: a pen taken away (bold,
// reverse) starts from the plain one.
void Terminal::set_pen(int attr) {
    attr &= 0x7F;
    if (attr == pen_) return;
    if (pen_ < 0 || (pen_bold_[pen_] && !pen_bold_[attr]) || (pen_rev_[pen_] && !pen_rev_[attr])) {
        out_ += pen_all_[attr];
    } else {
        if (pen_bold_[attr] && !pen_bold_[pen_]) out_ += caps_.bold;
        if (pen_rev_[attr] && !pen_rev_[pen_]) out_ += caps_.rev;
        const int fg_mask = colours16_ ? 15 : 7;
        if ((attr ^ pen_) & fg_mask) out_ += pen_fg_[attr & 15];
        if ((attr ^ pen_) & 0x70) out_ += pen_bg_[attr >> 4];
    }
    pen_ = attr;
}

void Terminal::move_to(int row, int col) {
    if (row == at_row_ && col == at_col_) return;
    const bool edge = col <= 2 && (col == 0 || !caps_.cuf1.empty());
    if (row == at_row_ && col < at_col_ && edge) {
        // a pane's left edge: back to the margin and a step or two right
        out_ += '\r';
        for (int i = 0; i < col; ++i)
            out_ += caps_.cuf1;
    } else if (row == at_row_ + 1 && edge && at_row_ >= 0 && at_row_ != region_bottom_ &&
               !caps_.cud1.empty()) {
        // a newline the tty's output processing may make CR LF: at the margin either way
        out_ += '\r';
        out_ += caps_.cud1;
        for (int i = 0; i < col; ++i)
            out_ += caps_.cuf1;
    } else if (row == at_row_ && col > at_col_ && at_col_ >= 0 && col - at_col_ <= 4 &&
               row < rows && col <= cols) {
        // A few cells the terminal already shows in this pen are shorter
        // written again than a cursor address.
        bool same = true;
        for (int i = row * cols + at_col_; i < row * cols + col && same; ++i)
            same = known_[i] && pen_ >= 0 &&
                   looks_same(shown_[i], uint16_t(pen_ << 8 | (shown_[i] & 0xFF)));
        if (!same) {
            address(row, col);
        } else {
            for (int i = row * cols + at_col_; i < row * cols + col; ++i) {
                const Utf8Glyph &g = cp437_utf8(uint8_t(shown_[i]));
                out_.append(g.bytes, g.n);
            }
        }
    } else {
        address(row, col);
    }
    at_row_ = row;
    at_col_ = col;
}

// A cursor address, or within the row only the column where that is shorter.
void Terminal::address(int row, int col) {
    const std::string c = tiparm(caps_.cup, row, col); // tiparm's buffer is its own: copied
    if (row == at_row_ && caps_.hpa) {
        const char *h = tiparm(caps_.hpa, col);
        if (strlen(h) < c.size()) {
            out_ += h;
            return;
        }
    }
    out_ += c;
}

void Terminal::draw_cell(int row, int col, uint16_t cell) {
    // With automatic margins but no delayed wrap the last cell would scroll.
    if (row == lines_ - 1 && col == columns_ - 1 && caps_.am && !caps_.xenl) return;
    move_to(row, col);
    set_pen(cell >> 8);
    const Utf8Glyph &g = cp437_utf8(uint8_t(cell));
    out_.append(g.bytes, g.n);
    shown_[row * cols + col] = cell;
    known_[row * cols + col] = true;
    // Past the last column the cursor is where the terminal's margins put it.
    if (++at_col_ >= columns_) at_row_ = at_col_ = -1;
}

// The cells of a row from `lo` to `end` that the terminal does not show as
// they are; with `pen` >= 0 only those in that pen. The number of times
// the pen changed.
int Terminal::draw_cells(int row, int lo, int end, int pen) {
    const uint16_t *cell = video_.cells + row * cols;
    int changes = 0;
    for (int c = lo; c < end; ++c) {
        const int at = row * cols + c;
        if (known_[at] && looks_same(shown_[at], cell[c])) {
            shown_[at] = cell[c]; // for the scrolls to come: it shows the same
            continue;
        }
        if (pen >= 0 && (cell[c] >> 8 & 0x7F) != pen) continue;
        const int before = pen_;
        if (const int n = pen < 0 ? erase_run(row, c, end) : 0)
            c += n - 1;
        else
            draw_cell(row, c, cell[c]);
        changes += pen_ != before;
    }
    return changes;
}

// What drawing a row changes of the terminal as known: to try one way of
// drawing it and go back.
struct Terminal::RowState {
    int pen, at_row, at_col;
    uint16_t shown[cols];
    bool known[cols];
    RowState(const Terminal &t, int row) : pen(t.pen_), at_row(t.at_row_), at_col(t.at_col_) {
        memcpy(shown, t.shown_ + row * cols, sizeof shown);
        memcpy(known, t.known_ + row * cols, sizeof known);
    }
    void put_back(Terminal &t, int row) const {
        t.pen_ = pen, t.at_row_ = at_row, t.at_col_ = at_col;
        memcpy(t.shown_ + row * cols, shown, sizeof shown);
        memcpy(t.known_ + row * cols, known, sizeof known);
    }
};

// A row drawn in its order; where that changes the pen more than once
// (text between a frame's borders), also with the cells in the pen already
// set first and a move back for the rest. The shorter goes out.
void Terminal::draw_row(int row, int lo, int end) {
    const size_t mark = out_.size();
    const RowState before(*this, row);
    if (draw_cells(row, lo, end, -1) < 2 || before.pen < 0) return;
    const std::string in_order = out_.substr(mark);
    const RowState after(*this, row);
    out_.resize(mark);
    before.put_back(*this, row);
    draw_cells(row, lo, end, before.pen);
    draw_cells(row, lo, end, -1);
    if (out_.size() - mark <= in_order.size()) return;
    out_.resize(mark);
    out_ += in_order;
    after.put_back(*this, row);
}

// Blanks from `col` on, one background, erased in one go where the
// terminal erases in its pen's background (shorter than writing spaces
// from six on). The cells erased, or 0.
int Terminal::erase_run(int row, int col, int end) {
    if (!caps_.ech || !caps_.bce) return 0;
    const uint16_t *cell = video_.cells + row * cols;
    const uint16_t first = cell[col];
    auto blank = [&](uint16_t c) {
        const uint8_t g = uint8_t(c);
        return (g == ' ' || g == 0 || g == 0xFF) && ((c ^ first) & 0x7000) == 0;
    };
    int n = 0;
    while (col + n < end && blank(cell[col + n]))
        ++n;
    if (n < 6) return 0;
    move_to(row, col);
    if (pen_ < 0 || ((pen_ ^ (first >> 8)) & 0x70)) set_pen(first >> 8);
    out_ += tiparm(caps_.ech, n);
    for (int i = row * cols + col; i < row * cols + col + n; ++i) {
        shown_[i] = uint16_t(pen_ << 8 | ' ');
        known_[i] = true;
    }
    return n; // the cursor stays where it was
}

// Rows the PC's screen moved up or down (a pane scrolling) move on the
// terminal in a scroll region, rather than being drawn again. The region
// and the distance are the ones that leave the fewest cells to draw: a row
// the last frame showed only in part (a line still coming in) moves with
// the others, and only what it lacks is drawn after. True when a scroll
// was sent; the rows it moved are in `dirty`.
bool Terminal::scroll_rows(bool *dirty) {
    if (!caps_.csr || (!caps_.ind && !caps_.indn) || columns_ < cols || lines_ < rows) return false;
    int first = -1, last = -1;
    for (int r = 0; r < rows; ++r)
        if (dirty[r]) {
            if (first < 0) first = r;
            last = r;
        }
    if (first < 0 || last - first < 2) return false;
    // About the bytes that drawing the PC's row `now` over the terminal's
    // row `was` takes (its glyphs, a pen for each change of colour, a move
    // over each stretch left alone), counted up to `enough` (past it, the
    // row is no match anyway). `was` < 0: over a row of blanks in the pen.
    const uint16_t blank = uint16_t(pen_ << 8 | ' ');
    const bool blank_known = caps_.bce && pen_ >= 0;
    auto cost = [&](int now, int was, int enough) {
        const uint16_t *v = video_.cells + now * cols;
        if (was >= 0) {
            const uint16_t *s = shown_ + was * cols;
            const bool *k = known_ + was * cols;
            if (memcmp(v, s, cols * sizeof *v) == 0 &&
                std::all_of(k, k + cols, [](bool b) { return b; }))
                return 0;
        }
        int n = 0, attr = -1, gap = 0;
        for (int c = 0; c < cols && n <= enough; ++c) {
            const bool same =
                was >= 0 ? known_[was * cols + c] && looks_same(shown_[was * cols + c], v[c])
                         : blank_known && looks_same(blank, v[c]);
            if (same) {
                ++gap;
                continue;
            }
            n += cp437_utf8(uint8_t(v[c])).n + (gap > 4 ? 4 : gap) + ((v[c] >> 8) != attr ? 5 : 0);
            attr = v[c] >> 8;
            gap = 0;
        }
        return n;
    };
    // What each row costs as it stands, and, coming in blank at the bottom
    // of a region, what that saves.
    int stay[rows], in_gain[rows + 1];
    in_gain[first] = 0;
    for (int r = first; r <= last; ++r) {
        stay[r] = cost(r, r, 1 << 20);
        in_gain[r + 1] = in_gain[r] + stay[r] - cost(r, -1, 1 << 20); // a running sum
    }
    // For each distance k, the run of rows that gains most by showing the
    // row k below (a maximal-sum run); the k rows under it come in blank.
    // A scroll costs a few bytes of its own: it must save more cells.
    int best_gain = 12, best_k = 0, best_top = 0, best_n = 0;
    for (int k = 1; k <= last - first; ++k) {
        int run = 0, top = first;
        for (int r = first; r + k <= last; ++r) {
            const int g = stay[r] - cost(r, r + k, stay[r] + 8);
            if (run <= 0) {
                run = g;
                top = r;
            } else {
                run += g;
            }
            // the region already set saves setting it
            const bool same = top == region_top_ && r + k == region_bottom_;
            const int total = run + in_gain[r + k + 1] - in_gain[r + 1] + (same ? 8 : 0);
            if (total > best_gain)
                best_gain = total, best_k = k, best_top = top, best_n = r - top + 1;
        }
    }
    if (!best_k) return false;
    const int top = best_top, bottom = best_top + best_n + best_k - 1;
    // What the moving rows lack is drawn where they are before they move:
    // the end of a line still coming in is where the cursor is.
    for (int r = top; r < top + best_n; ++r) {
        const uint16_t *v = video_.cells + r * cols;
        const int was = (r + best_k) * cols;
        for (int c = 0; c < cols; ++c)
            if (!known_[was + c] || !looks_same(shown_[was + c], v[c]))
                draw_cell(r + best_k, c, v[c]);
    }
    if (top != region_top_ || bottom != region_bottom_) {
        out_ += tiparm(caps_.csr, top, bottom);
        region_top_ = top;
        region_bottom_ = bottom;
        at_row_ = at_col_ = -1; // setting the region puts the cursor where the terminal likes
    }
    move_to(bottom, 0);
    if (caps_.indn && best_k > 1)
        out_ += tiparm(caps_.indn, best_k);
    else
        for (int i = 0; i < best_k; ++i)
            out_ += caps_.ind;
    memmove(shown_ + top * cols, shown_ + (top + best_k) * cols,
            size_t(best_n) * cols * sizeof *shown_);
    memmove(known_ + top * cols, known_ + (top + best_k) * cols,
            size_t(best_n) * cols * sizeof *known_);
    // The rows that come in are blank, in the pen's background where the
    // terminal erases with it.
    const int in = (bottom - best_k + 1) * cols, end = (bottom + 1) * cols;
    std::fill(shown_ + in, shown_ + end, blank);
    std::fill(known_ + in, known_ + end, blank_known);
    for (int r = top; r <= bottom; ++r)
        dirty[r] = true;
    return true;
}

// Two cells look the same: equal, or one blank glyph on one background in
// two foregrounds (a pane's scroll fills its new row in whatever colour is
// set, the terminal's scroll in its pen's).
bool Terminal::looks_same(uint16_t a, uint16_t b) {
    const uint8_t g = uint8_t(a);
    return a == b || ((g == ' ' || g == 0 || g == 0xFF) && ((a ^ b) & 0xF0FF) == 0);
}

// Row 25 holds nothing to see: blank glyphs on one background.
bool Terminal::row25_blank() const {
    const uint16_t *row = video_.cells + cells_n - cols;
    return std::all_of(row, row + cols, [&](uint16_t c) {
        const uint8_t g = uint8_t(c);
        return (g == ' ' || g == 0 || g == 0xFF) && ((c ^ row[0]) & 0x7000) == 0;
    });
}

void Terminal::set_title(const std::string &text) {
    if (!title_ok_ || text == shown_title_) return;
    shown_title_ = text;
    if (!text.empty())
        out_ += title_start_ + text + title_end_;
    else if (title_pushed_)
        out_ += "\033[23;2t"; // the title the terminal had before
    else
        out_ += title_clear_;
    if (text.empty()) title_pushed_ = false;
}

// Text in reverse on a row of its own, cut at the terminal's width, and
// padded to the end of the row when `pad`.
void Terminal::plain_text(int row, const std::string &text, bool pad) {
    // The status row may be the last: no scroll region may cover it. One
    // above it stays (the cursor is addressed past it).
    if (region_top_ >= 0 && region_bottom_ >= row) whole_region();
    move_to(row, 0);
    out_ += caps_.sgr0;
    out_ += caps_.rev;
    pen_ = pen_unknown;
    // the last cell of the last row would scroll a terminal without delayed wrap
    const int room = row == lines_ - 1 && caps_.am && !caps_.xenl ? columns_ - 1 : columns_;
    const int n = std::min(int(text.size()), room);
    out_.append(text, 0, size_t(n));
    if (pad) out_.append(size_t(room - n), ' ');
    out_ += caps_.sgr0;
    pen_ = pen_plain;
    at_row_ = at_col_ = -1;
}

// Below the PC's 25 rows, never over one of its cells.
void Terminal::draw_status() {
    shown_status_ = status_text_;
    if (lines_ > rows) plain_text(rows, status_text_, true);
}

void Terminal::redraw() {
    // An 80 x 24 terminal shows rows 1-24 while row 25 is blank; otherwise a
    // terminal too small for the PC's screen shows what fits and a notice.
    short_ = lines_ == rows - 1 && columns_ >= cols && row25_blank();
    const bool small = !short_ && (lines_ < rows || columns_ < cols);
    const int show_rows = short_ ? rows - 1 : small ? std::min(rows, lines_ - 1) : rows;
    const int show_cols = std::min(cols, columns_);
    const bool all = redraw_all_;
    if (all) {
        whole_region();
        out_ += caps_.sgr0;
        out_ += caps_.clear;
        pen_ = pen_plain;
        at_row_ = at_col_ = caps_.clear.empty() ? -1 : 0;
        std::fill(std::begin(known_), std::end(known_), false);
        redraw_all_ = false;
    }
    // Only rows written since the last frame are looked at, and of them only
    // the cells the terminal does not already show.
    bool dirty[rows];
    int lo[rows], hi[rows];
    for (int r = 0; r < rows; ++r) {
        dirty[r] = video_.take_row(r, &lo[r], &hi[r]) || all;
        if (all) lo[r] = 0, hi[r] = cols;
    }
    if (!all && scroll_rows(dirty))
        for (int r = 0; r < rows; ++r)
            if (dirty[r]) lo[r] = 0, hi[r] = cols;
    for (int r = 0; r < show_rows; ++r)
        if (dirty[r]) draw_row(r, lo[r], std::min(hi[r], show_cols));
    if (small && lines_ > 0) {
        char note[80];
        snprintf(note, sizeof note, "terminal is %dx%d, the PC screen is 80x25", columns_, lines_);
        plain_text(lines_ - 1, note, false);
    }
    if (all || status_text_ != shown_status_ || title_text_ != shown_title_) {
        draw_status();
        set_title(title_text_);
    }
    const int cur = video_.cursor;
    const bool visible =
        cur >= 0 && cur < cells_n && cur / cols < show_rows && cur % cols < show_cols;
    if (visible) move_to(cur / cols, cur % cols);
    if (int(visible) != cursor_shown_) out_ += visible ? caps_.cnorm : caps_.civis;
    cursor_shown_ = visible;
    flush_out();
    drawn_changes_ = video_.changes;
}

void Terminal::check_size() {
    resized = 0;
    winsize ws;
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0) {
        lines_ = ws.ws_row;
        columns_ = ws.ws_col;
    }
    redraw_all_ = true;
    next_status_ = 0; // made again for the new width
}

// ---- input and the rest ----

// Input is left in the tty: the keys before it wait still.
bool Terminal::holding() const {
    if (feed) return feed->typed_count() >= feed_room;
    return keys_.full() || decoder_.has_key();
}

bool Terminal::read_keys(int64_t now_ns) {
    // Bytes read together count as arriving together; one held from an
    // earlier call has had its chance to be followed.
    decoder_.expire(now_ns / 1'000'000);
    bool typed = false, drained = false;
    for (int n = 0;; ++n) {
        while (decoder_.has_key() && (feed || !keys_.full())) {
            if (feed)
                feed->typed(decoder_.take());
            else
                keys_.push(decoder_.take());
        }
        // What a wait has just seen needs no second look, and a read that
        // took less than it could has left the tty empty: a key's way to
        // the program is one read.
        if ((feed && n == read_chunk) || holding() || input_dead_ || drained) break;
        if (!input_seen_ && !input_ready(0)) break;
        input_seen_ = false;
        // With no feed, a byte at a time: what the buffer has no room for
        // stays in the tty.
        uint8_t buf[512];
        ssize_t got = ::read(fd_, buf, feed ? sizeof buf : 1);
        if (got < 0 && errno == EINTR) continue;
        drained = feed && got < (ssize_t)sizeof buf;
        if (got <= 0) {
            // The tty hung up: stop asking it, and end as SIGHUP would, for
            // that may never come (a wrapper ignoring it passes none on) and
            // no one can reach the program any more.
            input_dead_ = true;
            if (!stop_requested) stop_requested = 1;
            break;
        }
        typed = true;
        for (ssize_t i = 0; i < got; ++i)
            decoder_.feed(buf[i], now_ns / 1'000'000);
    }
    return typed;
}

void Terminal::poll(int64_t now_ns) {
    if (closed_) return;
    if (stop_asked) stop_job();
    if (suspended_) return;
    const int64_t now_ms = now_ns / 1'000'000;
    if (continued) {
        // Stopped by something else: whoever ran meanwhile may have set the
        // tty's modes and the screen as they liked.
        continued = 0;
        input_seen_ = false; // and may have read what a wait saw
        termios in = input_modes(saved_modes);
        tcsetattr(fd_, TCSADRAIN, &in);
        if (full_) {
            redraw_all_ = true;
            pen_ = pen_unknown;
            cursor_shown_ = -1;
            paste_shown_ = false; // whoever it was may have switched it off
            paste_mode(true);
        }
    }
    if (!full_ && !no_screen_) {
        follow_steps();
        if (!full_) line_settle_fill(); // a fill that took the full screen is drawn below
        if (!full_) drawn_changes_ = video_.changes; // all followed
    }
    const bool typed = read_keys(now_ns);
    if (!full_) return;
    if (resized) check_size();
    if (status && now_ms >= next_status_) {
        next_status_ = now_ms + status_ms;
        // The whole text is what the row shows whenever it fits: composed
        // once for both, and squeezed again only when it has changed or
        // the row has.
        std::string whole = status(0);
        if (whole.size() <= (size_t)columns_)
            status_text_ = whole;
        else if (whole != status_whole_ || columns_ != status_columns_)
            status_text_ = status(columns_);
        status_whole_ = whole;
        status_columns_ = columns_;
        title_text_ = title_ok_ ? "tolvarn: " + whole : "";
    }
    if (short_ != (lines_ == rows - 1 && columns_ >= cols && row25_blank())) redraw_all_ = true;
    // A key just read reaches the program before the frame is drawn, so
    // that what it sends for the key is not kept waiting behind the
    // terminal; the frame comes on the next look without a key, or once it
    // has waited as long as a busy screen's frames do (keys that come
    // faster than the looks, a paste, still see their echo).
    if (typed && (put_off_since_ < 0 || now_ms - put_off_since_ < busy_refresh_ms)) {
        if (put_off_since_ < 0) put_off_since_ = now_ms;
        return;
    }
    put_off_since_ = -1;
    if (now_ms >= next_refresh_ && (redraw_all_ || video_.changes != drawn_changes_ ||
                                    status_text_ != shown_status_ || title_text_ != shown_title_)) {
        // A frame that comes as soon as it may continues a run of changes.
        if (now_ms > next_refresh_ + refresh_ms) busy_since_ = now_ms;
        redraw();
        next_refresh_ =
            now_ms + (now_ms - busy_since_ >= busy_after_ms ? busy_refresh_ms : refresh_ms);
    }
}

bool Terminal::wait_input(int64_t ns, pollfd *more, int n) {
    if (ns <= 0) return false;
    const bool listen = !closed_ && !suspended_ && !input_dead_ && !holding();
    if (listen && decoder_.waiting())
        ns = std::min<int64_t>(ns, KeyDecoder::esc_wait_ms * 1'000'000);
    pollfd p[9] = {{fd_, POLLIN, 0}};
    n = std::clamp(n, 0, 8);
    for (int i = 0; i < n; ++i)
        p[1 + i] = more[i];
    // To the nanosecond: a wait that ended late would leave the emulated
    // clock behind the host's, and the line would lose the difference.
    const timespec t{time_t(ns / 1'000'000'000), long(ns % 1'000'000'000)};
    ::ppoll(listen ? p : p + 1, nfds_t(n + (listen ? 1 : 0)), &t, nullptr);
    for (int i = 0; i < n; ++i)
        more[i].revents = p[1 + i].revents;
    if (listen && (p[0].revents & POLLIN)) input_seen_ = true;
    return listen && p[0].revents;
}

void Terminal::bell(bool on) {
    if (!on || closed_ || suspended_ || no_screen_) return;
    const int64_t now = mono_ms();
    if (now - last_bell_ < bell_gap_ms) return;
    last_bell_ = now;
    if (!full_) follow_steps(); // the text before the bell comes first
    if (full_) {
        out_ += caps_.bel;
        flush_out();
    } else
        line_write("\a", 1);
}

void Terminal::suspend() {
    if (closed_ || suspended_) return;
    follow_steps(); // what was written before the shell stays above it
    if (full_) {
        paste_mode(false);
        leave_screen();
        end_line();
    }
    tcsetattr(fd_, TCSADRAIN, &saved_modes);
    suspended_ = true;
    input_seen_ = false; // the command run meanwhile reads the tty itself
}

void Terminal::resume() {
    if (closed_ || !suspended_) return;
    suspended_ = false;
    termios in = input_modes(saved_modes);
    tcsetattr(fd_, TCSADRAIN, &in);
    decoder_.end_paste();
    if (full_)
        enter_screen();
    else
        take_full(); // what the shell printed left line mode's place unknown
    if (!full_) return;
    paste_mode(true);
    check_size(); // the terminal may have been resized while the shell ran
    redraw();
}

void Terminal::close() {
    if (closed_) return;
    if (!suspended_) follow_steps(); // the program's last text, written since the last poll
    video_.follow(false);
    closed_ = true;
    if (full_) {
        set_title("");
        flush_out();
        if (!suspended_) {
            paste_mode(false);
            leave_screen();
            end_line();
        }
        drop_terminfo();
    }
    tcsetattr(fd_, TCSADRAIN, &saved_modes);
    ::close(fd_);
    if (tty_fd == fd_) tty_fd = -1;
    if (instance_ == this) {
        for (size_t i = 0; i < std::size(all_signals); ++i)
            sigaction(all_signals[i], &old_actions[i], nullptr);
        instance_ = nullptr;
    }
}

} // namespace emu
