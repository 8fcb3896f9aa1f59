#include "host/lines/tty.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "host/lines/raw.h"
#include <linux/serial.h>

namespace emu {

using lines::errno_text;
using lines::ms;

namespace {

// Who holds the flock on the file open at `fd`, as the kernel lists its
// locks: "picocom (process 4711)", or "another program" when it is not
// listed (a lock from another PID namespace shows no process).
std::string lock_holder(int fd) {
    const std::string unknown = "another program";
    struct stat st;
    if (fstat(fd, &st) != 0) return unknown;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%llu", major(st.st_dev), minor(st.st_dev),
                  (unsigned long long)st.st_ino);
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        // "1: FLOCK  ADVISORY  WRITE 4711 00:19:5 0 EOF"; a waiter's has "->".
        std::istringstream words(line);
        std::string number, kind, mode, access, where;
        long pid = 0;
        if (!(words >> number >> kind >> mode >> access >> pid >> where)) continue;
        if (kind != "FLOCK" || where != id || pid <= 0) continue;
        std::string name;
        std::getline(std::ifstream("/proc/" + std::to_string(pid) + "/comm"), name);
        return (name.empty() ? "process " + std::to_string(pid)
                             : name + " (process " + std::to_string(pid) + ")");
    }
    return unknown;
}

} // namespace

bool MarkDecoder::push(uint8_t b, LineChar &out, uint8_t error_kind) {
    switch (state_) {
    case 1:
        if (b == 0xFF) {
            state_ = 0;
            out = LineChar{0xFF, 0};
            return true;
        }
        if (b == 0) {
            state_ = 2;
            return false;
        }
        // Not a mark the kernel makes: take both as they came.
        state_ = 0;
        out = LineChar{b, 0};
        return true;
    case 2:
        state_ = 0;
        out = LineChar{b, error_kind};
        return true;
    default:
        if (b == 0xFF) {
            state_ = 1;
            return false;
        }
        out = LineChar{b, 0};
        return true;
    }
}

bool TtyLine::open(std::string &why) {
    fd_ = ::open(where_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd_ < 0) {
        why = errno_text(errno);
        return false;
    }
    termios2 t;
    if (!isatty(fd_) || ioctl(fd_, TCGETS2, &t) != 0) {
        why = "not a serial port";
        return false;
    }
    // Serial programs take an exclusive lock on the device they use, so that
    // two of them do not split its bytes between them without a word. The
    // lock goes with the descriptor.
    if (flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        locked_ = errno == EWOULDBLOCK;
        why = locked_ ? where_ + " is in use: " + lock_holder(fd_) + " holds its lock"
                      : "cannot lock " + where_ + ": " + errno_text(errno);
        return false;
    }
    // Raw, no modem control of its own (CLOCAL: DCD is a pin the chip reads,
    // not a hang-up), errors marked so that they reach RR1.
    lines::make_raw(t);
    t.c_iflag |= INPCK | PARMRK;
    t.c_cflag |= CLOCAL;
    if (ioctl(fd_, TCSETS2, &t) != 0) {
        why = "cannot set its modes: " + errno_text(errno);
        return false;
    }
    serial_icounter_struct ic{};
    counters_ = ioctl(fd_, TIOCGICOUNT, &ic) == 0;
    frame_count_ = (uint32_t)ic.frame;
    parity_count_ = (uint32_t)ic.parity;
    break_count_ = (uint32_t)ic.brk;
    peer_ = true;
    apply_pins(); // opening raised RTS and DTR; the chip has them off after reset
    return true;
}

void TtyLine::lose_peer() {
    marks_.reset();
    HostLine::lose_peer();
}

void TtyLine::check(int64_t now) {
    if (peer_ && lines::gone(fd_)) lose_peer();
    if (now < next_slow_check_) return;
    next_slow_check_ = now + 100 * ms;
    if (peer_) {
        int pins = 0;
        if (ioctl(fd_, TIOCMGET, &pins) == 0) {
            cts_ = pins & TIOCM_CTS;
            dcd_ = pins & TIOCM_CD;
        } else {
            cts_ = dcd_ = true; // a port without modem lines
        }
    } else {
        // Unplugged: the device comes back under its name.
        next_slow_check_ = now + 500 * ms;
        std::string why;
        if (open(why)) {
            followed_ = false;
            apply_settings();
        } else if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }
}

uint8_t TtyLine::error_kind() {
    const uint8_t guess = settings_.framing.parity ? rx_parity : rx_framing;
    if (!counters_) return guess;
    serial_icounter_struct ic{};
    if (ioctl(fd_, TIOCGICOUNT, &ic) != 0) return guess;
    uint8_t kind = 0;
    if ((uint32_t)ic.parity != parity_count_) kind |= rx_parity;
    if ((uint32_t)ic.frame != frame_count_) kind |= rx_framing;
    if ((uint32_t)ic.brk != break_count_) kind |= rx_framing | line_break;
    parity_count_ = (uint32_t)ic.parity;
    frame_count_ = (uint32_t)ic.frame;
    break_count_ = (uint32_t)ic.brk;
    return kind ? kind : uint8_t(rx_framing);
}

int TtyLine::read(LineChar *out, int room) {
    uint8_t buf[1024];
    ssize_t n = read_bytes(buf, std::min(room, (int)sizeof buf));
    int got = 0;
    for (ssize_t i = 0; i < n; ++i) {
        LineChar c;
        // The counters are asked only when a mark completes.
        if (marks_.push(buf[i], c, 0)) {
            if (c.errors) c.errors = error_kind();
            out[got++] = c;
        }
    }
    return got;
}

Described TtyLine::describe(bool) const {
    return {"tty", where_, peer_ ? "open" : "gone"};
}

void TtyLine::follow(const LineSettings &settings, bool rts, bool dtr, bool space) {
    bool pins = rts != rts_out_ || dtr != dtr_out_;
    bool brk = space != break_out_;
    rts_out_ = rts;
    dtr_out_ = dtr;
    break_out_ = space;
    bool line = !(settings == settings_);
    settings_ = settings;
    if (!peer_) return;
    if (line || !followed_) apply_settings();
    if (pins) apply_pins();
    if (brk) ioctl(fd_, space ? TIOCSBRK : TIOCCBRK);
}

uint32_t line_cflag(const LineSettings &settings) {
    static constexpr tcflag_t sizes[4] = {CS5, CS6, CS7, CS8};
    const Framing &f = settings.framing;
    tcflag_t c = sizes[std::clamp(f.data_bits, 5, 8) - 5];
    if (f.parity) c |= PARENB | (f.parity == 1 ? PARODD : 0);
    // A UART has no 1.5 stop bits: two is the nearer that still frames.
    if (f.stop_halves > 2) c |= CSTOPB;
    return c;
}

void TtyLine::apply_settings() {
    if (fd_ < 0 || settings_.rate == 0) return;
    termios2 t;
    if (ioctl(fd_, TCGETS2, &t) != 0) return;
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= line_cflag(settings_) | BOTHER;
    t.c_ispeed = t.c_ospeed = settings_.rate;
    if (ioctl(fd_, TCSETS2, &t) == 0) followed_ = true;
}

void TtyLine::apply_pins() {
    if (fd_ < 0) return;
    int on = (rts_out_ ? TIOCM_RTS : 0) | (dtr_out_ ? TIOCM_DTR : 0);
    int off = (TIOCM_RTS | TIOCM_DTR) & ~on;
    if (on) ioctl(fd_, TIOCMBIS, &on);
    if (off) ioctl(fd_, TIOCMBIC, &off);
}

} // namespace emu
