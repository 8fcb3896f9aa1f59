#include "host/terminal.h"

#include <algorithm>
#include <cerrno>
#include <clocale>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <langinfo.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

// Last: curses defines macros that would clash with ordinary names.
#define NCURSES_WIDECHAR 1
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

// PC colour (0-7) to curses colour.
constexpr short curses_colour[8] = {COLOR_BLACK, COLOR_BLUE,    COLOR_GREEN,  COLOR_CYAN,
                                    COLOR_RED,   COLOR_MAGENTA, COLOR_YELLOW, COLOR_WHITE};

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

Terminal *Terminal::open(Video &video, Keyboard &keys, int fd) {
    termios found;
    if (instance_ || fd < 0 || !isatty(fd) || tcgetattr(fd, &found) != 0) {
        if (fd >= 0) ::close(fd);
        return nullptr;
    }
    auto *t = new Terminal(video, keys, fd);
    tty_fd = fd;
    saved_modes = found;
    // Glyphs are Unicode: curses needs a UTF-8 character type to draw them.
    setlocale(LC_CTYPE, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0) setlocale(LC_CTYPE, "C.UTF-8");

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
    char buf[4];
    line_write(buf, utf8_encode(cp437_unicode(uint8_t(cell)), buf));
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
    start_curses();
}

// After endwin: a new line, so that what comes next keeps line mode's text.
void Terminal::end_line() {
    if (!line_unended_) return;
    line_unended_ = false;
    line_write("\n", 1);
}

void Terminal::start_curses() {
    FILE *out = out_file_ ? static_cast<FILE *>(out_file_) : fdopen(dup(fd_), "w");
    FILE *in = in_file_ ? static_cast<FILE *>(in_file_) : fdopen(dup(fd_), "r");
    out_file_ = out;
    in_file_ = in;
    SCREEN *sp = out && in ? newterm(nullptr, out, in) : nullptr;
    if (!sp) {
        no_screen_ = true; // no usable TERM: the PC runs on unseen
        return;
    }
    screen_ = sp;
    set_term(sp);
    raw();
    noecho();
    nonl();
    keypad(stdscr, TRUE);
    nodelay(stdscr, TRUE);
    typeahead(-1); // input is read here, not by curses: never hold back output for it
    colour_ = has_colors();
    if (colour_) {
        start_color();
        use_default_colors();
        colours16_ = COLORS >= 16;
    }
    std::fill(std::begin(pairs_), std::end(pairs_), short(0));
    next_pair_ = 1;
    // The title: through the terminal's status line when terminfo has one,
    // else the title sequence of the xterm family, whose entries leave it out.
    const char *tsl = tigetstr("tsl"), *fsl = tigetstr("fsl"), *dsl = tigetstr("dsl");
    auto cap = [](const char *c) { return c && c != reinterpret_cast<char *>(-1); };
    const char *term = getenv("TERM");
    if (tigetflag("hs") > 0 && cap(tsl) && cap(fsl)) {
        title_ok_ = true;
        title_start_ = tsl;
        title_end_ = fsl;
        title_clear_ = cap(dsl) ? dsl : "";
    } else if (term && strncmp(term, "xterm", 5) == 0) {
        title_ok_ = true;
        title_start_ = "\033]2;";
        title_end_ = "\007";
        if (!title_pushed_) tty_write("\033[22;2t", 7); // save the title to put it back
        title_pushed_ = true;
    }
    // Pastes come bracketed, so that what is pasted is told from what is
    // typed. A terminal whose entry lacks the mode is sent the usual one:
    // one that does not know it ignores it.
    paste_on_ = cap(tigetstr("BE")) ? tigetstr("BE") : "\033[?2004h";
    paste_off_ = cap(tigetstr("BD")) ? tigetstr("BD") : "\033[?2004l";
    reset_len_ = 0;
    for (const char *cap : {"sgr0", "cnorm", "rmkx", "rmcup"})
        append_cap(reset_seq_, reset_len_, int(sizeof reset_seq_), cap);
    if (reset_len_ + int(paste_off_.size()) <= int(sizeof reset_seq_)) {
        memcpy(reset_seq_ + reset_len_, paste_off_.data(), paste_off_.size());
        reset_len_ += int(paste_off_.size());
    }
    // Until a screen has been through endwin() once, ncurses flushes its
    // output after every cursor motion, so a frame would reach the terminal
    // row by row, a write each. Leaving and coming back before anything is
    // drawn makes each frame one write.
    endwin();
    doupdate();
    full_ = true;
    paste_mode(true);
    redraw_all_ = true;
    next_refresh_ = 0;
}

void Terminal::paste_mode(bool on) {
    if (on == paste_shown_) return;
    const std::string &seq = on ? paste_on_ : paste_off_;
    tty_write(seq.data(), int(seq.size()));
    paste_shown_ = on;
}

