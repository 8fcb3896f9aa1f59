// The PC's DOS: the program's PSP and environment, the console, files on
// the current directory's drive, memory, EXEC and the program's end.
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host/files.h"
#include "host/terminal.h"
#include "pc/services.h"

namespace emu {

namespace {

constexpr uint16_t psp_segment = Machine::psp_segment;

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

// A DOS call's result: CF clear, or CF set with the error in AX.
Again ok(Regs &r) {
    r.set(Regs::carry, false);
    return {};
}
Again error(Regs &r, uint16_t code) {
    r.ax = code;
    r.set(Regs::carry, true);
    return {};
}

// A byte of the program's buffer at seg:off + i, wrapping within the
// segment as real mode does, never past the PC's memory.
uint8_t byte_at(Machine &m, uint16_t seg, uint16_t off, unsigned i) {
    return m.memory()[Machine::linear(seg, (uint16_t)(off + i))];
}
std::string asciz(Machine &m, uint16_t seg, uint16_t off) {
    std::string s;
    for (unsigned i = 0; s.size() < 128; ++i) {
        uint8_t c = byte_at(m, seg, off, i);
        if (!c) break;
        s += (char)c;
    }
    return s;
}

bool is_interpreter(Machine &m, const std::string &name) {
    return (m.dos.child || m.dos.interpreter == Interpreter::user_shell) &&
           strcasecmp(name.c_str(), Machine::interpreter) == 0;
}

// On a host whose interpreter is the user's own shell no other program file
// is there for DOS's search to find: a file named command in the current
// directory or on PATH, which anyone might have put there, is never run.
bool only_interpreter(Machine &m) {
    return m.dos.interpreter == Interpreter::user_shell;
}

// ---- memory

uint16_t largest_free(Machine &m, uint16_t *at = nullptr) {
    uint16_t best = 0, from = psp_segment;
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

Again allocate(Machine &m, Regs &r) {
    uint16_t want = r.bx, from = psp_segment;
    for (auto &[seg, block] : m.blocks) {
        if (seg - from >= want) break;
        from = (uint16_t)(seg + block.first);
    }
    if (want == 0 || m.dos.memory_top - from < want) {
        r.bx = largest_free(m);
        return error(r, no_memory);
    }
    m.blocks[from] = {want, psp_segment};
    r.ax = from;
    return ok(r);
}

Again resize(Machine &m, Regs &r) {
    auto it = m.blocks.find(r.es);
    if (it == m.blocks.end()) return error(r, bad_block);
    auto next = std::next(it);
    uint16_t room = (uint16_t)((next == m.blocks.end() ? m.dos.memory_top : next->first) - r.es);
    if (r.bx > room) {
        r.bx = room;
        return error(r, no_memory);
    }
    it->second.first = r.bx;
    return ok(r);
}

// ---- the console and files

// Standard output: the host file it is redirected to, else the console.
// DOS writes the console a character at a time through the BIOS, with
// interrupts enabled in between: each turn of the INT writes one.
Again console_write(Machine &m, Regs &r) {
    const unsigned n = r.cx;
    if (r.bx == 1 && m.dos.stdout_fd >= 0) {
        uint8_t data[65536];
        for (unsigned i = 0; i < n; ++i)
            data[i] = byte_at(m, r.ds, r.dx, i);
        // A full disk, or a reader gone, takes fewer, as on DOS.
        if (m.terminal) m.terminal->catch_up();
        r.ax = (uint16_t)write_redirected(m.dos.stdout_fd, data, n);
        return ok(r);
    }
    if (m.console_done < n) teletype(m, byte_at(m, r.ds, r.dx, m.console_done++));
    if (m.console_done < n) return Again::retry(-1);
    m.console_done = 0;
    r.ax = (uint16_t)n;
    return ok(r);
}

Again write_handle(Machine &m, Regs &r) {
    const int handle = r.bx;
    const unsigned n = r.cx;
    if (handle == 1 || handle == 2) return console_write(m, r);
    auto it = m.files.find(handle);
    if (it == m.files.end()) return error(r, bad_handle);
    if (m.now < m.dos.disk_stalled_until) return Again::retry(m.dos.disk_stalled_until - m.now);
    uint8_t data[65536];
    for (unsigned i = 0; i < n; ++i)
        data[i] = byte_at(m, r.ds, r.dx, i);
    // A full disk writes fewer bytes than asked, as DOS does.
    const size_t room = std::min<size_t>(n, m.dos.disk_free);
    size_t done = 0;
    int why = ENOSPC;
    while (done < room) {
        ssize_t w = ::write(it->second.fd, data + done, room - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w < 0) why = errno;
            break;
        }
        done += (size_t)w;
    }
    m.dos.disk_free -= std::min(done, m.dos.disk_free);
    if (done < n)
        host_reason("cannot write " + it->second.path + ": " + std::strerror(why),
                    m.terminal != nullptr);
    r.ax = (uint16_t)done;
    return ok(r);
}

// Creates or empties a file by the host's rules for it (host/files.h):
// never blocking, never through a planted link.
Again create(Machine &m, Regs &r) {
    std::string name = asciz(m, r.ds, r.dx);
    std::string path = dos_host_path(m, name);
    if (m.files.size() >= 15) return error(r, too_many);
    std::string why;
    int fd = create_host_file(path, why);
    if (fd < 0) {
        host_reason("cannot open " + path + ": " + why, m.terminal != nullptr);
        return error(r, why == std::strerror(ENOENT) ? no_path : denied);
    }
    int handle = 5;
    while (m.files.count(handle))
        ++handle;
    m.files[handle] = Machine::File{fd, path, name};
    r.ax = (uint16_t)handle;
    return ok(r);
}

Again close_handle(Machine &m, Regs &r) {
    auto it = m.files.find(r.bx);
    if (it != m.files.end()) {
        int closed = ::close(it->second.fd);
        m.files.erase(it);
        if (closed != 0) return error(r, denied);
    } else if (r.bx > 4) {
        return error(r, bad_handle);
    }
    return ok(r);
}

Again attributes(Machine &m, Regs &r) {
    if (r.al() != 0) return error(r, denied);
    std::string name = asciz(m, r.ds, r.dx);
    if (is_interpreter(m, name)) {
        r.cx = 0x20;
        return ok(r);
    }
    if (only_interpreter(m)) return error(r, not_found);
    struct stat st;
    if (stat(dos_host_path(m, name).c_str(), &st) != 0)
        return error(r, errno == ENOENT ? not_found : no_path);
    uint16_t attr = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR)) attr |= 0x01;
    r.cx = attr;
    return ok(r);
}

