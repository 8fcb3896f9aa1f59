// The BIOS and DOS of the 386 PC, served in C++: the vector table and the
// stubs it starts out pointing at, the BIOS data area, the BIOS's timer tick,
// keyboard, video and default IRQ handlers, and DOS's console, files, memory,
// EXEC and exit.
#include "cpu386/services.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unicorn/unicorn.h>
#include <unistd.h>

#include "host/files.h"
#include "host/terminal.h"

namespace cpu386 {

namespace {

using emu::Video;

constexpr uint32_t bda = 0x400, screen_at = 0xB8000;
constexpr uint32_t stubs_at = 0xF1000;
constexpr uint16_t indos_offset = 0x0F00; // DOS's InDOS flag, at F000:0F00
constexpr uint64_t carry = 0x01, zero = 0x40, iflag = 0x200;

// DOS's error codes
enum : uint16_t {
    bad_function = 1,
    not_found = 2,
    no_path = 3,
    too_many = 4,
    denied = 5,
    bad_handle = 6,
    no_memory = 8,
    bad_block = 9,
};

uint16_t get16(Pc386 &m, uint32_t at) {
    uint16_t v;
    std::memcpy(&v, m.memory() + at, 2);
    return v;
}
void put16(Pc386 &m, uint32_t at, uint16_t v) {
    std::memcpy(m.memory() + at, &v, 2);
}

uint16_t r16(Pc386 &m, int id) {
    return (uint16_t)Services::reg(m, id);
}
uint8_t ah(Pc386 &m) {
    return (uint8_t)(r16(m, UC_X86_REG_AX) >> 8);
}
uint8_t al(Pc386 &m) {
    return (uint8_t)r16(m, UC_X86_REG_AX);
}
void set_al(Pc386 &m, uint8_t v) {
    Services::set_reg(m, UC_X86_REG_AL, v);
}
void set_flag(Pc386 &m, uint64_t flag, bool on) {
    uint64_t f = Services::reg(m, UC_X86_REG_EFLAGS);
    Services::set_reg(m, UC_X86_REG_EFLAGS, on ? f | flag : f & ~flag);
}
// A DOS call's result: CF clear, or CF set with the error in AX.
void ok(Pc386 &m) {
    set_flag(m, carry, false);
}
void error(Pc386 &m, uint16_t code) {
    Services::set_reg(m, UC_X86_REG_AX, code);
    set_flag(m, carry, true);
}
uint32_t linear(Pc386 &m, int seg, int off) {
    return (uint32_t)r16(m, seg) * 16 + r16(m, off);
}
std::string asciz(Pc386 &m, uint32_t at) {
    std::string s;
    while (s.size() < 128 && m.memory()[at])
        s += (char)m.memory()[at++];
    return s;
}

// Runs the INT again after the clock has moved on: a service that waits
// (a key, a child) with interrupts enabled, as the BIOS and DOS wait.
void wait_and_retry(Pc386 &m, int64_t at_most) {
    Services::set_reg(m, UC_X86_REG_IP, r16(m, UC_X86_REG_IP) - 2);
    set_flag(m, iflag, true);
    m.idle(at_most);
}

// A poll that found nothing: when the program did next to nothing since
// the last such poll, it is waiting, and the clock goes to the next event.
// With interrupts disabled (a hook that chained to the BIOS's own) nothing
// could end the wait: time then passes only as the instructions take it.
void polled_empty(Pc386 &m) {
    uint64_t n = m.instructions_now();
    bool spinning = n - m.last_idle_ <= 1000;
    m.last_idle_ = n;
    if (spinning && (Services::reg(m, UC_X86_REG_EFLAGS) & iflag)) m.idle(1'000'000);
}

// ---- the screen through the BIOS

int cursor_cell(Pc386 &m) {
    uint16_t pos = get16(m, bda + 0x50);
    return (pos >> 8) * Video::cols + (pos & 0xFF);
}

void set_cursor(Pc386 &m, int at) {
    put16(m, bda + 0x50, (uint16_t)((at / Video::cols) << 8 | at % Video::cols));
    // The CRTC's cursor registers, as the BIOS writes them.
    m.port_out(0x3D4, 0x0E);
    m.port_out(0x3D5, (uint8_t)(at >> 8));
    m.port_out(0x3D4, 0x0F);
    m.port_out(0x3D5, (uint8_t)at);
    m.sync_screen();
}

// The BIOS's own writes to B800 reach the screen model with them: no CPU
// store passes the write hook.
void put_cell(Pc386 &m, int at, uint16_t cell) {
    put16(m, screen_at + at * 2, cell);
    m.video.put(at, cell);
}

void bell(Pc386 &m) {
    m.speaker_event(-1);
    if (m.terminal) m.terminal->bell(true);
}

// The BIOS teletype DOS writes the console with: the colours on screen stay,
// the whole screen scrolls at the bottom.
void teletype(Pc386 &m, uint8_t c) {
    m.sync_screen();
    int at = cursor_cell(m);
    int x = at % Video::cols, y = at / Video::cols;
    switch (c) {
    case 7: bell(m); return;
    case 8:
        if (x > 0) --x;
        break;
    case 10: ++y; break;
    case 13: x = 0; break;
    default:
        put_cell(m, at, (uint16_t)((get16(m, screen_at + at * 2) & 0xFF00) | c));
        if (++x == Video::cols) {
            x = 0;
            ++y;
        }
    }
    if (y == Video::rows) {
        uint8_t *s = m.memory() + screen_at;
        uint16_t blank =
            (uint16_t)((get16(m, screen_at + ((Video::rows - 1) * Video::cols + x) * 2) & 0xFF00) |
                       ' ');
        std::memmove(s, s + Video::cols * 2, (Video::cells_n - Video::cols) * 2);
        for (int i = 0; i < Video::cols; ++i)
            put16(m, screen_at + (Video::cells_n - Video::cols + i) * 2, blank);
        m.video.move(0, Video::cols, Video::cells_n - Video::cols);
        m.video.fill(Video::cells_n - Video::cols, Video::cols, blank);
        y = Video::rows - 1;
    }
    set_cursor(m, y * Video::cols + x);
}

void video_service(Pc386 &m) {
    uint16_t dx = r16(m, UC_X86_REG_DX);
    switch (ah(m)) {
    case 0x02: set_cursor(m, std::min(dx >> 8, 24) * Video::cols + std::min(dx & 0xFF, 79)); break;
    case 0x03:
        Services::set_reg(m, UC_X86_REG_DX, get16(m, bda + 0x50));
        Services::set_reg(m, UC_X86_REG_CX, get16(m, bda + 0x60));
        break;
    case 0x08: Services::set_reg(m, UC_X86_REG_AX, get16(m, screen_at + cursor_cell(m) * 2)); break;
    case 0x09: {
        m.sync_screen();
        int at = cursor_cell(m);
        uint16_t cell = (uint16_t)((r16(m, UC_X86_REG_BX) & 0xFF) << 8 | al(m));
        int n = std::min<int>(r16(m, UC_X86_REG_CX), Video::cells_n - at);
        for (int i = 0; i < n; ++i)
            put16(m, screen_at + (at + i) * 2, cell);
        m.video.fill(at, n, cell);
        break;
    }
    case 0x0E: teletype(m, al(m)); break;
    case 0x0F:
        Services::set_reg(m, UC_X86_REG_AX, 0x5003);
        Services::set_reg(m, UC_X86_REG_BH, 0);
        break;
    default: break;
    }
}

// ---- the keyboard through the BIOS

bool key_waiting(Pc386 &m, uint16_t *key) {
    uint16_t head = get16(m, bda + 0x1A), tail = get16(m, bda + 0x1C);
    if (head == tail) return false;
    *key = get16(m, bda + head);
    return true;
}

uint16_t pop_key(Pc386 &m) {
    uint16_t head = get16(m, bda + 0x1A), key = get16(m, bda + head);
    head = (uint16_t)(head + 2 == 0x3E ? 0x1E : head + 2);
    put16(m, bda + 0x1A, head);
    return key;
}

void keyboard_service(Pc386 &m) {
    uint16_t key;
    switch (ah(m)) {
    case 0x00:
    case 0x10:
        m.top_up_keys(true);
        if (!key_waiting(m, &key)) return wait_and_retry(m, 1'000'000);
        Services::set_reg(m, UC_X86_REG_AX, pop_key(m));
        m.last_idle_ = m.instructions_now();
        break;
    case 0x01:
    case 0x11:
        m.top_up_keys(true);
        if (key_waiting(m, &key)) {
            Services::set_reg(m, UC_X86_REG_AX, key);
            set_flag(m, zero, false);
        } else {
            set_flag(m, zero, true);
            polled_empty(m);
        }
        break;
    case 0x02: set_al(m, 0); break;
    default: break;
    }
}

// ---- DOS

std::string host_path(Pc386 &m, const std::string &name) {
    std::string path = name;
    if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
    for (char &c : path)
        if (c == '\\') c = '/';
    return !path.empty() && path[0] == '/' ? path : m.dos.cwd + "/" + path;
}

bool is_interpreter(Pc386 &m, const std::string &name) {
    return (m.dos.child || m.dos.interpreter == Interpreter::user_shell) &&
           strcasecmp(name.c_str(), Services::interpreter) == 0;
}

// On a host whose interpreter is the user's own shell no other program file
// is there for DOS's search to find: a file named command in the current
// directory or on PATH, which anyone might have put there, is never run.
bool only_interpreter(Pc386 &m) {
    return m.dos.interpreter == Interpreter::user_shell;
}

uint16_t largest_free(Pc386 &m, uint16_t *at = nullptr) {
    uint16_t best = 0, from = Services::psp_segment;
    auto consider = [&](uint16_t start, uint16_t end) {
        if (end > start && end - start > best) {
            best = (uint16_t)(end - start);
            if (at) *at = start;
        }
    };
    for (auto &[seg, block] : m.blocks) {
        consider(from, seg);
        from = (uint16_t)(seg + block.first);
    }
    consider(from, m.dos.memory_top);
    return best;
}

void allocate(Pc386 &m) {
    uint16_t want = r16(m, UC_X86_REG_BX), from = Services::psp_segment;
    for (auto &[seg, block] : m.blocks) {
        if (seg - from >= want) break;
        from = (uint16_t)(seg + block.first);
    }
    if (want == 0 || m.dos.memory_top - from < want) {
        Services::set_reg(m, UC_X86_REG_BX, largest_free(m));
        return error(m, no_memory);
    }
    m.blocks[from] = {want, Services::psp_segment};
    Services::set_reg(m, UC_X86_REG_AX, from);
    ok(m);
}

void resize(Pc386 &m) {
    uint16_t seg = r16(m, UC_X86_REG_ES), want = r16(m, UC_X86_REG_BX);
    auto it = m.blocks.find(seg);
    if (it == m.blocks.end()) return error(m, bad_block);
    auto next = std::next(it);
    uint16_t room = (uint16_t)((next == m.blocks.end() ? m.dos.memory_top : next->first) - seg);
    if (want > room) {
        Services::set_reg(m, UC_X86_REG_BX, room);
        return error(m, no_memory);
    }
    it->second.first = want;
    ok(m);
}

void write_handle(Pc386 &m) {
    int handle = r16(m, UC_X86_REG_BX);
    uint16_t n = r16(m, UC_X86_REG_CX);
    const uint8_t *data = m.memory() + linear(m, UC_X86_REG_DS, UC_X86_REG_DX);
    if (handle == 1 || handle == 2) {
        uint16_t done = n;
        if (handle == 1 && m.dos.stdout_fd >= 0) {
            // A full disk, or a reader gone, takes fewer, as on DOS.
            if (m.terminal) m.terminal->catch_up();
            done = (uint16_t)emu::write_redirected(m.dos.stdout_fd, data, n);
        } else {
            for (uint16_t i = 0; i < n; ++i)
                teletype(m, data[i]);
        }
        Services::set_reg(m, UC_X86_REG_AX, done);
        return ok(m);
    }
    auto it = m.files.find(handle);
    if (it == m.files.end()) return error(m, bad_handle);
    if (m.time() < m.dos.disk_stalled_until)
        return wait_and_retry(m, m.dos.disk_stalled_until - m.time());
    // A full disk writes fewer bytes than asked, as DOS does.
    size_t done = 0;
    int why = 0;
    while (done < n) {
        ssize_t w = ::write(it->second.fd, data + done, n - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            why = w < 0 ? errno : ENOSPC;
            break;
        }
        done += (size_t)w;
    }
    if (done < n)
        emu::host_reason("cannot write " + it->second.path + ": " + std::strerror(why),
                         m.terminal != nullptr);
    Services::set_reg(m, UC_X86_REG_AX, done);
    ok(m);
}

// Creates or empties a file by the host's rules for it (host/files.h):
// never blocking, never through a planted link.
void create(Pc386 &m) {
    std::string name = asciz(m, linear(m, UC_X86_REG_DS, UC_X86_REG_DX));
    std::string path = host_path(m, name);
    if (m.files.size() >= 15) return error(m, too_many);
    std::string why;
    int fd = emu::create_host_file(path, why);
    if (fd < 0) {
        emu::host_reason("cannot open " + path + ": " + why, m.terminal != nullptr);
        return error(m, why == std::strerror(ENOENT) ? no_path : denied);
    }
    int handle = 5;
    while (m.files.count(handle))
        ++handle;
    m.files[handle] = Pc386::File{fd, path, name};
    Services::set_reg(m, UC_X86_REG_AX, handle);
    ok(m);
}

void attributes(Pc386 &m) {
    std::string name = asciz(m, linear(m, UC_X86_REG_DS, UC_X86_REG_DX));
    if (is_interpreter(m, name)) {
        Services::set_reg(m, UC_X86_REG_CX, 0x20);
        return ok(m);
    }
    if (only_interpreter(m)) return error(m, not_found);
    struct stat st;
    if (stat(host_path(m, name).c_str(), &st) != 0)
        return error(m, errno == ENOENT ? not_found : no_path);
    uint16_t attr = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR)) attr |= 0x01;
    Services::set_reg(m, UC_X86_REG_CX, attr);
    ok(m);
}

