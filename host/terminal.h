// The emulated PC's screen, keyboard and speaker shown to a person in their
// own terminal.
//
// Until the program first positions or clears the screen, what it writes is
// plain text flowing like a teletype, and it is passed to the user's terminal
// as ordinary output, so that the usage text or an error stays there after
// the program ends. From then on the terminal shows the whole 80 x 25 screen,
// redrawn from the cells at a steady rate (never per character), and is given
// back restored on every way out.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "devices/keyboard.h"
#include "devices/video.h"
#include "host/key_feed.h"
#include "host/keys.h"

struct pollfd;

namespace emu {

// A code page 437 byte as the UTF-8 bytes of its glyph, made once from
// cp437_table, so that drawing a cell converts nothing.
struct Utf8Glyph {
    char bytes[4];
    uint8_t n;
};
const Utf8Glyph &cp437_utf8(uint8_t c);

class Terminal {
  public:
    // Why the terminal on `fd` cannot show the PC's screen (TERM unset or
    // unknown, or a terminal without cursor addressing), as a message for the
    // user; empty when it can.
    static std::string unusable(int fd);

    // Takes the user's terminal on `fd`, which must be a tty (the controlling
    // terminal, whatever standard input and output are); the Terminal owns
    // `fd` from then on. Returns nullptr, closing `fd`, when it is no tty.
    static Terminal *open(Video &video, Keyboard &keys, int fd);

    // With no terminal at all: SIGTERM, SIGHUP and SIGINT still set
    // stop_requested, so that the program ends through its closing sequence.
    static void catch_stops();

    void bell(bool on); // the speaker: a bell when it turns on

    // Passes on the screen's writes line mode has yet to follow: called
    // before the program's other output reaches the user (its standard
    // output redirected), so that the two come in the program's order.
    void catch_up() {
        if (!suspended_) follow_steps();
    }

    // While the screen is still in line mode, the video's writes since the
    // last poll are followed in order: those a teletype would make (a glyph
    // at the cursor, the cursor moving on by one, to the left edge, or one
    // row down, the rows scrolled up from the bottom) are passed on as text;
    // any other change takes the full screen.
    //
    // Reads pending input into `feed`, which paces it to the PC (without
    // one, into the keyboard buffer as far as it has room; the rest waits in
    // the tty), and redraws the screen when `now_ns` has passed the next
    // refresh. Cheap to call often. Kept a call of its own, so that a
    // profile can count the terminal's share by it.
    [[gnu::noinline]] void poll(int64_t now_ns);

    KeyFeed *feed = nullptr;

    // The text of the status line shown below the PC's 25 rows when the
    // terminal has a row to spare (`width` its columns), and in the
    // terminal's title when it has one (`width` 0: as long as it is). Asked
    // a few times a second.
    std::function<std::string(int width)> status;

    // The next look has something to show: a frame a key put off, or
    // writes to the screen not yet passed on. The PC's idle wait does not
    // sleep past the looks meanwhile.
    bool frame_owed() const {
        if (closed_ || suspended_ || no_screen_) return false;
        if (!full_) return video_.changes != drawn_changes_;
        return put_off_since_ >= 0 || redraw_all_ || video_.changes != drawn_changes_;
    }

    // A key was read at the last look and its frame waits for the next.
    bool frame_put_off() const { return put_off_since_ >= 0; }

    // Sleeps up to `ns` nanoseconds, waking at once for input or for any
    // of `more` (other descriptors the PC waits on; their revents are set).
    // True when the terminal has input (or hung up): poll() will find it.
    bool wait_input(int64_t ns, pollfd *more = nullptr, int n = 0);

    // The full screen steps aside (a shell runs in the user's terminal) and
    // comes back, redrawn exactly as the cells are.
    void suspend();
    void resume();

    // Gives the terminal back as it was. Safe to call more than once and
    // from a signal handler's path.
    void close();
    // The terminal's cursor was left after text on its line: the screen was
    // never taken, and line mode's last line has no end.
    bool line_left_open() const { return !full_ && !no_screen_ && (line_col_ > 0 || line_wrap_); }

    // Set when SIGTERM, SIGHUP, SIGINT or SIGQUIT arrived, or the tty hung up: the PC
    // then types Alt-X so that the program ends through its own closing sequence.
    static volatile int stop_requested;
    // The signal that asked (0: the terminal went away).
    static volatile int stop_signal;
    // A stop's Alt-X typed at `host` on the host's clock and `emulated` on
    // the PC's (the same in virtual time): the program has a second of both
    // from then to end, the PC's own second where it runs slower than the
    // host. While the user's interpreter runs, the second starts again
    // once it is gone.
    static void stop_typed(int64_t host, int64_t emulated) {
        stop_deadline_ = host + 1'000'000'000;
        stop_emulated_deadline_ = emulated + 1'000'000'000;
    }
    static void stop_held(int64_t host, int64_t emulated) {
        if (stop_requested == 2) stop_typed(host, emulated);
    }
    static bool stop_overdue(int64_t host, int64_t emulated) {
        return stop_requested == 2 && host >= stop_deadline_ && emulated >= stop_emulated_deadline_;
    }
    // "the program did not end within a second of SIGTERM"
    static std::string stop_overdue_reason();

    int fd() const { return fd_; }

    ~Terminal() { close(); }

