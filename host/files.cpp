#include "host/files.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <ctime>
#include <unistd.h>

namespace emu {

namespace {

// Reasons held while the screen owns the terminal that standard error
// would write into: a few lines, and a count of those past them.
std::string held_reasons;
int reasons_dropped = 0;

// Whether the last byte written to standard output (index 1) or error (2)
// left a line open. Both are one file when they lead to the same place.
bool unended[3];

bool same_file(int a, int b) {
    struct stat x, y;
    return fstat(a, &x) == 0 && fstat(b, &y) == 0 && x.st_dev == y.st_dev && x.st_ino == y.st_ino;
}

void note_written(int fd, const void *data, size_t n) {
    if (n == 0 || (fd != 1 && fd != 2)) return;
    bool open_line = static_cast<const char *>(data)[n - 1] != '\n';
    unended[fd] = open_line;
    if (same_file(1, 2)) unended[3 - fd] = open_line;
}

size_t write_all(int fd, const void *data, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t w = ::write(fd, static_cast<const char *>(data) + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break; // EPIPE with SIGPIPE ignored, ENOSPC
        done += size_t(w);
    }
    note_written(fd, data, done);
    return done;
}

void write_stderr(const std::string &text) {
    write_all(2, text.data(), text.size());
}

// Whether the kernel's protected-symlinks rule lets `link` (lstat'ed as
// `st`, in directory `dir`) be followed: in a sticky world-writable
// directory only a link of the user's own or of the directory's owner is,
// since anyone may have planted one there to point anywhere.
bool may_follow(const std::string &dir, const struct stat &st) {
    struct stat d;
    if (stat(dir.c_str(), &d) != 0) return false;
    bool shared = (d.st_mode & S_ISVTX) && (d.st_mode & S_IWOTH);
    return !shared || st.st_uid == geteuid() || st.st_uid == d.st_uid;
}

} // namespace

void host_reason(const std::string &what, bool held) {
    std::string text = "tolvarn: " + what + "\n";
    if (!held || !isatty(2))
        write_stderr(text);
    else if (held_reasons.size() + text.size() > 1024)
        ++reasons_dropped;
    else
        held_reasons += text;
}

void write_host_reasons() {
    if (reasons_dropped)
        held_reasons += "tolvarn: and " + std::to_string(reasons_dropped) + " more such\n";
    write_stderr(held_reasons);
    held_reasons.clear();
    reasons_dropped = 0;
}

size_t write_redirected(int fd, const void *data, size_t n) {
    return write_all(fd, data, n);
}

void stderr_line_ended() {
    note_written(2, "\n", 1);
}

void say_on_own_line(const std::string &line, bool screen_unended) {
    const bool after = unended[2] || (screen_unended && isatty(2));
    write_stderr((after ? "\n" : "") + line + "\n");
}

int create_host_file(const std::string &asked, std::string &why) {
    const char *planted = "a link another user may have planted in a shared directory";
    std::string path = asked;
    why.clear();
    struct stat st;
    // Links are followed here, one at a time, each looked at where it lies:
    // one link of the user's own may lead to another that is not. The file
    // at the end is opened without following a link, so one planted there
    // since the look is not followed either; a link let through cannot be
    // swapped by another user, as a sticky directory keeps it.
    for (int hops = 0; why.empty() && lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
         ++hops) {
        size_t slash = path.rfind('/');
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        char to[4096];
        ssize_t n = readlink(path.c_str(), to, sizeof to - 1);
        if (hops == 40 || n <= 0)
            why = std::strerror(hops == 40 ? ELOOP : errno);
        else if (!may_follow(dir, st))
            why = planted;
        else
            path =
                to[0] == '/' ? std::string(to, size_t(n)) : dir + "/" + std::string(to, size_t(n));
    }
    if (why.empty() && stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            why = "not a regular file";
        else if (!(st.st_mode & S_IWUSR))
            why = "read-only"; // DOS refuses to truncate a read-only file
    }
    int fd = -1;
    if (why.empty()) {
        fd = ::open(path.c_str(),
                    O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW,
                    0666);
        if (fd < 0)
            why = errno == ELOOP ? planted : std::strerror(errno);
        else if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
            why = "not a regular file"; // it changed since the look above
    }
    if (!why.empty()) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string user_shell() {
    const char *shell = std::getenv("SHELL");
    struct stat st;
    bool usable = shell && shell[0] == '/' && stat(shell, &st) == 0 && S_ISREG(st.st_mode) &&
                  access(shell, X_OK) == 0;
    return usable ? shell : "/bin/sh";
}

int start_program(const std::string &program, const std::string &cwd, int terminal_fd) {
    pid_t child = fork();
    if (child == 0) {
        signal(SIGPIPE, SIG_DFL); // ignored by the run only
        if (terminal_fd >= 0)
            for (int fd = 0; fd < 3; ++fd)
                dup2(terminal_fd, fd);
        if (chdir(cwd.c_str()) != 0) _exit(127);
        execl(program.c_str(), program.c_str(), (char *)nullptr);
        _exit(127);
    }
    return child;
}

void end_program(int pid) {
    kill(pid, SIGHUP);
    for (int i = 0; i < 200; ++i) {
        if (waitpid(pid, nullptr, WNOHANG) != 0) return;
        timespec ts{0, 5'000'000};
        nanosleep(&ts, nullptr);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

} // namespace emu
