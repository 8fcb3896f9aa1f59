// The program's arguments as DOS hands them over: one command tail of at
// most 126 characters, split at blanks. Both builds take only what such a
// tail can carry, so that each gives the program the same words.
#pragma once

#include <string>

#include "host/wiring.h"

namespace emu {

// Empty when `args` (the program's, without its name) fit a command tail;
// else the message that says which one does not and why.
inline std::string tail_cannot_carry(int argc, char *const *args) {
    size_t length = 0;
    for (int i = 0; i < argc; ++i) {
        const std::string a = args[i];
        const std::string which = "tolvarn: argument " + std::to_string(i + 1);
        if (a.empty()) return which + " is empty: a DOS command line has no empty argument";
        if (a.find_first_of(" \t\r\n") != std::string::npos)
            return which + " ('" + clipped(a) +
                   "') holds a blank or a line end: DOS would split it; give each word as an "
                   "argument of its own";
        length += 1 + a.size(); // each after a blank
    }
    if (length > 126)
        return "tolvarn: the arguments take " + std::to_string(length) +
               " characters with the blanks between them; a DOS command line holds 126";
    return "";
}

} // namespace emu
