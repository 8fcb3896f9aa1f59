// The emulated DOS: standard output, files in the current directory, memory,
// program start and exit. Every call sets the busy flag while it runs, and an
// interrupt handler that calls DOS while it is busy is caught, as the crash it
// would be on a real PC.
#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"
#include "host/files.h"
#include "host/terminal.h"

namespace emu {

namespace {

// DOS's calls own what they use: a stop inside one waits for its return.
struct Busy {
    Pc::Hold hold;
    Busy() { pc.dos_enter(); }
    ~Busy() { pc.dos_leave(); }
};

// A DOS path on the host: backslashes are the host's slashes, and a relative
// one starts at the current directory.
std::string host_path(const char *name) {
    std::string path = name;
    for (char &c : path)
        if (c == '\\') c = '/';
    return path[0] == '/' ? path : pc.dos.cwd + "/" + path;
}

// The BIOS teletype that DOS writes the console with: the colours already
// on screen stay, the whole screen scrolls at the bottom.
void teletype(uint8_t c) {
    Video &v = pc.video;
    int x = v.cursor % Video::cols, y = v.cursor / Video::cols;
    switch (c) {
    case 7: spk_bell(); return;
    case 8:
        if (x > 0) --x;
        break;
    case 10: ++y; break;
    case 13: x = 0; break;
    default:
        v.put(v.cursor, (uint16_t)((v.cells[v.cursor] & 0xFF00) | c));
        if (++x == Video::cols) {
            x = 0;
            ++y;
        }
    }
    if (y == Video::rows) {
        uint16_t blank = (uint16_t)((v.cells[(Video::rows - 1) * Video::cols + x] & 0xFF00) | ' ');
        v.move(0, Video::cols, Video::cells_n - Video::cols);
        v.fill(Video::cells_n - Video::cols, Video::cols, blank);
        y = Video::rows - 1;
    }
    v.set_cursor(y * Video::cols + x);
}

struct File {
    int fd;
    std::string path; // on the host
    std::string name; // as the program named it
};
std::map<int, File> files;
int next_handle = 5; // 0-4 are the standard handles

std::map<void *, size_t> heap_blocks;
size_t heap_used = 0;

// Conventional memory above the program, for allocmem.
constexpr uint16_t first_segment = 0x2000;
uint8_t memory[0xA0000];
std::map<uint16_t, unsigned> segments;
size_t paragraphs_used = 0;

// ---- While a child runs. DOS's EXEC clears the InDOS flag as it hands
// control to the child, so a resident program's timer tick can find DOS
// free while the child computes; DOS itself calls INT 28h while it waits for
// a key, when it is busy only with the keyboard and its file calls are safe.
constexpr int64_t tick = 54'925'493; // 65536 / 1193182 Hz: the BIOS's timer
uint64_t child_runs = 0;             // counts children: an ended one's ticks stop
bool in_background = false;

void run_background() {
    if (!pc.dos.background || in_background || !pc.iflag) return;
    in_background = true;
    pc.call_program(pc.dos.background);
    in_background = false;
}

// The timer tick, a hardware interrupt: taken once interrupts are enabled
// and no other handler runs, it does the work only when it finds DOS free.
void take_tick(uint64_t run) {
    if (run != child_runs) return;
    if (!pc.iflag || pc.in_interrupt) {
        pc.at_call(pc.calls + 1, [run] { take_tick(run); });
        return;
    }
    if (pc.dos.indos) return;
    ++pc.in_interrupt;
    run_background();
    --pc.in_interrupt;
}

void next_tick(uint64_t run) {
    pc.at(pc.now + tick, [run] {
        if (run != child_runs) return;
        next_tick(run);
        take_tick(run);
    });
}

struct ChildRuns {
    ChildRuns() {
        --pc.dos.indos;
        next_tick(++child_runs);
    }
    ~ChildRuns() {
        ++child_runs;
        ++pc.dos.indos;
    }
};

} // namespace

void dos_prompt_wait(int64_t ns) {
    Busy busy;
    int64_t until = pc.now + ns;
    while (pc.now < until && !pc.stopping) {
        pc.pass(std::min<int64_t>(1'000'000, until - pc.now));
        run_background();
    }
}

void dos_background(void (*work)(void)) {
    pc.step(pc.call_cost);
    pc.dos.background = work;
}

void dos_reset() {
    pc.dos.background = nullptr;
    in_background = false;
    ++child_runs;
    for (auto &f : files)
        ::close(f.second.fd);
    files.clear();
    next_handle = 5;
    for (auto &b : heap_blocks)
        std::free(b.first);
    heap_blocks.clear();
    heap_used = 0;
    segments.clear();
    paragraphs_used = 0;
}

void dos_stdout(const char *text, size_t n) {
    Busy busy;
    if (pc.dos.stdout_fd >= 0) {
        // A full disk, or a reader gone, loses the rest, as on DOS.
        if (pc.terminal) pc.terminal->catch_up();
        write_redirected(pc.dos.stdout_fd, text, n);
        return;
    }
    // Character by character through the BIOS, interrupts enabled.
    for (size_t i = 0; i < n; ++i) {
        if (i) pc.step(0);
        teletype((uint8_t)text[i]);
    }
}

// Creates or empties a file for writing, by the host's rules for it
// (host/files.h): never blocking, never through a planted link.
int dos_create(const char *name) {
    Busy busy;
    const std::string asked = host_path(name);
    std::string why;
    int fd = create_host_file(asked, why);
    if (fd < 0) {
        host_reason("cannot open " + asked + ": " + why, pc.terminal != nullptr);
        return -1;
    }
    files[next_handle] = File{fd, asked, name};
    return next_handle++;
}

// A full disk writes fewer bytes than asked, as DOS does.
int dos_write(int handle, const void *data, size_t n) {
    Busy busy;
    auto it = files.find(handle);
    if (it == files.end()) return -1;
    if (pc.now < pc.dos.disk_stalled_until) pc.pass(pc.dos.disk_stalled_until - pc.now);
    if (pc.stopping) return 0;
    const char *from = static_cast<const char *>(data);
    size_t room = std::min(n, pc.dos.disk_free), done = 0;
    int error = ENOSPC;
    while (done < room) {
        ssize_t w = ::write(it->second.fd, from + done, room - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w < 0) error = errno;
            break;
        }
        done += (size_t)w;
    }
    pc.dos.disk_free -= done;
    if (done < n)
        host_reason("cannot write " + it->second.path + ": " + std::strerror(error),
                    pc.terminal != nullptr);
    return (int)done;
}