Again device_info(Machine &m, Regs &r) {
    if (r.al() != 0) return error(r, bad_function);
    if (r.bx <= 2)
        r.dx = 0x80D3; // the console device
    else if (m.files.count(r.bx))
        r.dx = 0x0002; // a file on C:
    else
        return error(r, bad_handle);
    return ok(r);
}

// ---- programs

// EXEC: the interpreter is the user's shell in their terminal (or a test's
// stand-in), another file a host program. The PC goes on meanwhile: the INT
// is answered "not yet" until the child has ended, and runs again, so the
// board's interrupt keeps being taken by the program's handler. DOS clears
// InDOS as it hands control to the child, so the program's timer tick finds
// DOS free while the child computes; the user's interpreter is taken to
// wait at its prompt, inside DOS, which calls INT 28h as it polls the
// keyboard.
Again exec(Machine &m, Regs &r) {
    Machine::ChildRun &c = m.child;
    using Stage = Machine::ChildRun::Stage;
    if (c.stage == Stage::running) {
        bool prompt = c.pid != 0 || m.dos.child_at_prompt;
        m.indos() = prompt ? 1 : 0;
        // At the prompt, INT 28h each millisecond; the waits between end
        // with interrupts enabled, so that what fell due meanwhile is taken
        // before the hook runs (it starts with them disabled).
        auto idle_turn = [&] {
            if (m.now < c.next_idle_hook) return false;
            c.next_idle_hook = m.now + 1'000'000;
            return true;
        };
        auto turn = [&m] { return Again::retry(-1, m.vector(0x28) != Machine::stub(0x28)); };
        int64_t to_turn = prompt ? c.next_idle_hook - m.now : INT64_MAX;
        if (c.pid == 0) {
            if (m.now < c.until) {
                if (prompt && idle_turn()) return turn();
                return Again::retry(std::min(c.until - m.now, to_turn));
            }
            c.code = m.dos.child_code & 0xFFFF;
            if (m.dos.child_end) m.dos.child_end();
        } else {
            int status = 0;
            pid_t done = waitpid(c.pid, &status, WNOHANG);
            if (done == 0) {
                Terminal::stop_held(m.virtual_time ? m.now : m.host_now(), m.now);
                if (idle_turn()) return turn();
                return Again::retry(std::min<int64_t>(2'000'000, to_turn));
            }
            if (m.terminal) m.terminal->resume();
            c.code = done > 0 && WIFEXITED(status) ? WEXITSTATUS(status) : 0x100;
        }
        m.indos() = 0;
        c.stage = Stage::done;
        c.pid = 0;
        return ok(r);
    }
    if (r.al() != 0) return error(r, bad_function);
    std::string name = asciz(m, r.ds, r.dx);
    std::string program;
    struct stat st;
    if (is_interpreter(m, name)) {
        if (!m.dos.child) program = user_shell();
    } else if (!only_interpreter(m) && stat(dos_host_path(m, name).c_str(), &st) == 0 &&
               S_ISREG(st.st_mode)) {
        program = dos_host_path(m, name);
    } else {
        return error(r, not_found);
    }
    // A child needs room for its code and data.
    if (largest_free(m) < 0x1000) return error(r, no_memory);
    c.pid = 0;
    c.next_idle_hook = 0;
    if (program.empty()) {
        c.until = m.now + m.dos.child_ns;
        if (m.dos.child_start) m.dos.child_start();
    } else {
        if (m.terminal) m.terminal->suspend();
        write_host_reasons();
        pid_t pid = start_program(program, m.dos.cwd, m.terminal ? m.terminal->fd() : -1);
        if (pid < 0) {
            if (m.terminal) m.terminal->resume();
            return error(r, no_memory);
        }
        c.pid = pid;
    }
    c.stage = Stage::running;
    return Again::retry(0);
}