// EXEC: the interpreter is the user's shell in their terminal (or a test's
// stand-in), another file a host program. The PC goes on meanwhile: the INT
// is answered "not yet" until the child has ended, and runs again, so the
// board's interrupt keeps being taken by the program's handler. DOS clears
// InDOS as it hands control to the child, so the program's timer tick finds
// DOS free while the child computes; the user's interpreter is taken to
// wait at its prompt, inside DOS, which calls INT 28h as it polls the
// keyboard.
Again exec(Pc386 &m, Pc386::ChildRun &c) {
    uint8_t &indos = m.memory()[Services::bios_segment * 16u + indos_offset];
    using Stage = Pc386::ChildRun::Stage;
    if (c.stage == Stage::running) {
        bool prompt = c.pid != 0 || m.dos.child_at_prompt;
        indos = prompt ? 1 : 0;
        // At the prompt, INT 28h each millisecond; the waits between end
        // with interrupts enabled, so that what fell due meanwhile is taken
        // before the hook runs (it starts with them disabled).
        auto idle_turn = [&] {
            if (m.time() < c.next_idle_hook) return false;
            c.next_idle_hook = m.time() + 1'000'000;
            return true;
        };
        auto turn = [&m] { return Again{true, -1, m.vector(0x28) != Services::stub(0x28)}; };
        int64_t to_turn = prompt ? c.next_idle_hook - m.time() : INT64_MAX;
        if (c.pid == 0) {
            if (m.time() < c.until) {
                if (prompt && idle_turn()) return turn();
                return Again{true, std::min(c.until - m.time(), to_turn)};
            }
            c.code = m.dos.child_code & 0xFFFF;
        } else {
            int status = 0;
            pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done == 0) {
                emu::Terminal::stop_held(m.virtual_time ? m.now : m.host_now(), m.time());
                if (idle_turn()) return turn();
                return Again{true, std::min<int64_t>(2'000'000, to_turn)};
            }
            if (m.terminal) m.terminal->resume();
            c.code = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0x100;
        }
        indos = 0;
        c.stage = Stage::done;
        c.pid = 0;
        ok(m);
        return {};
    }
    if (al(m) != 0) return error(m, bad_function), Again{};
    std::string name = asciz(m, linear(m, UC_X86_REG_DS, UC_X86_REG_DX));
    std::string program;
    struct stat st;
    if (is_interpreter(m, name)) {
        if (!m.dos.child) program = emu::user_shell();
    } else if (!only_interpreter(m) && stat(host_path(m, name).c_str(), &st) == 0 &&
               S_ISREG(st.st_mode)) {
        program = host_path(m, name);
    } else {
        return error(m, not_found), Again{};
    }
    // A child needs room for its code and data.
    if (largest_free(m) < 0x1000) return error(m, no_memory), Again{};
    c.pid = 0;
    if (program.empty()) {
        c.until = m.time() + m.dos.child_ns;
    } else {
        if (m.terminal) m.terminal->suspend();
        emu::write_host_reasons();
        pid_t child = emu::start_program(program, m.dos.cwd, m.terminal ? m.terminal->fd() : -1);
        if (child < 0) {
            if (m.terminal) m.terminal->resume();
            return error(m, no_memory), Again{};
        }
        c.pid = child;
    }
    c.stage = Stage::running;
    return Again{true, 0};
}

