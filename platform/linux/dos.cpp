// The emulated DOS: standard output, files in the current directory, memory,
// program start and exit. Every call sets the busy flag while it runs, and an
// interrupt handler that calls DOS while it is busy is caught, as the crash it
// would be on a real PC.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"
#include "host/terminal.h"

namespace emu {

namespace {

struct Busy {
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
        v.cells[v.cursor] = (uint16_t)((v.cells[v.cursor] & 0xFF00) | c);
        if (pc.terminal) pc.terminal->cell_written(v.cursor);
        if (++x == Video::cols) {
            x = 0;
            ++y;
        }
    }
    if (y == Video::rows) {
        uint16_t blank = (uint16_t)((v.cells[(Video::rows - 1) * Video::cols + x] & 0xFF00) | ' ');
        std::memmove(v.cells, v.cells + Video::cols, (Video::cells_n - Video::cols) * 2);
        for (int i = 0; i < Video::cols; ++i)
            v.cells[Video::cells_n - Video::cols + i] = blank;
        if (pc.terminal) pc.terminal->filled(0, Video::cells_n);
        y = Video::rows - 1;
    }
    v.cursor = y * Video::cols + x;
    ++v.changes;
    if (pc.terminal) pc.terminal->cursor_moved(v.cursor);
}

std::map<int, std::FILE *> files;
std::map<int, std::string> file_names; // as the program named them
int next_handle = 5;                   // 0-4 are the standard handles

std::map<void *, size_t> heap_blocks;
size_t heap_used = 0;

// Conventional memory above the program, for allocmem.
constexpr uint16_t first_segment = 0x2000;
uint8_t memory[0xA0000];
std::map<uint16_t, unsigned> segments;
size_t paragraphs_used = 0;

} // namespace

void dos_reset() {
    for (auto &f : files)
        std::fclose(f.second);
    files.clear();
    file_names.clear();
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
        while (n) {
            ssize_t done = ::write(pc.dos.stdout_fd, text, n);
            if (done <= 0) return; // a full disk loses the rest, as on DOS
            text += done;
            n -= (size_t)done;
        }
        return;
    }
    // Character by character through the BIOS, interrupts enabled.
    for (size_t i = 0; i < n; ++i) {
        if (i) pc.step(0);
        teletype((uint8_t)text[i]);
    }
}

int dos_create(const char *name) {
    Busy busy;
    std::string path = host_path(name);
    struct stat st;
    // DOS refuses to truncate a read-only file or a directory.
    if (stat(path.c_str(), &st) == 0 && (S_ISDIR(st.st_mode) || !(st.st_mode & S_IWUSR))) return -1;
    std::FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) return -1;
    std::setvbuf(f, nullptr, _IONBF, 0);
    files[next_handle] = f;
    file_names[next_handle] = name;
    return next_handle++;
}

int dos_write(int handle, const void *data, size_t n) {
    Busy busy;
    auto it = files.find(handle);
    if (it == files.end()) return -1;
    size_t done = std::fwrite(data, 1, n, it->second);
    return (int)done; // fewer than asked: the disk is full
}

int dos_close(int handle) {
    Busy busy;
    auto it = files.find(handle);
    if (it == files.end()) return -1;
    int r = std::fclose(it->second);
    files.erase(it);
    file_names.erase(handle);
    return r == 0 ? 0 : -1;
}

bool dos_writing(const char *name) {
    for (auto &f : file_names)
        if (strcasecmp(f.second.c_str(), name) == 0) return true;
    return false;
}

bool dos_exists(const char *path) {
    Busy busy;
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
    if (!path && pc.dos.child) return pc.dos.child();
    std::string program;
    if (path) {
        program = host_path(path);
    } else {
        if (pc.dos.interpreter == Interpreter::none) {
            *error = 2;
            return -1;
        }
        const char *shell = std::getenv("SHELL");
        program = shell && *shell ? shell : "/bin/sh";
    }
    if (pc.terminal) pc.terminal->suspend();
    pid_t child = fork();
    if (child == 0) {
        // The interpreter is the user's, in their terminal, whatever standard
        // input and output the PC was given.
        if (pc.terminal)
            for (int fd = 0; fd < 3; ++fd)
                dup2(pc.terminal->fd(), fd);
        if (chdir(pc.dos.cwd.c_str()) != 0) _exit(127);
        execl(program.c_str(), program.c_str(), (char *)nullptr);
        _exit(127);
    }
    int status = 0;
    if (child > 0) {
        // The PC goes on while the child runs: the line stays open.
        while (waitpid(child, &status, WNOHANG) == 0)
            pc.pass(2'000'000);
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
}

} // namespace emu