int Terminal::colour_attr(uint8_t attr, short *pair) {
    const int fg = attr & 15, bg = (attr >> 4) & 7; // bit 7 (blink) is not shown
    *pair = 0;
    if (!colour_) return (bg ? A_REVERSE : 0) | (fg & 8 ? A_BOLD : 0);
    const int key = colours16_ ? bg * 16 + fg : bg * 16 + (fg & 7);
    if (pairs_[key] == 0) {
        if (next_pair_ < COLOR_PAIRS) {
            const short f = short(curses_colour[fg & 7] + (colours16_ && (fg & 8) ? 8 : 0));
            init_pair(next_pair_, f, curses_colour[bg]);
            pairs_[key] = next_pair_++;
        } else {
            pairs_[key] = -1; // out of pairs: the terminal's own colours
        }
    }
    *pair = std::max<short>(pairs_[key], 0);
    return !colours16_ && (fg & 8) ? A_BOLD : 0;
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
    std::string seq;
    if (!text.empty())
        seq = title_start_ + text + title_end_;
    else if (title_pushed_)
        seq = "\033[23;2t"; // the title the terminal had before
    else
        seq = title_clear_;
    if (text.empty()) title_pushed_ = false;
    tty_write(seq.data(), int(seq.size()));
}

// Below the PC's 25 rows, never over one of its cells.
void Terminal::draw_status() {
    shown_status_ = status_text_;
    if (LINES <= rows) return;
    wattr_set(stdscr, A_REVERSE, 0, nullptr);
    wmove(stdscr, rows, 0);
    wclrtoeol(stdscr);
    mvwaddnstr(stdscr, rows, 0, status_text_.c_str(), COLS);
    for (int c = int(status_text_.size()); c < COLS; ++c)
        waddch(stdscr, ' ');
    wattr_set(stdscr, A_NORMAL, 0, nullptr);
}

void Terminal::redraw() {
    // An 80 x 24 terminal shows rows 1-24 while row 25 is blank; otherwise a
    // terminal too small for the PC's screen shows what fits and a notice.
    short_ = LINES == rows - 1 && COLS >= cols && row25_blank();
    const bool small = !short_ && (LINES < rows || COLS < cols);
    const int show_rows = short_ ? rows - 1 : small ? std::min(rows, LINES - 1) : rows;
    const int show_cols = std::min(cols, COLS);
    const bool all = redraw_all_;
    if (redraw_all_) {
        werase(stdscr);
        clearok(curscr, TRUE);
        redraw_all_ = false;
    }
    // Curses compares with the terminal itself; only cells that changed
    // since the last frame are handed over again (a flood changes the pane
    // and nothing else).
    for (int r = 0; r < rows; ++r) {
        int lo = 0, hi = 0;
        if (!video_.take_row(r, &lo, &hi) && !all) continue;
        if (r >= show_rows) continue;
        if (all) lo = 0, hi = cols;
        for (int c = lo; c < std::min(hi, show_cols); ++c) {
            const uint16_t cell = video_.cells[r * cols + c];
            if (!all && cell == drawn_[r * cols + c]) continue;
            drawn_[r * cols + c] = cell;
            const wchar_t glyph[2] = {wchar_t(cp437_unicode(uint8_t(cell))), 0};
            short pair;
            const attr_t a = attr_t(colour_attr(uint8_t(cell >> 8), &pair));
            cchar_t cc;
            setcchar(&cc, glyph, a, pair, nullptr);
            mvwadd_wch(stdscr, r, c, &cc); // ERR in the bottom corner, yet drawn
        }
    }
    if (small && LINES > 0) {
        char note[80];
        snprintf(note, sizeof note, "terminal is %dx%d, the PC screen is 80x25", COLS, LINES);
        wattr_set(stdscr, A_REVERSE, 0, nullptr);
        mvwaddnstr(stdscr, LINES - 1, 0, note, COLS);
        wattr_set(stdscr, A_NORMAL, 0, nullptr);
    }
    if (all || status_text_ != shown_status_ || title_text_ != shown_title_) {
        draw_status();
        set_title(title_text_);
    }
    const int cur = video_.cursor;
    if (cur >= 0 && cur < cells_n && cur / cols < show_rows && cur % cols < show_cols) {
        wmove(stdscr, cur / cols, cur % cols);
        curs_set(1);
    } else {
        curs_set(0);
    }
    wnoutrefresh(stdscr);
    doupdate();
    drawn_changes_ = video_.changes;
}

void Terminal::check_size() {
    resized = 0;
    winsize ws;
    if (ioctl(fd_, TIOCGWINSZ, &ws) == 0 && ws.ws_row > 0 && ws.ws_col > 0)
        resizeterm(ws.ws_row, ws.ws_col);
    redraw_all_ = true;
    next_status_ = 0; // made again for the new width
}