// Function 4Dh: the last child's return code, once.
void return_code(Pc386 &m, Pc386::ChildRun &c) {
    bool done = c.stage == Pc386::ChildRun::Stage::done;
    Services::set_reg(m, UC_X86_REG_AX, done ? (uint16_t)c.code : 0);
    if (done) c.stage = Pc386::ChildRun::Stage::idle;
}

// DOS's keyboard input (functions 01h, 07h, 08h): while it waits, DOS calls
// INT 28h, the idle interrupt a resident program may hook.
void read_key(Pc386 &m, bool echo) {
    if (m.pending_scan >= 0) {
        set_al(m, (uint8_t)m.pending_scan);
        m.pending_scan = -1;
        return;
    }
    m.top_up_keys(true);
    uint16_t key;
    if (!key_waiting(m, &key)) {
        uint16_t ip = (uint16_t)(r16(m, UC_X86_REG_IP) - 2);
        wait_and_retry(m, 1'000'000);
        if (m.vector(0x28) != Services::stub(0x28)) {
            // The idle hook runs, and returns to the INT 21h.
            uint16_t flags = r16(m, UC_X86_REG_EFLAGS);
            Services::push(m, flags);
            Services::push(m, r16(m, UC_X86_REG_CS));
            Services::push(m, ip);
            Services::set_reg(m, UC_X86_REG_EFLAGS, flags & ~0x300u);
            uint32_t v = m.vector(0x28);
            Services::set_reg(m, UC_X86_REG_CS, v >> 16);
            Services::set_reg(m, UC_X86_REG_IP, v & 0xFFFF);
        }
        return;
    }
    key = pop_key(m);
    if ((key & 0xFF) == 0) m.pending_scan = key >> 8;
    set_al(m, (uint8_t)key);
    if (echo && (key & 0xFF)) teletype(m, (uint8_t)key);
}