// Function 4Dh: the last child's return code, once.
Again return_code(Machine &m, Regs &r) {
    bool done = m.child.stage == Machine::ChildRun::Stage::done;
    r.ax = done ? (uint16_t)m.child.code : 0;
    if (done) m.child.stage = Machine::ChildRun::Stage::idle;
    return {};
}

// DOS's keyboard input (functions 01h, 07h, 08h): while it waits, DOS calls
// INT 28h, the idle interrupt a resident program may hook.
Again read_key(Machine &m, Regs &r, bool echo) {
    if (m.pending_scan >= 0) {
        r.set_al((uint8_t)m.pending_scan);
        m.pending_scan = -1;
        return {};
    }
    m.top_up_keys(true);
    if (bios_keys_empty(m)) return Again::retry(1'000'000, m.vector(0x28) != Machine::stub(0x28));
    uint16_t head = m.get16(Machine::bda + 0x1A), key = m.get16(Machine::bda + head);
    m.put16(Machine::bda + 0x1A, (uint16_t)(head + 2 == 0x3E ? 0x1E : head + 2));
    if ((key & 0xFF) == 0) m.pending_scan = key >> 8;
    r.set_al((uint8_t)key);
    if (echo && (key & 0xFF)) teletype(m, (uint8_t)key);
    Again a;
    a.active = true;
    return a;
}

Again key_status(Machine &m, Regs &r) {
    m.top_up_keys(true);
    bool ready = m.pending_scan >= 0 || !bios_keys_empty(m);
    r.set_al(ready ? 0xFF : 0x00);
    Again a;
    if (!ready && (r.flags & Regs::iflag)) a.idle = true;
    return a;
}

} // namespace

std::string dos_host_path(const Machine &m, const std::string &name) {
    std::string path = name;
    if (path.size() >= 2 && path[1] == ':') path = path.substr(2);
    for (char &c : path)
        if (c == '\\') c = '/';
    return !path.empty() && path[0] == '/' ? path : m.dos.cwd + "/" + path;
}

// However a program ends, DOS goes to the terminate address in its PSP
// (copied into INT 22h), where a program may have put code of its own to
// clean up; DOS's own address ends the run with the exit status.
void dos_terminate(Machine &m, Regs &r, int status) {
    m.exit_code = status & 0xFF;
    uint32_t psp = psp_segment * 16u;
    uint16_t off = m.get16(psp + 0x0A), seg = m.get16(psp + 0x0C);
    m.set_vector(0x22, (uint32_t)seg << 16 | off);
    r.cs = seg;
    r.ip = off;
}

