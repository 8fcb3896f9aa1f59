#include "host/line.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sstream>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

// The kernel's own termios: it carries any bit rate (BOTHER), which the C
// library's does not. It cannot share a file with <termios.h>.
#include <asm/termbits.h>
#include <linux/serial.h>

namespace emu {

namespace {

constexpr int64_t ms = 1'000'000;
// Callers that may wait while a peer is connected; the kernel holds off more.
constexpr int listen_backlog = 16;

// ---- Published links, removable from a signal handler: fixed storage, and
// only async-signal-safe calls on the way out.
constexpr int max_links = 4;
struct Link {
    volatile bool used;
    char path[4096];
    char target[64];
};
Link links[max_links];

// Removes a link only while it is still ours: another run may have taken the path since.
void remove_link(Link &l) {
    if (!l.used) return;
    l.used = false;
    char now[64];
    ssize_t n = readlink(l.path, now, sizeof now - 1);
    if (n >= 0) {
        now[n] = 0;
        if (strcmp(now, l.target) == 0) unlink(l.path);
    }
}

void remove_all_links() {
    for (Link &l : links)
        remove_link(l);
}

int add_link(const std::string &path, const std::string &target) {
    for (int i = 0; i < max_links; ++i)
        if (!links[i].used && path.size() < sizeof links[i].path &&
            target.size() < sizeof links[i].target) {
            strcpy(links[i].path, path.c_str());
            strcpy(links[i].target, target.c_str());
            links[i].used = true;
            return i;
        }
    return -1;
}

constexpr int ending_signals[] = {SIGTERM, SIGHUP, SIGINT, SIGQUIT, SIGSEGV,
                                  SIGBUS,  SIGFPE, SIGILL, SIGABRT};
struct sigaction before[std::size(ending_signals)];

void on_ending_signal(int sig, siginfo_t *info, void *ctx) {
    size_t i = 0;
    while (ending_signals[i] != sig)
        ++i;
    const struct sigaction &prev = before[i];
    bool stop = sig == SIGTERM || sig == SIGHUP || sig == SIGINT || sig == SIGQUIT;
    if (prev.sa_handler == SIG_IGN) return;
    if (stop && prev.sa_handler != SIG_DFL) {
        // The terminal turns these into the program's own Alt-X: the run
        // ends in order and the links go on the normal way out.
        if (prev.sa_flags & SA_SIGINFO)
            prev.sa_sigaction(sig, info, ctx);
        else
            prev.sa_handler(sig);
        return;
    }
    remove_all_links();
    // Then whatever was there before: the terminal's restore, or the default end.
    sigaction(sig, &prev, nullptr);
    raise(sig);
}

// A pollable look at a descriptor, without waiting.
short revents(int fd, short events) {
    pollfd p{fd, events, 0};
    return ::poll(&p, 1, 0) > 0 ? p.revents : 0;
}

// The peer hung up or the device went, and nothing it sent is left to read.
bool gone(int fd) {
    short r = revents(fd, POLLIN);
    return (r & (POLLHUP | POLLERR)) && !(r & POLLIN);
}

// HOST:PORT with an optional [IPv6] host.
bool split_host_port(const std::string &s, std::string &host, std::string &port) {
    size_t colon = s.rfind(':');
    if (colon == std::string::npos) return false;
    host = s.substr(0, colon);
    port = s.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
        host = host.substr(1, host.size() - 2);
    return true;
}

std::string errno_text(int e) {
    return strerror(e);
}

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

// Who holds the master of pseudo-terminal number `index`: the process with
// a /dev/ptmx descriptor whose tty-index is it, as "tolvarn (process 4711)";
// empty when none is found (another user's processes cannot be looked into).
std::string pty_holder(int index) {
    DIR *procs = opendir("/proc");
    if (!procs) return "";
    std::string found;
    const std::string want = std::to_string(index);
    while (dirent *p = found.empty() ? readdir(procs) : nullptr) {
        if (p->d_name[0] < '1' || p->d_name[0] > '9') continue;
        const std::string pid = p->d_name, fds = "/proc/" + pid + "/fd";
        DIR *d = opendir(fds.c_str());
        if (!d) continue;
        while (dirent *f = found.empty() ? readdir(d) : nullptr) {
            char target[64];
            ssize_t n = readlink((fds + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 0) continue;
            target[n] = 0;
            if (strcmp(target, "/dev/ptmx") != 0 && strcmp(target, "/dev/pts/ptmx") != 0) continue;
            std::ifstream info("/proc/" + pid + "/fdinfo/" + f->d_name);
            std::string key, value;
            while (info >> key >> value)
                if (key == "tty-index:" && value == want) {
                    std::string name;
                    std::getline(std::ifstream("/proc/" + pid + "/comm"), name);
                    found = (name.empty() ? "process " : name + " (process ") + pid +
                            (name.empty() ? "" : ")");
                    break;
                }
        }
        closedir(d);
    }
    closedir(procs);
    return found;
}

// Whether the link at `path`, naming `target` in /dev/pts/, leads to a
// pseudo-terminal that a running process holds, and who. Its node goes with
// its master; a node made after the link has only taken a killed run's
// number, and the link is stale all the same.
bool pty_link_held(const std::string &path, const char *target, std::string &holder) {
    struct stat link, node;
    if (lstat(path.c_str(), &link) != 0 || stat(target, &node) != 0 || !S_ISCHR(node.st_mode))
        return false;
    auto ns = [](const timespec &t) { return (int64_t)t.tv_sec * 1'000'000'000 + t.tv_nsec; };
    if (ns(link.st_mtim) < ns(node.st_ctim)) return false;
    holder = pty_holder(atoi(target + 9));
    if (holder.empty()) holder = "another program";
    return true;
}

} // namespace

void remove_links_on_exit() {
    static bool done = false;
    if (done) return;
    done = true;
    atexit(remove_all_links);
    for (size_t i = 0; i < std::size(ending_signals); ++i) {
        struct sigaction sa {};
        sigemptyset(&sa.sa_mask);
        sa.sa_sigaction = on_ending_signal;
        sa.sa_flags = SA_SIGINFO | SA_RESTART;
        sigaction(ending_signals[i], &sa, &before[i]);
    }
}

// ---- Error marks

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

// ---- Opening

std::unique_ptr<Line> Line::open(Cable kind, const std::string &where, const std::string &item,
                                 std::string &error) {
    std::unique_ptr<Line> line(new Line(kind, where));
    std::string why, how;
    bool ok = false;
    switch (kind) {
    case Cable::pty:
        ok = line->open_pty(why);
        how = "a path in a directory the user can write, e.g. pty:/tmp/ttyS0";
        break;
    case Cable::tty:
        ok = line->open_tty(why);
        how = "a serial port the user can open, e.g. tty:/dev/ttyUSB0";
        break;
    case Cable::tcp:
        ok = line->open_tcp(why);
        how = "a HOST:PORT that accepts connections, e.g. tcp:127.0.0.1:7000";
        break;
    case Cable::listen:
        ok = line->open_listen(why);
        how = "a free port and a local address, e.g. listen:7000 or listen:0.0.0.0:7000";
        break;
    default: error = "TOLVARN_BOARD: '" + item + "' is not a host endpoint"; return nullptr;
    }
    if (ok) return line;
    // A device another program holds is written right: it is the holder to end.
    if (line->locked_) how = "";
    error =
        "TOLVARN_BOARD: cannot open '" + item + "': " + why + (how.empty() ? "" : "; write " + how);
    return nullptr;
}

// A pty's peer loses what it has not read yet when the master closes (the
// slave hangs up and its input is flushed), where a wire would have carried
// it: the last characters the chip sent are given time to be read, as long
// as a peer is there and reading, up to half a second.
void Line::let_peer_read() {
    if (kind_ != Cable::pty || fd_ < 0 || slave_.empty() || !peer_ || hung_) return;
    const int s = ::open(slave_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (s < 0) return;
    timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        // The master's writes reach the slave's input through the kernel's
        // buffer work, later: a poll of the slave has that done first, so
        // the count is of all that was sent.
        pollfd in{s, POLLIN, 0};
        ::poll(&in, 1, 0);
        int unread = 0;
        if (ioctl(s, FIONREAD, &unread) != 0 || unread == 0) break;
        timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 >= 500)
            break;
        pollfd p{fd_, 0, 0};
        ::poll(&p, 1, 2); // wakes early when the peer goes (POLLHUP)
        if (p.revents & POLLHUP) break;
    }
    ::close(s);
}

Line::~Line() {
    let_peer_read();
    if (link_slot_ >= 0) remove_link(links[link_slot_]);
    if (fd_ >= 0) ::close(fd_);
    if (listen_fd_ >= 0) ::close(listen_fd_);
}

// The kernel's raw mode: bytes through untouched both ways.
static void make_raw(termios2 &t) {
    t.c_iflag &= ~tcflag_t(IGNBRK | BRKINT | IGNPAR | PARMRK | INPCK | ISTRIP | INLCR | IGNCR |
                           ICRNL | IXON | IXOFF | IXANY | IUCLC | IMAXBEL);
    t.c_oflag &= ~tcflag_t(OPOST);
    t.c_lflag &= ~tcflag_t(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | CRTSCTS);
    t.c_cflag |= CS8 | CREAD;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
}

bool Line::open_pty(std::string &why) {
    fd_ = posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    char name[64];
    if (fd_ < 0 || grantpt(fd_) != 0 || unlockpt(fd_) != 0 || ptsname_r(fd_, name, sizeof name)) {
        why = "no pseudo-terminal: " + errno_text(errno);
        return false;
    }
    slave_ = name;
    // Opened once and closed, the other end starts raw (a peer that sets no
    // modes gets bytes as they are) and the master reads "hung up" until a
    // peer opens it: a peer is there exactly while the master does not.
    int s = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (s < 0) {
        why = "cannot open " + slave_ + ": " + errno_text(errno);
        return false;
    }
    termios2 t;
    if (ioctl(s, TCGETS2, &t) == 0) {
        make_raw(t);
        ioctl(s, TCSETS2, &t);
    }
    ::close(s);

    // A link into /dev/pts/ at the path is taken to be one a run left behind
    // when it was killed outright; anything else there is not ours to replace.
    struct stat st;
    if (lstat(where_.c_str(), &st) == 0) {
        char old[64];
        ssize_t n = S_ISLNK(st.st_mode) ? readlink(where_.c_str(), old, sizeof old - 1) : -1;
        if (n < 0 || strncmp(old, "/dev/pts/", 9) != 0) {
            why = "the path exists and is not a pseudo-terminal link";
            return false;
        }
        old[n] = 0;
        // Another run's link while it runs is not ours to take (a killed
        // run's number may have come to this one).
        std::string holder;
        if (strcmp(old, name) != 0 && pty_link_held(where_, old, holder)) {
            why = "pty:" + where_ + " is in use by " + holder;
            locked_ = true;
            return false;
        }
    }
    // Made aside and renamed over the path: the path is never missing, and
    // a link that came meanwhile is replaced whole.
    const std::string aside = where_ + ".tolvarn-" + std::to_string(getpid());
    unlink(aside.c_str());
    if (symlink(name, aside.c_str()) != 0 || rename(aside.c_str(), where_.c_str()) != 0) {
        why = "cannot make the link: " + errno_text(errno);
        unlink(aside.c_str());
        return false;
    }
    link_slot_ = add_link(where_, slave_);
    return true;
}

bool Line::open_tty(std::string &why) {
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
    make_raw(t);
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

// The first call is made at start and waited for (up to 5 s), so that a
// peer that is not there is refused before the program runs.
bool Line::open_tcp(std::string &why) {
    std::string host, port;
    split_host_port(where_, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (e != 0) {
        why = gai_strerror(e);
        return false;
    }
    for (addrinfo *a = res; a; a = a->ai_next) {
        const uint8_t *bytes = reinterpret_cast<const uint8_t *>(a->ai_addr);
        addresses_.push_back(Address{a->ai_family, a->ai_socktype, a->ai_protocol,
                                     std::vector<uint8_t>(bytes, bytes + a->ai_addrlen)});
    }
    freeaddrinfo(res);
    why = "no address";
    for (trying_ = 0; trying_ < addresses_.size(); ++trying_) {
        if (!start_call(why)) continue;
        if (peer_) return true;
        pollfd p{fd_, POLLOUT, 0};
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (::poll(&p, 1, 5000) > 0) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        calling_ = false;
        if (err == 0) {
            connected(fd_);
            return true;
        }
        why = errno_text(err);
        ::close(fd_);
        fd_ = -1;
    }
    return false;
}

// Starts a connection to addresses_[trying_] without waiting: false with
// `why` when it failed at once; else peer_ when it is already made, or
// calling_ while it is under way.
bool Line::start_call(std::string &why) {
    const Address &a = addresses_[trying_];
    int s = socket(a.family, a.type | SOCK_NONBLOCK | SOCK_CLOEXEC, a.protocol);
    if (s < 0) {
        why = errno_text(errno);
        return false;
    }
    if (connect(s, reinterpret_cast<const sockaddr *>(a.sockaddr.data()),
                (socklen_t)a.sockaddr.size()) == 0) {
        connected(s);
        return true;
    }
    if (errno != EINPROGRESS) {
        why = errno_text(errno);
        ::close(s);
        return false;
    }
    fd_ = s;
    calling_ = true;
    return true;
}

void Line::connected(int fd) {
    int one = 1; // characters go out one by one, as the chip sends them
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    fd_ = fd;
    peer_ = true;
    calling_ = false;
    marks_.reset();
}

// A tcp line without a peer: the call under way is looked at, or the next
// one made when it is due. A call that fails or takes longer than 5 s moves
// on to the next address; when every address has failed the line waits, each
// round twice as long as the one before, from 250 ms up to 4 s. A peer that
// stayed that long earns the short wait again.
void Line::call(int64_t now) {
    constexpr int64_t first_wait = 250 * ms, longest_wait = 4000 * ms, call_limit = 5000 * ms;
    if (next_call_ < 0) {
        // The peer has just gone (or start-up made no call).
        if (connected_since_ && now - connected_since_ >= longest_wait) backoff_ = 0;
        backoff_ = backoff_ ? std::min(2 * backoff_, longest_wait) : first_wait;
        next_call_ = now + backoff_;
        trying_ = 0;
        return;
    }
    if (calling_) {
        short r = revents(fd_, POLLOUT);
        if (!r && now - call_started_ < call_limit) return;
        int err = ETIMEDOUT;
        socklen_t len = sizeof err;
        if (r) getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len);
        calling_ = false;
        if (err == 0) {
            connected(fd_);
            connected_since_ = now;
            return;
        }
        ::close(fd_);
        fd_ = -1;
        ++trying_;
    } else if (now < next_call_) {
        return;
    }
    std::string why;
    for (; trying_ < addresses_.size(); ++trying_) {
        call_started_ = now;
        if (start_call(why)) {
            if (peer_) connected_since_ = now;
            return;
        }
    }
    // Every address failed: wait longer before the next round.
    next_call_ = -1;
    connected_since_ = 0;
    call(now);
}

bool Line::open_listen(std::string &why) {
    std::string host = "127.0.0.1", port = where_;
    if (where_.find(':') != std::string::npos) split_host_port(where_, host, port);
    addrinfo hints{}, *res = nullptr;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
    int e = getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
    if (e != 0) {
        why = gai_strerror(e);
        return false;
    }
    why = "no address";
    for (addrinfo *a = res; a && listen_fd_ < 0; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) continue;
        int one = 1;
        setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        if (bind(s, a->ai_addr, a->ai_addrlen) == 0 && ::listen(s, listen_backlog) == 0)
            listen_fd_ = s;
        else {
            why = errno_text(errno);
            ::close(s);
        }
    }
    freeaddrinfo(res);
    return listen_fd_ >= 0;
}

// ---- Peers

PeerState Line::state() const {
    if (peer_) return PeerState::there;
    if (kind_ != Cable::tcp) return PeerState::absent;
    return calling_ ? PeerState::calling : PeerState::waiting;
}

int64_t Line::next_call_in(int64_t now) const {
    if (state() != PeerState::waiting || next_call_ < 0) return 0;
    return std::max<int64_t>(0, next_call_ - now);
}

int Line::wait_fd() const {
    // A hung-up master polls ready for ever: what is left is read on the looks.
    if (peer_) return kind_ == Cable::pty && hung_ && !held() ? -1 : fd_;
    return kind_ == Cable::listen ? listen_fd_ : -1;
}

void Line::lose_peer() {
    peer_ = false;
    marks_.reset();
    kept_n_ = 0; // a peer that went is a quiet wire: what it did not take is lost
    // A pty keeps its master: the next peer opens the same other end.
    if (kind_ != Cable::pty && fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (kind_ == Cable::tcp) {
        next_call_ = -1;
        call(looked_at_); // schedules the next call
    }
}

void Line::check(int64_t now) {
    looked_at_ = now;
    switch (kind_) {
    case Cable::pty:
        // While no one holds the other end, the master reads hung up; what a
        // peer sent before it closed is still read, as it was on the wire.
        if (peer_) {
            // A peer that has just sent is there (or was: what it left is
            // read first, then the read that finds nothing fails), so a
            // flood costs no look besides its reads.
            if (just_read_) {
                just_read_ = false;
                break;
            }
            short r = revents(fd_, POLLIN);
            hung_ = r & POLLHUP;
            if (hung_ && !(r & POLLIN)) lose_peer();
        } else if (now >= next_slow_check_) {
            next_slow_check_ = now + 10 * ms;
            // A peer that came and went between two looks left its bytes.
            short r = revents(fd_, POLLIN);
            hung_ = r & POLLHUP;
            if (!hung_ || (r & POLLIN)) peer_ = true;
        }
        break;
    case Cable::tty:
        if (peer_ && gone(fd_)) lose_peer();
        if (now < next_slow_check_) break;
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
            if (open_tty(why)) {
                followed_ = false;
                apply_settings();
            } else if (fd_ >= 0) {
                ::close(fd_);
                fd_ = -1;
            }
        }
        break;
    case Cable::tcp:
        if (peer_ && gone(fd_)) lose_peer();
        if (!peer_) call(now);
        break;
    case Cable::listen:
        if (peer_ && gone(fd_)) lose_peer();
        // One peer at a time: later callers wait in the kernel's backlog,
        // what they send kept there, until the one before has gone.
        if (!peer_) {
            int s = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (s >= 0) {
                int one = 1;
                setsockopt(s, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                fd_ = s;
                peer_ = true;
            }
        }
        break;
    default: break;
    }
}

uint8_t Line::error_kind() {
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

int Line::read(LineChar *out, int room) {
    if (!peer_ || room <= 0) return 0;
    uint8_t buf[1024];
    ssize_t n = ::read(fd_, buf, std::min<size_t>((size_t)room, sizeof buf));
    // The TCP peer closed; a tty read that gives nothing, not EAGAIN, has hung
    // up (the adapter unplugged, the far end of a pty pair closed): it polls
    // readable for ever and reads nothing.
    if (n == 0 && kind_ != Cable::pty) {
        lose_peer();
        return 0;
    }
    if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) lose_peer(); // EIO: hung up or unplugged
        return 0;
    }
    just_read_ = n > 0;
    int got = 0;
    for (ssize_t i = 0; i < n; ++i) {
        if (kind_ != Cable::tty) {
            out[got++] = LineChar{buf[i], 0};
            continue;
        }
        LineChar c;
        // The counters are asked only when a mark completes.
        if (marks_.push(buf[i], c, 0)) {
            if (c.errors) c.errors = error_kind();
            out[got++] = c;
        }
    }
    return got;
}

void Line::write(uint8_t byte) {
    if (!peer_) return;
    if (kept_n_ < (int)sizeof kept_) kept_[kept_n_++] = byte;
    if (kept_n_ == 1) send_kept();
}

void Line::flush() {
    if (peer_ && kept_n_) send_kept();
}

// False while the peer takes no more.
bool Line::send_kept() {
    // A pty's master takes bytes with no one at the other end, and the next
    // peer would read them: the line must be known to be held first.
    if (kind_ == Cable::pty && (revents(fd_, 0) & POLLHUP)) {
        kept_n_ = 0;
        return true;
    }
    const bool socket = kind_ == Cable::tcp || kind_ == Cable::listen;
    ssize_t n = socket ? send(fd_, kept_, (size_t)kept_n_, MSG_NOSIGNAL | MSG_DONTWAIT)
                       : ::write(fd_, kept_, (size_t)kept_n_);
    if (n < 0) {
        if (errno == EAGAIN || errno == EINTR) return false;
        lose_peer(); // reset, or the adapter unplugged
        return true;
    }
    kept_n_ -= (int)n;
    memmove(kept_, kept_ + n, (size_t)kept_n_);
    return kept_n_ == 0;
}

// ---- A serial port follows the chip

void Line::follow(const LineSettings &settings, bool rts, bool dtr, bool space) {
    bool pins = rts != rts_out_ || dtr != dtr_out_;
    bool brk = space != break_out_;
    rts_out_ = rts;
    dtr_out_ = dtr;
    break_out_ = space;
    bool line = !(settings == settings_);
    settings_ = settings;
    if (kind_ != Cable::tty || !peer_) return;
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

void Line::apply_settings() {
    if (fd_ < 0 || settings_.rate == 0) return;
    termios2 t;
    if (ioctl(fd_, TCGETS2, &t) != 0) return;
    t.c_cflag &= ~tcflag_t(CSIZE | PARENB | PARODD | CSTOPB | CBAUD | (CBAUD << IBSHIFT));
    t.c_cflag |= line_cflag(settings_) | BOTHER;
    t.c_ispeed = t.c_ospeed = settings_.rate;
    if (ioctl(fd_, TCSETS2, &t) == 0) followed_ = true;
}

void Line::apply_pins() {
    if (kind_ != Cable::tty || fd_ < 0) return;
    int on = (rts_out_ ? TIOCM_RTS : 0) | (dtr_out_ ? TIOCM_DTR : 0);
    int off = (TIOCM_RTS | TIOCM_DTR) & ~on;
    if (on) ioctl(fd_, TIOCMBIS, &on);
    if (off) ioctl(fd_, TIOCMBIC, &off);
}

} // namespace emu
