// The kernel's termios, which carries any bit rate (BOTHER) where the C
// library's does not; it cannot share a file with <termios.h>.
#pragma once

#include <asm/termbits.h>

namespace emu::lines {

// The kernel's raw mode: bytes through untouched both ways.
inline void make_raw(termios2 &t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                           ICRNL | IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

} // namespace emu::lines