bool dos_load(Machine &m, const std::vector<uint8_t> &image, const std::vector<std::string> &args,
              Regs &r) {
    uint8_t *mem = m.memory();
    uint32_t psp = psp_segment * 16u;
    if (image.size() > 0xFF00 - 0x100) {
        m.end(Outcome::fault, -1, "not a .COM program that fits in a segment");
        return false;
    }
    // The environment: COMSPEC, PATH (the interpreter's directory last), and
    // after it the program's own name.
    std::string env = std::string("COMSPEC=") + Machine::interpreter + '\0';
    std::string path = m.dos.path.substr(0, 1024);
    env += "PATH=" + path + (path.empty() ? "" : ";") + "C:\\" + '\0';
    env += std::string("\0\x01\0C:\\TOLVARN.COM\0", 18);
    std::memcpy(mem + Machine::env_segment * 16u, env.data(), env.size());
    // The PSP
    mem[psp + 0] = 0xCD; // INT 20h
    mem[psp + 1] = 0x20;
    m.put16(psp + 2, m.dos.memory_top);
    m.put16(psp + 0x0A, (uint16_t)Machine::stub(0x22)); // the terminate address: back into DOS
    m.put16(psp + 0x0C, Machine::bios_segment);
    m.put16(psp + 0x2C, Machine::env_segment);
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
    if (!image.empty()) std::memcpy(mem + psp + 0x100, image.data(), image.size());
    // A .COM gets all the memory there is.
    m.blocks[psp_segment] = {(uint16_t)(m.dos.memory_top - psp_segment), psp_segment};
    r = Regs{};
    r.cs = r.ds = r.es = r.ss = psp_segment;
    r.sp = 0xFFFE;
    m.put16(psp + 0xFFFE, 0); // a RET from the program reaches the INT 20h
    r.ip = 0x100;
    r.flags = 0x0202;
    return true;
}

Again dos_service(Machine &m, Regs &r) {
    switch (r.ah()) {
    case 0x00: dos_terminate(m, r, 0); break;
    case 0x01: return read_key(m, r, true);
    case 0x02: teletype(m, (uint8_t)r.dx); break;
    case 0x06:
        if ((r.dx & 0xFF) != 0xFF) teletype(m, (uint8_t)r.dx);
        break;
    case 0x07:
    case 0x08: return read_key(m, r, false);
    case 0x09:
        for (unsigned i = 0; i < 4096 && byte_at(m, r.ds, r.dx, i) != '$'; ++i)
            teletype(m, byte_at(m, r.ds, r.dx, i));
        break;
    case 0x0B: return key_status(m, r);
    case 0x0E: r.set_al(3); break; // drives A: to C:
    case 0x19: r.set_al(2); break; // C:
    case 0x25: m.set_vector(r.al(), (uint32_t)r.ds << 16 | r.dx); break;
    case 0x30:
        r.ax = 0x0005;
        r.bx = 0;
        break;
    case 0x34: // the InDOS flag's address
        r.es = Machine::bios_segment;
        r.bx = Machine::indos_offset;
        break;
    case 0x35: {
        uint32_t v = m.vector(r.al());
        r.es = (uint16_t)(v >> 16);
        r.bx = (uint16_t)v;
        break;
    }
    case 0x3C: return create(m, r);
    case 0x3E: return close_handle(m, r);
    case 0x40: return write_handle(m, r);
    case 0x43: return attributes(m, r);
    case 0x44: return device_info(m, r);
    case 0x48: return allocate(m, r);
    case 0x49:
        if (!m.blocks.erase(r.es)) return error(r, bad_block);
        return ok(r);
    case 0x4A: return resize(m, r);
    case 0x4B: return exec(m, r);
    case 0x4C: dos_terminate(m, r, r.al()); break;
    case 0x4D: return return_code(m, r);
    case 0x50: m.current_psp = r.bx; break;
    case 0x51:
    case 0x62: r.bx = m.current_psp; break;
    default: m.unserved(0x21, r.ah()); return error(r, bad_function);
    }
    return {};
}

} // namespace emu