// However a program ends, DOS goes to the terminate address in its PSP
// (copied into INT 22h), where a program may have put code of its own to
// clean up; DOS's own address ends the run with the exit status.
void terminate(Pc386 &m, int status) {
    m.exit_code = status & 0xFF;
    uint32_t psp = Services::psp_segment * 16u;
    uint16_t off = get16(m, psp + 0x0A), seg = get16(m, psp + 0x0C);
    put16(m, 0x22 * 4, off);
    put16(m, 0x22 * 4 + 2, seg);
    Services::set_reg(m, UC_X86_REG_CS, seg);
    Services::set_reg(m, UC_X86_REG_IP, off);
}

void dos_service(Pc386 &m) {
    switch (ah(m)) {
    case 0x00: terminate(m, 0); break;
    case 0x01: read_key(m, true); break;
    case 0x02: teletype(m, (uint8_t)r16(m, UC_X86_REG_DX)); break;
    case 0x06:
        if ((r16(m, UC_X86_REG_DX) & 0xFF) != 0xFF) teletype(m, (uint8_t)r16(m, UC_X86_REG_DX));
        break;
    case 0x07:
    case 0x08: read_key(m, false); break;
    case 0x09: {
        uint32_t at = linear(m, UC_X86_REG_DS, UC_X86_REG_DX);
        for (int i = 0; i < 4096 && m.memory()[at + i] != '$'; ++i)
            teletype(m, m.memory()[at + i]);
        break;
    }
    case 0x0B: {
        uint16_t key;
        m.top_up_keys(true);
        bool ready = m.pending_scan >= 0 || key_waiting(m, &key);
        set_al(m, ready ? 0xFF : 0x00);
        if (!ready) polled_empty(m);
        break;
    }
    case 0x0E: set_al(m, 3); break; // drives A: to C:
    case 0x19: set_al(m, 2); break; // C:
    case 0x25: {
        uint32_t at = al(m) * 4u;
        put16(m, at, r16(m, UC_X86_REG_DX));
        put16(m, at + 2, r16(m, UC_X86_REG_DS));
        break;
    }
    case 0x30:
        Services::set_reg(m, UC_X86_REG_AX, 0x0005);
        Services::set_reg(m, UC_X86_REG_BX, 0);
        break;
    case 0x34: // the InDOS flag's address
        Services::set_reg(m, UC_X86_REG_ES, Services::bios_segment);
        Services::set_reg(m, UC_X86_REG_BX, indos_offset);
        break;
    case 0x35: {
        uint32_t v = m.vector(al(m));
        Services::set_reg(m, UC_X86_REG_ES, v >> 16);
        Services::set_reg(m, UC_X86_REG_BX, v & 0xFFFF);
        break;
    }
    case 0x3C: create(m); break;
    case 0x3E: {
        int handle = r16(m, UC_X86_REG_BX);
        auto it = m.files.find(handle);
        if (it != m.files.end()) {
            int r = ::close(it->second.fd);
            m.files.erase(it);
            if (r != 0) return error(m, denied);
        } else if (handle > 4) {
            return error(m, bad_handle);
        }
        ok(m);
        break;
    }
    case 0x40: write_handle(m); break;
    case 0x43:
        if (al(m) != 0) return error(m, denied);
        attributes(m);
        break;
    case 0x44: {
        int handle = r16(m, UC_X86_REG_BX);
        if (al(m) != 0) return error(m, bad_function);
        if (handle <= 2)
            Services::set_reg(m, UC_X86_REG_DX, 0x80D3); // the console device
        else if (m.files.count(handle))
            Services::set_reg(m, UC_X86_REG_DX, 0x0002); // a file on C:
        else
            return error(m, bad_handle);
        ok(m);
        break;
    }
    case 0x48: allocate(m); break;
    case 0x49:
        if (!m.blocks.erase(r16(m, UC_X86_REG_ES))) return error(m, bad_block);
        ok(m);
        break;
    case 0x4A: resize(m); break;
    case 0x4C: terminate(m, al(m)); break;
    case 0x51:
    case 0x62: Services::set_reg(m, UC_X86_REG_BX, Services::psp_segment); break;
    default: error(m, bad_function); break;
    }
}

} // namespace