  private:
    static int64_t stop_deadline_, stop_emulated_deadline_;
    Terminal(Video &video, Keyboard &keys, int fd) : video_(video), keys_(keys), fd_(fd) {}
    Video &video_;
    Keyboard &keys_;
    int fd_; // the user's terminal: keys in, the screen out

    // Line mode: where the user's terminal cursor is, in PC screen cells.
    // `line_wrap_`: a glyph went into column 80 and the terminal waits to wrap.
    int line_row_ = 0, line_col_ = 0;
    bool line_wrap_ = false;
    uint16_t shadow_[Video::cells_n]; // the cells as line mode last passed them on
    uint16_t seen_[Video::cells_n];   // the cells as of the step being followed
    std::vector<Video::Step> steps_;
    int fill_lo_ = -1, fill_hi_ = -1; // cells filled since line mode last looked

    bool full_ = false; // the full screen is taken
    // Line mode's last line had no end when the full screen was taken: the
    // terminal's own screen comes back with the cursor put at its start.
    bool line_unended_ = false;
    bool no_screen_ = false; // no terminfo for TERM: nothing more is shown
    bool suspended_ = false;
    bool closed_ = false;

    KeyDecoder decoder_;
    bool input_dead_ = false; // the tty hung up
    bool input_seen_ = false; // a wait saw input that is still unread

    std::string status_text_, shown_status_, title_text_, shown_title_;
    std::string status_whole_; // the status unsqueezed, as last composed
    int status_columns_ = 0;   // the width it was last squeezed to
    int64_t next_status_ = 0;
    bool title_ok_ = false;     // the terminal has a title (or status line) to set
    bool title_pushed_ = false; // the title was saved on the terminal's stack
    std::string title_start_, title_end_, title_clear_;
    bool short_ = false; // a 24-row terminal showing rows 1-24 (row 25 is blank)
    int64_t next_refresh_ = 0;
    int64_t put_off_since_ = -1; // ms: since a key came in, the frame waits for a look without one
    int64_t busy_since_ = 0;     // when the screen began changing in every frame
    uint64_t drawn_changes_ = 0;
    bool redraw_all_ = true;
    int64_t last_bell_ = -1000;

    // The full screen is drawn with the terminal's own sequences, from what
    // it is known to show: the cells, its cursor and its pen. A frame sends
    // only what differs, and one write carries it.
    struct Caps {
        std::string smcup, rmcup, smkx, rmkx, clear, sgr0, bold, rev, cnorm, civis, bel, cud1, cuf1;
        const char *cup = nullptr, *hpa = nullptr, *ech = nullptr, *csr = nullptr, *indn = nullptr,
                   *ind = nullptr;
        bool am = false, xenl = false, bce = false;
    } caps_;
    int lines_ = Video::rows, columns_ = Video::cols; // the terminal's size
    uint16_t shown_[Video::cells_n];                  // what the terminal shows of the PC's cells
    bool known_[Video::cells_n];                      // ... where it is known
    int at_row_ = -1, at_col_ = -1;                   // the terminal's cursor, -1 unknown
    int region_top_ = -1, region_bottom_ = -1; // the scroll region set, -1: the whole terminal
    int pen_ = -1; // its colours: a PC attribute (no blink), or a pen_ value below
    static constexpr int pen_unknown = -1, pen_plain = -2;
    int cursor_shown_ = -1; // the cursor's visibility as last set, -1 unknown
    std::string out_;       // the frame being made
    bool colour_ = false, colours16_ = false;
    std::string pen_all_[128];           // from any pen to a PC attribute
    std::string pen_fg_[16], pen_bg_[8]; // the colours alone
    bool pen_bold_[128] = {}, pen_rev_[128] = {};

    // The terminal's bracketed paste: on while the full screen is shown.
    std::string paste_on_, paste_off_;
    bool paste_shown_ = false;

    // What puts the terminal back from a fatal signal, where curses may not run.
    char reset_seq_[256] = {};
    int reset_len_ = 0;

    static Terminal *instance_;
    static void on_stop(int sig);
    static void on_fatal(int sig);
    static void on_winch(int sig);
    static void on_job(int sig);
    void stop_job();
    static void at_exit();

    void line_write(const char *s, int n);
    void follow_steps();
    void line_cell(int index, uint16_t cell);
    void line_cursor(int index);
    void line_fill(int first, int count);
    void line_glyph(int index, uint16_t cell);
    bool line_move(int target);
    bool line_settle_fill();
    bool line_scrolled() const;
    void take_full();
    void end_line();
    void start_screen();
    static bool load_terminfo(int fd);
    static void drop_terminfo();
    void enter_screen();
    void leave_screen();
    void redraw();
    void check_size();
    void make_pens();
    void set_pen(int attr);
    void move_to(int row, int col);
    void draw_cell(int row, int col, uint16_t cell);
    bool scroll_rows(bool *dirty);
    void plain_text(int row, const std::string &text, bool pad);
    void flush_out();
    void whole_region();
    void address(int row, int col);
    int erase_run(int row, int col, int end);
    int draw_cells(int row, int lo, int end, int pen);
    struct RowState;
    void draw_row(int row, int lo, int end);
    bool read_keys(int64_t now_ns); // true when it read any byte
    bool holding() const;
    bool row25_blank() const;
    static bool looks_same(uint16_t a, uint16_t b);
    void draw_status();
    void set_title(const std::string &text);
    void paste_mode(bool on);
    void tty_write(const char *s, int n);
    void emergency_restore();
};

} // namespace emu