// ---- input and the rest ----

// Input is left in the tty: the keys before it wait still.
bool Terminal::holding() const {
    if (feed) return feed->typed_count() >= feed_room;
    return keys_.full() || decoder_.has_key();
}

void Terminal::read_keys(int64_t now_ns) {
    // Bytes read together count as arriving together; one held from an
    // earlier call has had its chance to be followed.
    decoder_.expire(now_ns / 1'000'000);
    for (int n = 0;; ++n) {
        while (decoder_.has_key() && (feed || !keys_.full())) {
            if (feed)
                feed->typed(decoder_.take());
            else
                keys_.push(decoder_.take());
        }
        if ((feed && n == read_chunk) || holding() || input_dead_ || !input_ready(0)) break;
        // With no feed, a byte at a time: what the buffer has no room for
        // stays in the tty.
        uint8_t buf[512];
        ssize_t got = ::read(fd_, buf, feed ? sizeof buf : 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) {
            // The tty hung up: stop asking it, and end as SIGHUP would, for
            // that may never come (a wrapper ignoring it passes none on) and
            // no one can reach the program any more.
            input_dead_ = true;
            if (!stop_requested) stop_requested = 1;
            break;
        }
        for (ssize_t i = 0; i < got; ++i)
            decoder_.feed(buf[i], now_ns / 1'000'000);
    }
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
        termios in = input_modes(saved_modes);
        tcsetattr(fd_, TCSADRAIN, &in);
        if (full_) {
            redraw_all_ = true;
            paste_shown_ = false; // whoever it was may have switched it off
            paste_mode(true);
        }
    }
    if (!full_ && !no_screen_) {
        follow_steps();
        if (!full_) line_settle_fill(); // a fill that took the full screen is drawn below
    }
    read_keys(now_ns);
    if (!full_) return;
    if (resized) check_size();
    if (status && now_ms >= next_status_) {
        next_status_ = now_ms + status_ms;
        status_text_ = status(COLS);
        title_text_ = title_ok_ ? "tolvarn: " + status(0) : "";
    }
    if (short_ != (LINES == rows - 1 && COLS >= cols && row25_blank())) redraw_all_ = true;
    if (now_ms >= next_refresh_ && (redraw_all_ || video_.changes != drawn_changes_ ||
                                    status_text_ != shown_status_ || title_text_ != shown_title_)) {
        // A frame that comes as soon as it may continues a run of changes.
        if (now_ms > next_refresh_ + refresh_ms) busy_since_ = now_ms;
        redraw();
        next_refresh_ =
            now_ms + (now_ms - busy_since_ >= busy_after_ms ? busy_refresh_ms : refresh_ms);
    }
}

bool Terminal::wait_input(int ms, pollfd *more, int n) {
    if (ms <= 0) return false;
    const bool listen = !closed_ && !suspended_ && !input_dead_ && !holding();
    if (listen && decoder_.waiting()) ms = std::min<int>(ms, int(KeyDecoder::esc_wait_ms));
    pollfd p[9] = {{fd_, POLLIN, 0}};
    n = std::clamp(n, 0, 8);
    for (int i = 0; i < n; ++i)
        p[1 + i] = more[i];
    ::poll(listen ? p : p + 1, nfds_t(n + (listen ? 1 : 0)), ms);
    for (int i = 0; i < n; ++i)
        more[i].revents = p[1 + i].revents;
    return listen && p[0].revents;
}

void Terminal::bell(bool on) {
    if (!on || closed_ || suspended_ || no_screen_) return;
    const int64_t now = mono_ms();
    if (now - last_bell_ < bell_gap_ms) return;
    last_bell_ = now;
    if (!full_) follow_steps(); // the text before the bell comes first
    if (full_)
        beep();
    else
        line_write("\a", 1);
}

void Terminal::suspend() {
    if (closed_ || suspended_) return;
    follow_steps(); // what was written before the shell stays above it
    if (full_) {
        paste_mode(false);
        def_prog_mode();
        endwin();
        end_line();
    }
    tcsetattr(fd_, TCSADRAIN, &saved_modes);
    suspended_ = true;
}

void Terminal::resume() {
    if (closed_ || !suspended_) return;
    suspended_ = false;
    termios in = input_modes(saved_modes);
    tcsetattr(fd_, TCSADRAIN, &in);
    decoder_.end_paste();
    if (full_)
        reset_prog_mode();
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
        if (!suspended_) {
            paste_mode(false);
            endwin();
            end_line();
        }
        delscreen(static_cast<SCREEN *>(screen_));
        screen_ = nullptr;
    }
    for (void *f : {out_file_, in_file_})
        if (f) fclose(static_cast<FILE *>(f));
    out_file_ = in_file_ = nullptr;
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