// ---- registers and the stack

uint64_t Services::reg(Pc386 &m, int id) {
    uint64_t v = 0;
    uc_reg_read(m.uc_, id, &v);
    return v;
}

void Services::set_reg(Pc386 &m, int id, uint64_t value) {
    uc_reg_write(m.uc_, id, &value);
}

void Services::push(Pc386 &m, uint16_t value) {
    uint16_t sp = (uint16_t)(reg(m, UC_X86_REG_SP) - 2);
    set_reg(m, UC_X86_REG_SP, sp);
    put16(m, (uint32_t)r16(m, UC_X86_REG_SS) * 16 + sp, value);
}

// ---- power on and load

void Services::power_on(Pc386 &m) {
    uint8_t *mem = m.memory();
    for (uint32_t n = 0; n < 256; ++n) {
        put16(m, n * 4, (uint16_t)(0x1000 + n * 16));
        put16(m, n * 4 + 2, bios_segment);
        uint8_t *s = mem + stubs_at + n * 16;
        s[0] = 0xCD;
        s[1] = (uint8_t)n;
        bool flags = n == 0x16 || n == 0x21 || n == 0x2F || n == 0x1A;
        if (flags) {
            s[2] = 0xCA; // retf 2: the flags the service set stay
            s[3] = 0x02;
            s[4] = 0x00;
        } else if (n == 0x08) {
            // The timer tick: the count, then INT 1Ch through the vector
            // table, then the end of interrupt.
            static const uint8_t tail[] = {0xCD, 0x1C, 0x50, 0xB0, 0x20, 0xE6, 0x20, 0x58, 0xCF};
            std::memcpy(s + 2, tail, sizeof tail);
        } else {
            s[2] = 0xCF; // iret
        }
    }
    mem[0xFFFFE] = 0xFC; // the model byte: an AT
    // The BIOS data area
    put16(m, bda + 0x10, 0x0021); // equipment: a floppy drive, 80 x 25 colour
    put16(m, bda + 0x13, (uint16_t)(m.dos.memory_top / 64)); // KiB of conventional memory
    put16(m, bda + 0x1A, 0x1E);                              // keyboard buffer head and tail
    put16(m, bda + 0x1C, 0x1E);
    put16(m, bda + 0x80, 0x1E); // its start and end
    put16(m, bda + 0x82, 0x3E);
    mem[bda + 0x49] = 3;          // video mode 3
    put16(m, bda + 0x4A, 80);     // columns
    put16(m, bda + 0x4C, 0x1000); // page size
    put16(m, bda + 0x60, 0x0607); // cursor shape
    put16(m, bda + 0x63, 0x3D4);  // CRTC port
    mem[bda + 0x65] = 0x29;
    mem[bda + 0x84] = 24; // rows - 1
    mem[bda + 0x85] = 16; // character height
}