int dos_close(int handle) {
    Busy busy;
    auto it = files.find(handle);
    if (it == files.end()) return -1;
    int r = ::close(it->second.fd);
    files.erase(it);
    return r == 0 ? 0 : -1;
}

bool dos_writing(const char *name) {
    for (auto &f : files)
        if (strcasecmp(f.second.name.c_str(), name) == 0) return true;
    return false;
}

// A program file DOS's search may start. On a host whose interpreter is
// the user's own shell there are none: a file named command in the current
// directory or on PATH, which anyone might have put there, is never run.
bool dos_exists(const char *path) {
    Busy busy;
    if (pc.dos.interpreter == Interpreter::user_shell) return false;
    struct stat st;
    return stat(host_path(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

const char *dos_path() {
    return pc.dos.path.c_str();
}

void *dos_alloc(size_t n) {
    pc.step(pc.call_cost);
    if (n == 0 || heap_used + n > pc.dos.heap_limit) return nullptr;
    void *p = std::malloc(n);
    if (!p) return nullptr;
    heap_blocks[p] = n;
    heap_used += n;
    return p;
}

void dos_free(void *block) {
    pc.step(pc.call_cost);
    auto it = heap_blocks.find(block);
    if (it == heap_blocks.end()) return;
    heap_used -= it->second;
    std::free(block);
    heap_blocks.erase(it);
}

int dos_allocmem(unsigned paragraphs, uint16_t *segment) {
    Busy busy;
    size_t left =
        pc.dos.free_paragraphs > paragraphs_used ? pc.dos.free_paragraphs - paragraphs_used : 0;
    uint32_t next = first_segment + (uint32_t)paragraphs_used;
    if (paragraphs > left || (next + paragraphs) * 16u > sizeof memory) return (int)left;
    *segment = (uint16_t)next;
    segments[(uint16_t)next] = paragraphs;
    paragraphs_used += paragraphs;
    return -1;
}

int dos_freemem(uint16_t segment) {
    Busy busy;
    return segments.erase(segment) ? 0 : -1; // the space is not reused: allocations are few
}

uint8_t mem_peek(uint16_t segment, uint16_t offset) {
    pc.step(pc.call_cost);
    return memory[((uint32_t)segment * 16 + offset) % sizeof memory];
}

void mem_poke(uint16_t segment, uint16_t offset, uint8_t value) {
    pc.step(pc.call_cost);
    memory[((uint32_t)segment * 16 + offset) % sizeof memory] = value;
}

int dos_exec(const char *path, int *error) {
    Busy busy;
    *error = 0;
    // A child needs room for its code and data.
    if (pc.dos.free_paragraphs < paragraphs_used + 0x1000) {
        *error = 8;
        return -1;
    }
    if (!path && pc.dos.child) {
        ChildRuns runs;
        return pc.dos.child();
    }
    std::string program;
    if (path) {
        program = host_path(path);
    } else {
        if (pc.dos.interpreter == Interpreter::none) {
            *error = 2;
            return -1;
        }
        program = user_shell();
    }
    if (pc.terminal) pc.terminal->suspend();
    write_host_reasons();
    pid_t child = start_program(program, pc.dos.cwd, pc.terminal ? pc.terminal->fd() : -1);
    int status = 0;
    if (child > 0) {
        // The PC goes on while the child runs: the line stays open, and the
        // interpreter is taken to wait at its prompt.
        ChildRuns runs;
        while (waitpid(child, &status, WNOHANG) == 0 && !pc.stopping) {
            Terminal::stop_held(pc.virtual_time ? pc.now : pc.host_now(), pc.now);
            dos_prompt_wait(2'000'000);
        }
        if (pc.stopping) end_program(child); // it does not outlive the PC
    }
    if (pc.terminal) pc.terminal->resume();
    if (child < 0) {
        *error = 8;
        return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 0x100; // type 1: ended by a break
}

void dos_exit(int status) {
    pc.end(Outcome::exited, status & 0xFF);
    pc.step(0);   // acts on it: only the program's frames lie below
    std::abort(); // called from a held frame, where it cannot end the run
}

} // namespace emu
