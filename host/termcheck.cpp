// Whether the user's terminal can show the PC's screen, asked of terminfo
// before anything starts. Apart from the terminal itself: <term.h> defines a
// macro for every capability name.
#include "host/terminal.h"

#include <cstdlib>
#include <string>

#define NCURSES_WIDECHAR 1
#define NCURSES_NOMACROS 1
#include <curses.h>
#include <term.h>

namespace emu {

std::string Terminal::unusable(int fd) {
    const char *name = getenv("TERM");
    const std::string advice = "; set TERM to the type of the terminal (e.g. TERM=xterm-256color) "
                               "or run tolvarn in one that can, such as xterm";
    if (!name || !*name)
        return "tolvarn: TERM is not set, so the PC's screen cannot be shown" + advice;
    int err = 0;
    if (setupterm(name, fd, &err) != OK)
        return std::string("tolvarn: the terminal type TERM=") + name +
               " is unknown here (no terminfo entry), so the PC's screen cannot be shown" + advice;
    const char *cup = tigetstr("cup");
    const bool places =
        cup && cup != reinterpret_cast<char *>(-1) && tigetflag("hc") <= 0 && tigetflag("gn") <= 0;
    del_curterm(cur_term);
    if (!places)
        return std::string("tolvarn: the terminal (TERM=") + name +
               ") cannot place the cursor, so the PC's screen cannot be shown" + advice;
    return "";
}

// The full screen's capabilities are read through tigetstr from here on.
bool Terminal::load_terminfo(int fd) {
    int err = 0;
    return setupterm(nullptr, fd, &err) == OK;
}

void Terminal::drop_terminfo() {
    if (cur_term) del_curterm(cur_term);
}

} // namespace emu