void Services::fill_screen(Pc386 &m, uint16_t cell) {
    for (int i = 0; i < Video::cells_n; ++i)
        put16(m, screen_at + i * 2, cell);
    m.video.clear(cell);
}

bool Services::load(Pc386 &m, const std::vector<uint8_t> &com,
                    const std::vector<std::string> &args) {
    uint8_t *mem = m.memory();
    uint32_t psp = psp_segment * 16u;
    if (com.empty() || com.size() > 0xFF00 - 0x100) {
        m.end(Outcome::fault, -1, "not a .COM program that fits in a segment");
        return false;
    }
    // The environment: COMSPEC, PATH (the interpreter's directory last), and
    // after it the program's own name.
    std::string env = std::string("COMSPEC=") + interpreter + '\0';
    std::string path = m.dos.path.substr(0, 1024);
    env += "PATH=" + path + (path.empty() ? "" : ";") + "C:\\" + '\0';
    env += std::string("\0\x01\0C:\\TOLVARN.COM\0", 18);
    std::memcpy(mem + env_segment * 16u, env.data(), env.size());
    // The PSP
    mem[psp + 0] = 0xCD; // INT 20h
    mem[psp + 1] = 0x20;
    put16(m, psp + 2, m.dos.memory_top);
    put16(m, psp + 0x0A, (uint16_t)stub(0x22)); // the terminate address: back into DOS
    put16(m, psp + 0x0C, bios_segment);
    put16(m, psp + 0x2C, env_segment);
    std::memset(mem + psp + 0x5C, 0, 0x24);
    std::memset(mem + psp + 0x5D, ' ', 11);
    std::memset(mem + psp + 0x6D, ' ', 11);
    std::string tail;
    for (auto &a : args)
        tail += " " + a;
    if (tail.size() > 126) tail.resize(126);
    mem[psp + 0x80] = (uint8_t)tail.size();
    std::memcpy(mem + psp + 0x81, tail.data(), tail.size());
    mem[psp + 0x81 + tail.size()] = '\r';
    std::memcpy(mem + psp + 0x100, com.data(), com.size());
    // A .COM gets all the memory there is.
    m.blocks[psp_segment] = {(uint16_t)(m.dos.memory_top - psp_segment), psp_segment};
    for (int r : {UC_X86_REG_CS, UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS})
        set_reg(m, r, psp_segment);
    for (int r : {UC_X86_REG_EAX, UC_X86_REG_EBX, UC_X86_REG_ECX, UC_X86_REG_EDX, UC_X86_REG_ESI,
                  UC_X86_REG_EDI, UC_X86_REG_EBP, UC_X86_REG_FS, UC_X86_REG_GS})
        set_reg(m, r, 0);
    set_reg(m, UC_X86_REG_ESP, 0xFFFE);
    put16(m, psp + 0xFFFE, 0); // a RET from the program reaches the INT 20h
    set_reg(m, UC_X86_REG_IP, 0x100);
    set_reg(m, UC_X86_REG_EFLAGS, 0x0202);
    return true;
}

