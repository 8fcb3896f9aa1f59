#include "host/lines/pty.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/lines/raw.h"

namespace emu {

using lines::errno_text;
using lines::ms;
using lines::revents;

namespace {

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

// A pty's peer loses what it has not read yet when the master closes (the
// slave hangs up and its input is flushed), where a wire would have carried
// it: the last characters the chip sent are given time to be read, as long
// as a peer is there and reading, up to half a second.
void PtyLine::let_peer_read() {
    if (fd_ < 0 || slave_.empty() || !peer_ || hung_) return;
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

PtyLine::~PtyLine() {
    let_peer_read();
    if (link_slot_ >= 0) remove_link(links[link_slot_]);
}

bool PtyLine::open(std::string &why) {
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
        lines::make_raw(t);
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

// While no one holds the other end, the master reads hung up; what a peer
// sent before it closed is still read, as it was on the wire.
void PtyLine::check(int64_t now) {
    if (peer_) {
        // A peer that has just sent is there (or was: what it left is read
        // first, then the read that finds nothing fails), so a flood costs
        // no look besides its reads.
        if (just_read_) {
            just_read_ = false;
            return;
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
}

// A hung-up master polls ready for ever: what is left is read on the looks.
int PtyLine::wait_handle() const {
    return peer_ && !(hung_ && !held()) ? fd_ : -1;
}

// The master takes bytes with no one at the other end, and the next peer
// would read them: the line must be known to be held first.
ssize_t PtyLine::put(const uint8_t *bytes, size_t n) {
    if (revents(fd_, 0) & POLLHUP) return (ssize_t)n;
    return HostLine::put(bytes, n);
}

// The master stays: the next peer opens the same other end.
void PtyLine::lose_peer() {
    peer_ = false;
    drop_kept();
}

Described PtyLine::describe(bool terse) const {
    return {"pty", where_, peer_ ? (terse ? "peer" : "peer open") : "no peer"};
}

} // namespace emu
