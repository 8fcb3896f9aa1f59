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

#include "devices/keyboard.h"
#include "devices/video.h"
#include "host/keys.h"

struct pollfd;

namespace emu {

class Terminal {
  public:
    // Takes the user's terminal (standard input and output must be ttys).
    // Returns nullptr when there is none, and the PC then runs headless.
    static Terminal *open(Video &video, Keyboard &keys);

    // Called by the video surface after a change. While the screen is still in
    // line mode, a change that a teletype would make (a glyph at the cursor, the
    // cursor moving on by one, to the left edge, or one row down) is passed on as
    // text; any other change takes the full screen.
    void cell_written(int index);
    void cursor_moved(int index);
    void filled(int first, int count); // many cells at once (clear, scroll)

    void bell(bool on); // the speaker: a bell when it turns on

    // Reads pending input into the keyboard buffer (no more than it has room
    // for; the rest waits in the tty) and redraws the screen when `now_ms` has
    // passed the next refresh. Cheap to call often.
    void poll(int64_t now_ms);

    // Sleeps up to `ms` milliseconds, waking at once for input or for any
    // of `more` (other descriptors the PC waits on; their revents are set).
    // True when the terminal has input (or hung up): poll() will find it.
    bool wait_input(int ms, pollfd *more = nullptr, int n = 0);

    // The full screen steps aside (a shell runs in the user's terminal) and
    // comes back, redrawn exactly as the cells are.
    void suspend();
    void resume();

    // Gives the terminal back as it was. Safe to call more than once and
    // from a signal handler's path.
    void close();

    // Set when SIGTERM, SIGHUP, SIGINT or SIGQUIT arrived, or the tty hung up: the PC
    // then types Alt-X so that the program ends through its own closing sequence.
    static volatile int stop_requested;

    ~Terminal() { close(); }

  private:
    Terminal(Video &video, Keyboard &keys) : video_(video), keys_(keys) {}
    Video &video_;
    Keyboard &keys_;

    // Line mode: where the user's terminal cursor is, in PC screen cells.
    // `line_wrap_`: a glyph went into column 80 and the terminal waits to wrap.
    int line_row_ = 0, line_col_ = 0;
    bool line_wrap_ = false;
    uint16_t shadow_[Video::cells_n]; // the cells as line mode last saw them
    int fill_lo_ = -1, fill_hi_ = -1; // cells filled since line mode last looked

    bool full_ = false; // the full screen is taken
    // Line mode's last line had no end when the full screen was taken: the
    // terminal's own screen comes back with the cursor put at its start.
    bool line_unended_ = false;
    bool no_screen_ = false; // curses could not start: nothing more is shown
    bool suspended_ = false;
    bool closed_ = false;
    void *screen_ = nullptr; // the curses SCREEN

    KeyDecoder decoder_;
    bool input_dead_ = false; // the tty hung up
    int64_t next_refresh_ = 0;
    int64_t busy_since_ = 0; // when the screen began changing in every frame
    uint64_t drawn_changes_ = 0;
    uint16_t drawn_[Video::cells_n]; // the cells as curses was last given them
    bool redraw_all_ = true;
    int64_t last_bell_ = -1000;
    bool colour_ = false, colours16_ = false;
    short pairs_[128] = {}; // curses pair of each PC colour pair, 0 = not made yet
    short next_pair_ = 1;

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
    void line_glyph(int index);
    bool line_move(int target);
    bool line_settle_fill();
    bool line_scrolled() const;
    void take_full();
    void end_line();
    void start_curses();
    void redraw();
    void check_size();
    int colour_attr(uint8_t attr, short *pair);
    void read_keys(int64_t now_ms);
    void emergency_restore();
};

} // namespace emu