bool Services::push_key(Pc386 &m, uint16_t key) {
    uint16_t head = get16(m, bda + 0x1A), tail = get16(m, bda + 0x1C);
    uint16_t next = (uint16_t)(tail + 2 == 0x3E ? 0x1E : tail + 2);
    if (next == head) return false;
    put16(m, bda + tail, key);
    put16(m, bda + 0x1C, next);
    return true;
}

bool Services::keys_empty(Pc386 &m) {
    return get16(m, bda + 0x1A) == get16(m, bda + 0x1C);
}

void Services::clear_keys(Pc386 &m) {
    put16(m, bda + 0x1A, get16(m, bda + 0x1C));
}

Again Services::serve(Pc386 &m, uint8_t n) {
    switch (n) {
    case 0x08: { // the timer tick's count, and the midnight flag
        uint32_t ticks;
        std::memcpy(&ticks, m.memory() + bda + 0x6C, 4);
        if (++ticks >= 0x1800B0) {
            ticks = 0;
            m.memory()[bda + 0x70] = 1;
        }
        std::memcpy(m.memory() + bda + 0x6C, &ticks, 4);
        break;
    }
    case 0x0A:
        // Reached from IRQ 9's handler below, with the master's level 2 (the
        // cascade) in service: ended, never masked, or every slave line
        // would be cut off.
        if (m.pic.in_service(false) & 0x04) m.pic.write(0x20, 0x20);
        break;
    case 0x71:
        // IRQ 9 is where the PC's IRQ 2 arrives on the AT: ended at the
        // slave, then on as INT 0Ah through the vector table, so a handler
        // written for IRQ 2 runs and ends it at the master. Its IRET comes
        // back to this stub's own.
        if (!(m.pic.in_service(true) & 0x02)) break;
        m.pic.write(0xA0, 0x20);
        m.deliver(0x0A, (uint16_t)reg(m, UC_X86_REG_IP));
        break;
    case 0x09:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x0E:
    case 0x0F:
    case 0x70:
    case 0x72:
    case 0x73:
    case 0x74:
    case 0x75:
    case 0x76:
    case 0x77: {
        // Only a hardware interrupt reaches the BIOS's handler with its line
        // in service: that one is masked and ended, so it cannot come again.
        bool slave = n >= 0x70;
        int bit = slave ? n - 0x70 : n - 0x08;
        if (!(m.pic.in_service(slave) & (1 << bit))) break;
        if (slave) {
            m.pic.write(0xA1, m.pic.mask(true) | (uint8_t)(1u << bit));
            m.pic.write(0xA0, 0x20);
        } else {
            m.pic.write(0x21, m.pic.mask(false) | (uint8_t)(1u << bit));
        }
        m.pic.write(0x20, 0x20);
        break;
    }
    case 0x10: video_service(m); break;
    case 0x11: set_reg(m, UC_X86_REG_AX, get16(m, bda + 0x10)); break;
    case 0x12: set_reg(m, UC_X86_REG_AX, get16(m, bda + 0x13)); break;
    case 0x16: keyboard_service(m); break;
    case 0x1A:
        if (ah(m) == 0) {
            set_reg(m, UC_X86_REG_CX, get16(m, bda + 0x6E));
            set_reg(m, UC_X86_REG_DX, get16(m, bda + 0x6C));
            set_al(m, m.memory()[bda + 0x70]);
            m.memory()[bda + 0x70] = 0;
        }
        break;
    case 0x20: terminate(m, 0); break;
    case 0x22: m.end(Outcome::exited, m.exit_code); break; // back in DOS: the program has ended
    case 0x21:
        if (ah(m) == 0x4B) return exec(m, m.child_);
        if (ah(m) == 0x4D) return return_code(m, m.child_), Again{};
        dos_service(m);
        break;
    case 0x28: polled_empty(m); break; // DOS idle: a program telling it waits
    case 0x2F:
        // The multiplex interrupt: nothing installed; 1680h gives up the
        // time slice, as a waiting program does under a multitasker.
        if (r16(m, UC_X86_REG_AX) == 0x1680) {
            set_al(m, 0);
            polled_empty(m);
        } else if (al(m) == 0) {
            set_al(m, 0); // an installation check: not installed
        }
        break;
    default: break;
    }
    return {};
}

void Services::abandon(Pc386 &m) {
    auto &c = m.child_;
    if (c.stage != Pc386::ChildRun::Stage::running) return;
    if (c.pid) {
        emu::end_program(c.pid);
        if (m.terminal) m.terminal->resume();
    }
    c = {};
}

} // namespace cpu386
