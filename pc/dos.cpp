// The PC's DOS: the program's PSP and environment, the console, files on
// the current directory's drive, memory, EXEC and the program's end.
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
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
    arena_trashed = 7,
    no_memory = 8,
    bad_block = 9,
    bad_environment = 0x0A,
    bad_format = 0x0B,
    bad_access = 0x0C,
    bad_drive = 0x0F,
    no_more_files = 0x12,
    seek_error = 0x19,
    file_exists = 0x50,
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

// ---- the program's memory, as real mode reaches it: an offset wraps
// within its segment, and nothing past the PC's memory is ever touched.
// The BIOS's ROM takes no writes; the text screen's are the screen's.

uint8_t byte_at(Machine &m, uint16_t seg, uint16_t off, unsigned i) {
    return m.memory()[Machine::linear(seg, (uint16_t)(off + i))];
}
// DOS's writes tell the CPU what they covered (a program may run it):
// put_byte each byte, put_bytes its range once.
static void store_byte(Machine &m, uint32_t at, uint8_t v) {
    if (at >= 0xF0000 && at < 0x100000) return;
    if (at >= Machine::screen_at && at < Machine::screen_at + 2 * Video::cells_n) {
        const int cell = (int)(at - Machine::screen_at) / 2;
        const uint16_t was = m.cell(cell);
        m.screen_put(cell,
                     at & 1 ? (uint16_t)((was & 0xFF) | v << 8) : (uint16_t)((was & 0xFF00) | v));
        return;
    }
    m.memory()[at] = v;
}
void put_byte(Machine &m, uint16_t seg, uint16_t off, unsigned i, uint8_t v) {
    const uint32_t at = Machine::linear(seg, (uint16_t)(off + i));
    store_byte(m, at, v);
    m.host_wrote(at, 1);
}
void put_bytes(Machine &m, uint16_t seg, uint16_t off, const void *data, size_t n) {
    for (size_t i = 0; i < n; ++i)
        store_byte(m, Machine::linear(seg, (uint16_t)(off + i)),
                   static_cast<const uint8_t *>(data)[i]);
    // The offset wraps inside the segment: up to the end, then from 0.
    const size_t first = std::min<size_t>(n, 0x10000u - off);
    m.host_wrote(Machine::linear(seg, off), (uint32_t)first);
    if (n > first)
        m.host_wrote(Machine::linear(seg, 0), (uint32_t)std::min<size_t>(n - first, off));
}
void put_word(Machine &m, uint16_t seg, uint16_t off, uint16_t v) {
    put_byte(m, seg, off, 0, (uint8_t)v);
    put_byte(m, seg, off, 1, (uint8_t)(v >> 8));
}
// An ASCIIZ name of at most 127 characters; `whole` is false when there is
// no end to it within 128 bytes.
std::string asciz(Machine &m, uint16_t seg, uint16_t off, bool *whole = nullptr) {
    std::string s;
    unsigned i = 0;
    for (; i < 128; ++i) {
        uint8_t c = byte_at(m, seg, off, i);
        if (!c) break;
        s += (char)c;
    }
    if (whole) *whole = i < 128;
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

// ---- names: drive C: is the run's folder and nothing past it; the host
// directories on PATH are drives D: on, where programs are looked at and
// run, never written. A name is matched as DOS matches it: upper case, 8.3,
// whatever the host file's case; a host name that is no 8.3 name is not on
// the drive at all, and `..` stops at the drive's top.

std::vector<std::string> path_drives(const Machine &m) {
    std::vector<std::string> dirs;
    size_t from = 0;
    while (from <= m.dos.path.size() && dirs.size() < 23) {
        size_t end = m.dos.path.find(';', from);
        if (end == std::string::npos) end = m.dos.path.size();
        if (end > from) dirs.push_back(m.dos.path.substr(from, end - from));
        from = end + 1;
    }
    return dirs;
}

// The host folder of drive `d` (0 = A:), or "" for none.
std::string drive_root(const Machine &m, int d) {
    if (d == 2) return m.dos.cwd;
    auto dirs = path_drives(m);
    return d >= 3 && d - 3 < (int)dirs.size() ? dirs[(size_t)(d - 3)] : "";
}

bool name_char(uint8_t c, bool wild) {
    if (c < 0x21 || std::strchr("\"+,./:;<=>[\\]|", c)) return false;
    return wild || (c != '*' && c != '?');
}

// A name as DOS keeps it, 11 characters, blank-padded ("LOGFILE TXT"):
// what is past 8 (or past 3 after the dot) is dropped, as DOS drops it;
// '*' fills its part with '?'. False for no name.
bool fcb_name(const std::string &in, char out[11], bool wild, bool exact = false) {
    std::memset(out, ' ', 11);
    size_t dot = in.find('.');
    std::string base = in.substr(0, dot), ext = dot == std::string::npos ? "" : in.substr(dot + 1);
    if (base.empty() || ext.find('.') != std::string::npos) return false;
    if (exact && (base.size() > 8 || ext.size() > 3)) return false;
    auto fill = [&](const std::string &part, char *to, size_t n) {
        for (size_t i = 0; i < part.size(); ++i) {
            uint8_t c = (uint8_t)part[i];
            if (!name_char(c, wild)) return false;
            if (c == '*') {
                for (size_t j = i; j < n; ++j)
                    to[j] = '?';
                return true;
            }
            if (i < n) to[i] = (char)(c >= 'a' && c <= 'z' ? c - 32 : c);
        }
        return true;
    };
    return fill(base, out, 8) && fill(ext, out + 8, 3);
}

std::string dotted(const char n[11]) {
    std::string s;
    for (int i = 0; i < 8 && n[i] != ' '; ++i)
        s += n[i];
    if (n[8] != ' ') s += '.';
    for (int i = 8; i < 11 && n[i] != ' '; ++i)
        s += n[i];
    return s;
}

bool matches(const char pattern[11], const char name[11]) {
    for (int i = 0; i < 11; ++i)
        if (pattern[i] != '?' && pattern[i] != name[i]) return false;
    return true;
}

// The host names in `dir` that are 8.3 names, in order, with their DOS form.
std::vector<std::pair<std::string, std::string>> dos_entries(const std::string &dir) {
    std::vector<std::pair<std::string, std::string>> out;
    DIR *d = opendir(dir.c_str());
    if (!d) return out;
    while (dirent *e = readdir(d)) {
        char n[11];
        if (e->d_name[0] == '.' || !fcb_name(e->d_name, n, false, true)) continue;
        out.push_back({std::string(n, 11), e->d_name});
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

// What a DOS name comes to on the host.
struct Where {
    uint16_t error = 0;   // no_path or not_found, else 0
    int drive = 2;        // 0 = A:
    bool writable = true; // C:, not a PATH drive
    std::string dir;      // the host directory the name is in
    std::string path;     // the host file: found, or the one to make
    bool exists = false;
    struct stat st {}; // not following a link
    char name[11];     // the last part, as DOS keeps it (a pattern with `wild`)
};

Where resolve(Machine &m, uint16_t seg, uint16_t off, bool wild = false) {
    Where w;
    bool whole = false;
    std::string name = asciz(m, seg, off, &whole);
    w.drive = m.default_drive;
    if (name.size() >= 2 && name[1] == ':') {
        w.drive = (name[0] | 0x20) - 'a';
        name = name.substr(2);
    }
    w.dir = w.drive >= 0 && w.drive < 26 ? drive_root(m, w.drive) : "";
    w.writable = w.drive == 2;
    if (!whole || w.dir.empty()) {
        w.error = no_path;
        return w;
    }
    std::vector<std::string> parts(1);
    for (char c : name)
        if (c == '\\' || c == '/')
            parts.emplace_back();
        else
            parts.back() += c;
    std::vector<std::string> at; // the host directories below the drive's top
    auto here = [&] {
        std::string d = w.dir;
        for (auto &p : at)
            d += "/" + p;
        return d;
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        const std::string &p = parts[i];
        if (p.empty() || p == ".") continue;
        if (p == "..") {
            if (!at.empty()) at.pop_back();
            continue;
        }
        char n[11];
        std::string found;
        if (fcb_name(p, n, false))
            for (auto &[dos, host] : dos_entries(here()))
                if (std::memcmp(dos.data(), n, 11) == 0) found = host;
        struct stat st;
        // A link is not followed out of the folder.
        if (found.empty() || lstat((here() + "/" + found).c_str(), &st) != 0 ||
            !S_ISDIR(st.st_mode)) {
            w.error = no_path;
            return w;
        }
        at.push_back(found);
    }
    const std::string &last = parts.back();
    if (last == "." || last == "..") { // the directory itself
        if (last == ".." && !at.empty()) at.pop_back();
        w.dir = w.path = here();
        w.exists = lstat(w.path.c_str(), &w.st) == 0;
        std::memcpy(w.name, ".          ", 11);
        if (wild) w.error = not_found;
        return w;
    }
    w.dir = here();
    if (!fcb_name(last, w.name, wild)) {
        w.error = no_path;
        return w;
    }
    if (wild) return w;
    w.path = w.dir + "/" + dotted(w.name);
    for (auto &[dos, host] : dos_entries(w.dir))
        if (std::memcmp(dos.data(), w.name, 11) == 0) {
            w.path = w.dir + "/" + host;
            w.exists = lstat(w.path.c_str(), &w.st) == 0;
        }
    return w;
}

uint16_t dos_attributes(const struct stat &st) {
    uint16_t attr = S_ISDIR(st.st_mode) ? 0x10 : 0x20;
    if (!(st.st_mode & S_IWUSR)) attr |= 0x01;
    return attr;
}

// The host's time of a file as DOS keeps it: the time in CX, the date in DX.
void dos_stamp(time_t t, uint16_t &time, uint16_t &date) {
    tm at;
    localtime_r(&t, &at);
    time = (uint16_t)(at.tm_hour << 11 | at.tm_min << 5 | at.tm_sec / 2);
    date = (uint16_t)(std::max(0, at.tm_year - 80) << 9 | (at.tm_mon + 1) << 5 | at.tm_mday);
}

// ---- handles: the PSP's table (its size at 32h, its address at 34h)
// leads each to an open file's number, FFh for none.

uint32_t handle_slot(Machine &m, uint16_t handle) {
    const uint32_t psp = m.current_psp * 16u;
    if (handle >= m.get16(psp + 0x32)) return 0;
    return Machine::linear(m.get16(psp + 0x36), (uint16_t)(m.get16(psp + 0x34) + handle));
}

Machine::File *file_of(Machine &m, uint16_t handle) {
    const uint32_t slot = handle_slot(m, handle);
    if (!slot) return nullptr;
    auto it = m.files.find(m.memory()[slot]);
    return it == m.files.end() ? nullptr : &it->second;
}

// A free handle for file number `sft`: false when the table is full.
bool give_handle(Machine &m, int sft, Regs &r) {
    const uint32_t psp = m.current_psp * 16u;
    for (uint16_t h = 0; h < m.get16(psp + 0x32); ++h) {
        const uint32_t slot = handle_slot(m, h);
        if (m.memory()[slot] != 0xFF) continue;
        m.memory()[slot] = (uint8_t)sft;
        r.ax = h;
        return true;
    }
    return false;
}

Again open_file(Machine &m, Regs &r, Machine::File f) {
    int sft = 5;
    while (m.files.count(sft))
        ++sft;
    if (sft >= 0xFF || !give_handle(m, sft, r)) {
        if (f.fd >= 0) ::close(f.fd);
        return error(r, too_many);
    }
    m.files[sft] = std::move(f);
    return ok(r);
}

void release(Machine &m, int sft) {
    auto it = m.files.find(sft);
    if (it == m.files.end() || --it->second.refs > 0) return;
    if (it->second.fd >= 0) ::close(it->second.fd);
    m.files.erase(it);
}

// ---- memory: the chain of memory control blocks, each a paragraph before
// its block: 'M', or 'Z' for the last, the owner's PSP (0: free) and the
// size in paragraphs.

constexpr uint16_t first_mcb = Machine::env_segment - 1;

struct Mcb {
    Machine *mp;
    Machine &m() const { return *mp; }
    uint16_t seg;
    uint32_t at() const { return seg * 16u; }
    uint8_t kind() const { return m().memory()[at()]; }
    bool valid() const { return kind() == 'M' || kind() == 'Z'; }
    uint16_t owner() const { return m().get16(at() + 1); }
    uint16_t size() const { return m().get16(at() + 3); }
    uint16_t next() const { return (uint16_t)(seg + 1 + size()); }
    void set(uint8_t k, uint16_t owner, uint16_t size) {
        m().memory()[at()] = k;
        m().put16(at() + 1, owner);
        m().put16(at() + 3, size);
    }
};

// A free block takes in the free blocks after it, whose headers go.
void join_free(Mcb b) {
    while (b.kind() == 'M') {
        Mcb n{b.mp, b.next()};
        if (!n.valid() || n.owner() != 0) return;
        b.set(n.kind(), 0, (uint16_t)(b.size() + 1 + n.size()));
        n.m().memory()[n.at()] = 0;
    }
}

// Cuts `b` to `size` paragraphs, the rest a free block after it.
void split(Mcb b, uint16_t size) {
    if (b.size() <= size) return;
    Mcb rest{b.mp, (uint16_t)(b.seg + 1 + size)};
    rest.set(b.kind(), 0, (uint16_t)(b.size() - size - 1));
    b.set('M', b.owner(), size);
    join_free(rest);
}

// Walks the chain: false when it is broken (error 7).
template <class F> bool walk(Machine &m, F each) {
    for (Mcb b{&m, first_mcb};; b = Mcb{&m, b.next()}) {
        if (!b.valid() || b.next() > m.dos.memory_top) return false;
        if (each(b)) return true;
        if (b.kind() == 'Z') return true;
    }
}

uint16_t largest_free(Machine &m) {
    uint16_t best = 0;
    walk(m, [&](Mcb b) {
        if (b.owner() == 0) join_free(b), best = std::max(best, b.size());
        return false;
    });
    return best;
}

Again allocate(Machine &m, Regs &r) {
    const uint16_t want = r.bx;
    uint16_t found = 0;
    bool whole = walk(m, [&](Mcb b) {
        if (b.owner() != 0) return false;
        join_free(b);
        if (b.size() < want) return false;
        split(b, want);
        b.set(b.kind(), m.current_psp, want);
        found = (uint16_t)(b.seg + 1);
        return true;
    });
    if (!whole) return error(r, arena_trashed);
    if (!found) {
        r.bx = largest_free(m);
        return error(r, no_memory);
    }
    r.ax = found;
    return ok(r);
}

// The block at ES, as 49h and 4Ah take it: its header must be one, in use.
bool block_at(Machine &m, uint16_t es, Mcb &b) {
    b = Mcb{&m, (uint16_t)(es - 1)};
    return es > first_mcb && b.valid() && b.owner() != 0;
}

Again free_block(Machine &m, Regs &r) {
    Mcb b{&m, 0};
    if (!block_at(m, r.es, b)) return error(r, bad_block);
    b.set(b.kind(), 0, b.size());
    return ok(r);
}

Again resize(Machine &m, Regs &r) {
    Mcb b{&m, 0};
    if (!block_at(m, r.es, b)) return error(r, bad_block);
    // What follows it, if free, is room to grow into.
    uint16_t room = b.size();
    if (b.kind() == 'M') {
        Mcb n{&m, b.next()};
        if (!n.valid()) return error(r, arena_trashed);
        if (n.owner() == 0) {
            join_free(n);
            room = (uint16_t)(b.size() + 1 + n.size());
        }
    }
    if (r.bx > room) {
        r.bx = room;
        return error(r, no_memory);
    }
    if (room > b.size()) {
        Mcb n{&m, b.next()};
        b.set(n.kind(), b.owner(), room);
    }
    split(b, r.bx);
    return ok(r);
}

// ---- the console and files

// The console's line for 0Ah and a read of it: keys up to Enter, echoed,
// Backspace taking back the last. Each turn of the INT takes a key.
Again read_key(Machine &m, Regs &r, bool echo, bool check_break = false);

// Writes to standard output wherever handle 1 leads.
size_t write_file(Machine &m, Machine::File &f, const uint8_t *data, size_t n);

void out_char(Machine &m, uint8_t c) {
    Machine::File *f = file_of(m, 1);
    if (f && f->kind != Machine::File::Kind::console)
        write_file(m, *f, &c, 1);
    else if (f)
        teletype(m, c);
}

// Console writes go to the screen a character at a time through the BIOS,
// with interrupts enabled in between: each turn of the INT writes one.
Again console_write(Machine &m, Regs &r) {
    const unsigned n = r.cx;
    if (m.console_done < n) teletype(m, byte_at(m, r.ds, r.dx, m.console_done++));
    if (m.console_done < n) return Again::retry(-1);
    m.console_done = 0;
    r.ax = (uint16_t)n;
    return ok(r);
}

size_t write_file(Machine &m, Machine::File &f, const uint8_t *data, size_t n) {
    using Kind = Machine::File::Kind;
    if (f.kind == Kind::aux || f.kind == Kind::printer) return n;
    if (f.kind == Kind::redirected) {
        // A full disk, or a reader gone, takes fewer, as on DOS.
        if (m.terminal) m.terminal->catch_up();
        return m.dos.stdout_fd >= 0 ? write_redirected(m.dos.stdout_fd, data, n) : n;
    }
    f.written = true;
    // A full disk writes fewer bytes than asked, as DOS does.
    const size_t room = std::min<size_t>(n, m.dos.disk_free);
    size_t done = 0;
    int why = ENOSPC;
    while (done < room) {
        ssize_t w = ::write(f.fd, data + done, room - done);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            if (w < 0) why = errno;
            break;
        }
        done += (size_t)w;
    }
    m.dos.disk_free -= std::min(done, m.dos.disk_free);
    if (done < n)
        host_reason("cannot write " + f.path + ": " + std::strerror(why), m.terminal != nullptr);
    return done;
}

Again write_handle(Machine &m, Regs &r) {
    Machine::File *f = file_of(m, r.bx);
    if (!f) return error(r, bad_handle);
    if (f->mode == 0) return error(r, denied);
    if (f->kind == Machine::File::Kind::console) return console_write(m, r);
    if (f->kind == Machine::File::Kind::file && m.now < m.dos.disk_stalled_until)
        return Again::retry(m.dos.disk_stalled_until - m.now);
    uint8_t data[65536];
    for (unsigned i = 0; i < r.cx; ++i)
        data[i] = byte_at(m, r.ds, r.dx, i);
    // A write of none sets the file's size at its position, as DOS's does.
    if (r.cx == 0 && f->fd >= 0) {
        off_t at = lseek(f->fd, 0, SEEK_CUR);
        if (at < 0 || ftruncate(f->fd, at) != 0) return error(r, denied);
        f->written = true;
    }
    r.ax = (uint16_t)write_file(m, *f, data, r.cx);
    return ok(r);
}

Again read_handle(Machine &m, Regs &r) {
    Machine::File *f = file_of(m, r.bx);
    if (!f) return error(r, bad_handle);
    if (f->mode == 1) return error(r, denied);
    using Kind = Machine::File::Kind;
    if (f->kind == Kind::console) {
        if (!m.line_done) {
            Again a = read_key(m, r, false, true);
            if (a.wait || a.chain >= 0) return a;
            uint8_t c = r.al();
            if (c == '\r') {
                m.console_line += "\r\n";
                teletype(m, '\r');
                teletype(m, '\n');
                m.line_done = true;
            } else if (c == 8) {
                if (!m.console_line.empty()) {
                    m.console_line.pop_back();
                    for (uint8_t e : {(uint8_t)8, (uint8_t)' ', (uint8_t)8})
                        teletype(m, e);
                }
            } else if (c && m.console_line.size() < 127) {
                m.console_line += (char)c;
                teletype(m, c);
            }
            if (!m.line_done) return Again::retry(-1);
        }
        const size_t n = std::min<size_t>(r.cx, m.console_line.size());
        put_bytes(m, r.ds, r.dx, m.console_line.data(), n);
        m.console_line.erase(0, n);
        if (m.console_line.empty()) m.line_done = false;
        r.ax = (uint16_t)n;
        return ok(r);
    }
    if (f->fd < 0) { // a device with nothing to give: the end of its file
        r.ax = 0;
        return ok(r);
    }
    uint8_t data[65536];
    ssize_t got;
    do
        got = ::read(f->fd, data, r.cx);
    while (got < 0 && errno == EINTR);
    if (got < 0) return error(r, denied);
    put_bytes(m, r.ds, r.dx, data, (size_t)got);
    r.ax = (uint16_t)got;
    return ok(r);
}

// Makes a file by the host's rules for it (host/files.h): never blocking,
// never through a planted link. `fresh`: only if none is there (5Bh).
Again create(Machine &m, Regs &r, uint16_t seg, uint16_t off, bool fresh = false) {
    Where w = resolve(m, seg, off);
    if (w.error) return error(r, w.error);
    if (!w.writable) return error(r, denied);
    if (fresh && w.exists) return error(r, file_exists);
    if (w.exists && S_ISDIR(w.st.st_mode)) return error(r, denied);
    std::string why;
    int fd = create_host_file(w.path, why);
    if (fd < 0) {
        host_reason("cannot open " + w.path + ": " + why, m.terminal != nullptr);
        return error(r, why == std::strerror(ENOENT) ? no_path : denied);
    }
    // The attribute asked for: read-only once closed.
    struct stat st;
    if ((r.cx & 0x01) && fstat(fd, &st) == 0) fchmod(fd, st.st_mode & 07555);
    Machine::File f;
    f.fd = fd;
    f.path = w.path;
    f.name = asciz(m, seg, off);
    return open_file(m, r, f);
}

Again open_existing(Machine &m, Regs &r) {
    const uint8_t mode = r.al() & 7;
    if (mode > 2) return error(r, bad_access);
    Where w = resolve(m, r.ds, r.dx);
    if (w.error) return error(r, w.error);
    if (!w.exists) return error(r, not_found);
    if (!S_ISREG(w.st.st_mode)) return error(r, denied); // a directory, a link, a device
    if (mode != 0 && (!w.writable || !(w.st.st_mode & S_IWUSR))) return error(r, denied);
    if (!w.writable) return error(r, denied); // PATH's programs are run, not read
    const int flags = (mode == 0   ? O_RDONLY
                       : mode == 1 ? O_WRONLY
                                   : O_RDWR) |
                      O_NONBLOCK | O_NOCTTY | O_CLOEXEC | O_NOFOLLOW;
    int fd = ::open(w.path.c_str(), flags);
    struct stat st;
    if (fd >= 0 && (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))) {
        ::close(fd);
        fd = -1;
    }
    if (fd < 0) return error(r, denied);
    Machine::File f;
    f.fd = fd;
    f.path = w.path;
    f.name = asciz(m, r.ds, r.dx);
    f.mode = mode;
    return open_file(m, r, f);
}

Again close_handle(Machine &m, Regs &r) {
    const uint32_t slot = handle_slot(m, r.bx);
    if (!slot || !m.files.count(m.memory()[slot])) return error(r, bad_handle);
    auto it = m.files.find(m.memory()[slot]);
    m.memory()[slot] = 0xFF;
    bool failed = false;
    if (it->second.refs == 1 && it->second.fd >= 0) {
        failed = ::close(it->second.fd) != 0;
        it->second.fd = -1;
    }
    release(m, it->first);
    return failed ? error(r, denied) : ok(r);
}

Again seek(Machine &m, Regs &r) {
    Machine::File *f = file_of(m, r.bx);
    if (!f) return error(r, bad_handle);
    if (r.al() > 2) return error(r, bad_function);
    const int32_t by = (int32_t)((uint32_t)r.cx << 16 | r.dx);
    off_t at = 0;
    if (f->fd >= 0) {
        at = lseek(f->fd, r.al() == 0 ? (off_t)(uint32_t)by : (off_t)by,
                   r.al() == 0   ? SEEK_SET
                   : r.al() == 1 ? SEEK_CUR
                                 : SEEK_END);
        if (at < 0) return error(r, seek_error);
    }
    r.ax = (uint16_t)at;
    r.dx = (uint16_t)(at >> 16);
    return ok(r);
}

Again duplicate(Machine &m, Regs &r) {
    const uint32_t slot = handle_slot(m, r.bx);
    if (!slot || !m.files.count(m.memory()[slot])) return error(r, bad_handle);
    const int sft = m.memory()[slot];
    if (r.ah() == 0x45) {
        if (!give_handle(m, sft, r)) return error(r, too_many);
    } else {
        const uint32_t to = handle_slot(m, r.cx);
        if (!to) return error(r, bad_handle);
        if (to != slot) {
            if (m.memory()[to] != 0xFF) release(m, m.memory()[to]);
            m.memory()[to] = (uint8_t)sft;
        } else {
            return ok(r);
        }
    }
    ++m.files[sft].refs;
    return ok(r);
}

Again remove(Machine &m, Regs &r) {
    Where w = resolve(m, r.ds, r.dx);
    if (w.error) return error(r, w.error);
    if (!w.exists) return error(r, not_found);
    if (!w.writable || S_ISDIR(w.st.st_mode) ||
        (S_ISREG(w.st.st_mode) && !(w.st.st_mode & S_IWUSR)))
        return error(r, denied);
    return ::unlink(w.path.c_str()) == 0 ? ok(r) : error(r, denied);
}

Again rename_file(Machine &m, Regs &r) {
    Where from = resolve(m, r.ds, r.dx), to = resolve(m, r.es, r.di);
    if (from.error) return error(r, from.error);
    if (to.error) return error(r, to.error == not_found ? (uint16_t)no_path : to.error);
    if (!from.exists) return error(r, not_found);
    if (!from.writable || !to.writable || to.exists || from.drive != to.drive)
        return error(r, denied);
    if (renameat2(AT_FDCWD, from.path.c_str(), AT_FDCWD, to.path.c_str(), RENAME_NOREPLACE) != 0)
        return error(r, denied);
    return ok(r);
}

// 5Ah: a new file of a name of DOS's own making in the directory named.
Again temporary(Machine &m, Regs &r) {
    std::string dir = asciz(m, r.ds, r.dx);
    if (dir.size() > 110) return error(r, no_path);
    const size_t at = dir.size();
    static unsigned counter = 0;
    for (int tries = 0; tries < 100; ++tries) {
        char name[16];
        std::snprintf(name, sizeof name, "%s%08X",
                      at && dir[at - 1] != '\\' && dir[at - 1] != ':' ? "\\" : "",
                      (unsigned)(m.now / 1000 + ++counter) & 0xFFFFFFF);
        std::string full = dir + name;
        for (size_t i = 0; i <= full.size(); ++i)
            put_byte(m, r.ds, r.dx, (unsigned)i, i < full.size() ? (uint8_t)full[i] : 0);
        Regs t = r;
        create(m, t, r.ds, r.dx, true);
        if (!(t.flags & Regs::carry) || t.ax != file_exists) {
            r.ax = t.ax;
            r.flags = t.flags;
            return {};
        }
    }
    return error(r, denied);
}

Again attributes(Machine &m, Regs &r) {
    if (r.al() > 1) return error(r, bad_function);
    std::string name = asciz(m, r.ds, r.dx);
    if (is_interpreter(m, name) && r.al() == 0) {
        r.cx = 0x20;
        return ok(r);
    }
    if (only_interpreter(m) && r.al() == 0) return error(r, not_found);
    Where w = resolve(m, r.ds, r.dx);
    if (w.error) return error(r, w.error);
    struct stat st;
    if (!w.exists || stat(w.path.c_str(), &st) != 0) return error(r, not_found);
    if (r.al() == 0) {
        r.cx = dos_attributes(st);
        return ok(r);
    }
    if (!w.writable || (r.cx & 0x18) || S_ISLNK(w.st.st_mode)) return error(r, denied);
    mode_t mode = st.st_mode & 07777;
    mode = r.cx & 0x01 ? mode & ~0222 : mode | S_IWUSR;
    return ::chmod(w.path.c_str(), mode) == 0 ? ok(r) : error(r, denied);
}

Again file_time(Machine &m, Regs &r) {
    Machine::File *f = file_of(m, r.bx);
    if (!f) return error(r, bad_handle);
    if (r.al() > 1) return error(r, bad_function);
    if (f->fd < 0) {
        if (r.al() == 0) dos_stamp((time_t)(m.clock_epoch + m.now / 1'000'000'000), r.cx, r.dx);
        return ok(r);
    }
    if (r.al() == 0) {
        struct stat st;
        if (fstat(f->fd, &st) != 0) return error(r, denied);
        dos_stamp(st.st_mtime, r.cx, r.dx);
        return ok(r);
    }
    tm at{};
    at.tm_year = (r.dx >> 9) + 80;
    at.tm_mon = (r.dx >> 5 & 15) - 1;
    at.tm_mday = r.dx & 31;
    at.tm_hour = r.cx >> 11;
    at.tm_min = r.cx >> 5 & 63;
    at.tm_sec = (r.cx & 31) * 2;
    at.tm_isdst = -1;
    timespec times[2] = {{0, UTIME_OMIT}, {mktime(&at), 0}};
    return futimens(f->fd, times) == 0 ? ok(r) : error(r, denied);
}

Again device_info(Machine &m, Regs &r) {
    using Kind = Machine::File::Kind;
    const uint8_t sub = r.al();
    if (sub != 0 && sub != 1 && sub != 6 && sub != 7) {
        m.unserved(0x21, 0x44);
        return error(r, bad_function);
    }
    Machine::File *f = file_of(m, r.bx);
    if (!f) return error(r, bad_handle);
    const bool device = f->kind != Kind::file && f->kind != Kind::redirected;
    if (sub == 1) {
        if (!device || (r.dx >> 8) != 0) return error(r, bad_function);
        f->device = (uint8_t)(r.dx & 0x20);
        return ok(r);
    }
    if (sub == 6 || sub == 7) {
        bool ready = true;
        if (sub == 6 && f->kind == Kind::console) {
            m.top_up_keys(true);
            ready = m.pending_scan >= 0 || !bios_keys_empty(m);
        } else if (sub == 6 && f->fd >= 0) {
            struct stat st;
            ready = fstat(f->fd, &st) == 0 && lseek(f->fd, 0, SEEK_CUR) < st.st_size;
        }
        r.set_al(ready ? 0xFF : 0x00);
        return ok(r);
    }
    switch (f->kind) {
    case Kind::console: r.dx = (uint16_t)(0x80D3 | f->device); break;
    case Kind::aux: r.dx = (uint16_t)(0x80C0 | f->device); break;
    case Kind::printer: r.dx = (uint16_t)(0xA0C0 | f->device); break;
    default: r.dx = (uint16_t)(2 | (f->written ? 0 : 0x40)); break; // a file on C:
    }
    r.ax = r.dx;
    return ok(r);
}

// ---- the directory search: the DTA's first 21 bytes keep where it is.

Again find(Machine &m, Regs &r) {
    const uint16_t ds = (uint16_t)(m.dta >> 16), dx = (uint16_t)m.dta;
    char pattern[11];
    uint8_t attr;
    unsigned next;
    size_t dir_id;
    if (r.ah() == 0x4E) {
        Where w = resolve(m, r.ds, r.dx, true);
        if (w.error) return error(r, w.error);
        auto it = std::find(m.searches.begin(), m.searches.end(), w.dir);
        dir_id = (size_t)(it - m.searches.begin());
        if (it == m.searches.end()) {
            if (m.searches.size() >= 0xFFFF) m.searches.clear(), dir_id = 0;
            m.searches.push_back(w.dir);
        }
        std::memcpy(pattern, w.name, 11);
        attr = (uint8_t)r.cx;
        next = 0;
        put_byte(m, ds, dx, 0, (uint8_t)w.drive);
        put_bytes(m, ds, dx + 1, pattern, 11);
        put_byte(m, ds, dx, 12, attr);
        put_word(m, ds, (uint16_t)(dx + 15), (uint16_t)dir_id);
    } else {
        for (unsigned i = 0; i < 11; ++i)
            pattern[i] = (char)byte_at(m, ds, dx, 1 + i);
        attr = byte_at(m, ds, dx, 12);
        next = byte_at(m, ds, dx, 13) | byte_at(m, ds, dx, 14) << 8;
        dir_id = byte_at(m, ds, dx, 15) | byte_at(m, ds, dx, 16) << 8;
        if (dir_id >= m.searches.size()) return error(r, no_more_files);
    }
    const std::string &dir = m.searches[dir_id];
    auto entries = dos_entries(dir);
    for (unsigned i = next; i < entries.size(); ++i) {
        const auto &[dos, host] = entries[i];
        struct stat st;
        if (!matches(pattern, dos.data()) || lstat((dir + "/" + host).c_str(), &st) != 0 ||
            !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode)))
            continue;
        const uint16_t a = dos_attributes(st);
        if ((a & 0x10) && !(attr & 0x10)) continue;
        put_word(m, ds, (uint16_t)(dx + 13), (uint16_t)(i + 1));
        put_byte(m, ds, dx, 21, (uint8_t)a);
        uint16_t t, d;
        dos_stamp(st.st_mtime, t, d);
        put_word(m, ds, (uint16_t)(dx + 22), t);
        put_word(m, ds, (uint16_t)(dx + 24), d);
        const uint32_t size = (uint32_t)std::min<off_t>(st.st_size, 0xFFFFFFFF);
        put_word(m, ds, (uint16_t)(dx + 26), (uint16_t)size);
        put_word(m, ds, (uint16_t)(dx + 28), (uint16_t)(size >> 16));
        std::string name = dotted(dos.data());
        for (unsigned j = 0; j < 13; ++j)
            put_byte(m, ds, dx, 30 + j, j < name.size() ? (uint8_t)name[j] : 0);
        return ok(r);
    }
    put_word(m, ds, (uint16_t)(dx + 13), (uint16_t)entries.size());
    return error(r, r.ah() == 0x4E ? not_found : no_more_files);
}

Again current_dir(Machine &m, Regs &r) {
    const int d = r.dx & 0xFF ? (r.dx & 0xFF) - 1 : m.default_drive;
    if (drive_root(m, d).empty()) return error(r, bad_drive);
    put_byte(m, r.ds, r.si, 0, 0); // the drive's top: there is no changing directory
    r.ax = 0x0100;
    return ok(r);
}

// ---- programs

// A file EXEC finds is a DOS program unless it is the host's own: a script
// or an executable of the host's format.
enum class Program { host, com, exe };

Program program_kind(const std::string &path, std::vector<uint8_t> &image) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return Program::host;
    // More than the PC's memory is never a program it runs.
    image.resize(Machine::memory_size + 1);
    size_t got = 0;
    while (got < image.size()) {
        ssize_t n = ::read(fd, image.data() + got, image.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += (size_t)n;
    }
    ::close(fd);
    image.resize(got);
    auto starts = [&](const char *magic, size_t n) {
        return got >= n && std::memcmp(image.data(), magic, n) == 0;
    };
    if (starts("#!", 2) || starts("\x7f"
                                  "ELF",
                                  4))
        return Program::host;
    return starts("MZ", 2) || starts("ZM", 2) ? Program::exe : Program::com;
}

// First fit of `want` paragraphs for `owner`: the block's segment, or 0.
uint16_t take_block(Machine &m, uint16_t want, uint16_t owner) {
    uint16_t found = 0;
    walk(m, [&](Mcb b) {
        if (b.owner() != 0) return false;
        join_free(b);
        if (b.size() < want) return false;
        split(b, want);
        b.set(b.kind(), owner, want);
        found = (uint16_t)(b.seg + 1);
        return true;
    });
    return found;
}

void free_owned(Machine &m, uint16_t owner) {
    walk(m, [&](Mcb b) {
        if (b.owner() == owner) b.set(b.kind(), 0, b.size());
        return false;
    });
}

// The parent's registers as its EXEC found them, kept on its own stack while
// the child runs, its SS:SP in its PSP (2Eh); the child's end takes them back.
constexpr uint16_t frame_words = 12;

void push_frame(Machine &m, const Regs &r) {
    const uint16_t words[frame_words] = {r.flags, r.cs, r.ip, r.ax, r.bx, r.cx,
                                         r.dx,    r.si, r.di, r.bp, r.ds, r.es};
    const uint16_t sp = (uint16_t)(r.sp - 2 * frame_words);
    for (uint16_t i = 0; i < frame_words; ++i)
        put_word(m, r.ss, (uint16_t)(sp + 2 * i), words[i]);
    const uint32_t psp = m.current_psp * 16u;
    m.put16(psp + 0x2E, sp);
    m.put16(psp + 0x30, r.ss);
}

Regs pop_frame(Machine &m, uint16_t parent) {
    Regs r;
    r.sp = m.get16(parent * 16u + 0x2E);
    r.ss = m.get16(parent * 16u + 0x30);
    uint16_t *words[frame_words] = {&r.flags, &r.cs, &r.ip, &r.ax, &r.bx, &r.cx,
                                    &r.dx,    &r.si, &r.di, &r.bp, &r.ds, &r.es};
    for (uint16_t i = 0; i < frame_words; ++i) {
        const uint16_t at = (uint16_t)(r.sp + 2 * i);
        *words[i] = (uint16_t)(byte_at(m, r.ss, at, 0) | byte_at(m, r.ss, at, 1) << 8);
    }
    r.sp = (uint16_t)(r.sp + 2 * frame_words);
    return r;
}

// An FCB's drive as a program's AL/AH tell it at its start: FFh for none.
uint8_t drive_check(Machine &m, uint8_t drive) {
    return drive == 0 || (drive <= 26 && !drive_root(m, drive - 1).empty()) ? 0 : 0xFF;
}

// Runs a DOS program as a child in the PC, as DOS 5 does: its environment
// (a copy of the parent's, or of the one the parameter block at ES:BX
// names) and then the program in blocks of their own, a PSP whose parent is
// the caller and whose terminate address is the caller's return, the
// caller's handles inherited; the INT returns into the child.
Again exec_program(Machine &m, Regs &r, const std::string &dos_name, Program kind,
                   const std::vector<uint8_t> &file) {
    if (!m.runs_guest_code) return error(r, bad_format);
    auto block_word = [&](unsigned i) {
        return (uint16_t)(byte_at(m, r.es, r.bx, i) | byte_at(m, r.es, r.bx, i + 1) << 8);
    };
    const uint16_t parent = m.current_psp;
    // The environment: its strings up to the empty one, then a count of 1
    // and the program's full name.
    uint16_t from = block_word(0);
    if (from == 0) from = m.get16(parent * 16u + 0x2C);
    std::string env;
    for (unsigned i = 0;; ++i) {
        if (i >= 0x8000) return error(r, bad_environment);
        env += (char)byte_at(m, from, 0, i);
        if (env.size() >= 2 && env[env.size() - 1] == 0 && env[env.size() - 2] == 0) break;
        if (env.size() == 1 && env[0] == 0) break; // an empty environment
    }
    if (env.size() == 1) env += '\0';
    env += std::string("\1\0", 2) + dos_name + '\0';
    // What the program takes: a .COM all of the largest block, an .EXE its
    // load module and what its header asks for beyond it.
    uint32_t load_at = 0, load_size = 0; // of the image in the file
    uint32_t need = 0, asked = 0;        // paragraphs, with the PSP's 10h
    if (kind == Program::com) {
        if (file.size() > 0xFF00 - 0x100) return error(r, no_memory);
        load_size = (uint32_t)file.size();
        need = (0x100 + load_size + 0x100 + 15) / 16; // its stack's 256 bytes too
        asked = 0xFFFF;
    } else {
        auto word = [&](unsigned i) {
            return (uint16_t)(i + 1 < file.size() ? file[i] | file[i + 1] << 8 : 0);
        };
        if (file.size() < 0x1C) return error(r, bad_format);
        const uint32_t size = word(4) * 512u - (word(2) ? 512u - (word(2) & 511) : 0);
        load_at = word(8) * 16u;
        if (load_at > file.size() || size < load_at) return error(r, bad_format);
        load_size = std::min<uint32_t>(size, (uint32_t)file.size()) - load_at;
        need = 0x10 + (load_size + 15) / 16 + word(0x0A);
        asked = std::min<uint32_t>(0xFFFF, 0x10 + (load_size + 15) / 16 + word(0x0C));
        if (need > 0xFFFF) return error(r, no_memory);
    }
    const uint16_t dos_owner = 8; // DOS's own, while the child has no PSP yet
    const uint16_t env_seg = take_block(m, (uint16_t)((env.size() + 15) / 16), dos_owner);
    if (!env_seg) {
        r.bx = largest_free(m);
        return error(r, no_memory);
    }
    const uint16_t largest = largest_free(m);
    if (largest < need) {
        free_owned(m, dos_owner);
        r.bx = largest_free(m);
        return error(r, no_memory);
    }
    const uint16_t paragraphs = (uint16_t)std::min<uint32_t>(largest, asked);
    const uint16_t psp = take_block(m, paragraphs, dos_owner);
    for (uint16_t seg : {env_seg, psp}) {
        Mcb b{&m, (uint16_t)(seg - 1)};
        b.set(b.kind(), psp, b.size());
    }
    put_bytes(m, env_seg, 0, env.data(), env.size());
    // The parent, to come back to.
    push_frame(m, r);
    // The PSP
    uint8_t *mem = m.memory();
    const uint32_t at = psp * 16u, parent_at = parent * 16u;
    std::memset(mem + at, 0, 0x100);
    mem[at + 0] = 0xCD; // INT 20h
    mem[at + 1] = 0x20;
    m.put16(at + 2, (uint16_t)(psp + paragraphs));
    m.put16(at + 0x0A, r.ip); // the terminate address: the parent's return
    m.put16(at + 0x0C, r.cs);
    for (int v : {0x23, 0x24}) {
        const uint32_t to = at + 0x0E + (uint32_t)(v - 0x23) * 4;
        m.put16(to, (uint16_t)m.vector(v));
        m.put16(to + 2, (uint16_t)(m.vector(v) >> 16));
    }
    m.set_vector(0x22, (uint32_t)r.cs << 16 | r.ip);
    m.put16(at + 0x16, parent);
    // The handles the parent has open, each one more handle to its file.
    std::memset(mem + at + 0x18, 0xFF, 20);
    for (uint16_t h = 0; h < 20; ++h) {
        const uint32_t slot = handle_slot(m, h);
        if (!slot || !m.files.count(mem[slot])) continue;
        mem[at + 0x18 + h] = mem[slot];
        ++m.files[mem[slot]].refs;
    }
    m.put16(at + 0x2C, env_seg);
    m.put16(at + 0x32, 20);
    m.put16(at + 0x34, 0x18);
    m.put16(at + 0x36, psp);
    m.put16(at + 0x38, 0xFFFF);
    m.put16(at + 0x3A, 0xFFFF);
    m.put16(at + 0x40, m.get16(parent_at + 0x40));
    mem[at + 0x50] = 0xCD; // INT 21h, RETF
    mem[at + 0x51] = 0x21;
    mem[at + 0x52] = 0xCB;
    // The FCBs and the command tail, from where the parameter block points.
    uint8_t fcb_drive[2];
    for (unsigned i = 0; i < 2; ++i) {
        const uint16_t off = block_word(6 + 4 * i), seg = block_word(8 + 4 * i);
        for (unsigned j = 0; j < 16; ++j)
            mem[at + 0x5C + 16 * i + j] = byte_at(m, seg, off, j);
        fcb_drive[i] = drive_check(m, mem[at + 0x5C + 16 * i]);
    }
    {
        const uint16_t off = block_word(2), seg = block_word(4);
        const uint8_t n = std::min<uint8_t>(byte_at(m, seg, off, 0), 126);
        mem[at + 0x80] = n;
        for (unsigned j = 0; j < n; ++j)
            mem[at + 0x81 + j] = byte_at(m, seg, off, 1 + j);
        mem[at + 0x81 + n] = '\r';
    }
    // The program, and the registers as DOS starts it.
    const uint16_t load_seg = (uint16_t)(psp + 0x10);
    std::memcpy(mem + load_seg * 16u, file.data() + load_at, load_size);
    Regs c;
    c.ds = c.es = psp;
    if (kind == Program::com) {
        c.cs = c.ss = psp;
        c.ip = 0x100;
        c.sp = paragraphs >= 0x1000 ? 0xFFFE : (uint16_t)(paragraphs * 16u - 2);
        m.put16(at + c.sp, 0); // a RET from the program reaches the INT 20h
    } else {
        auto word = [&](unsigned i) { return (uint16_t)(file[i] | file[i + 1] << 8); };
        const unsigned relocations = word(6), table = word(0x18);
        for (unsigned i = 0; i < relocations && table + 4 * i + 3 < file.size(); ++i) {
            const uint16_t off = word(table + 4 * i), seg = word(table + 4 * i + 2);
            const uint32_t to = Machine::linear((uint16_t)(load_seg + seg), off);
            if (to + 1 < Machine::memory_size) {
                m.put16(to, (uint16_t)(m.get16(to) + load_seg));
                m.host_wrote(to, 2);
            }
        }
        c.ss = (uint16_t)(word(0x0E) + load_seg);
        c.sp = word(0x10);
        c.cs = (uint16_t)(word(0x16) + load_seg);
        c.ip = word(0x14);
    }
    m.host_wrote(at, 0x100 + load_size); // the PSP and the image
    c.ax = (uint16_t)(fcb_drive[1] << 8 | fcb_drive[0]);
    c.bx = 0;
    c.cx = 0x00FF;
    c.dx = psp;
    c.si = c.ip;
    c.di = c.sp;
    c.bp = 0x091C;
    c.flags = 0x0202;
    m.dta = (uint32_t)psp << 16 | 0x80;
    m.current_psp = psp;
    r = c;
    return {};
}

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
    } else {
        Where w = resolve(m, r.ds, r.dx);
        if (w.error) return error(r, w.error);
        if (!w.exists || stat(w.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode))
            return error(r, not_found);
        // A DOS program runs in the PC whatever the interpreter; only a host
        // program is the host's to run.
        std::vector<uint8_t> file;
        const Program kind = program_kind(w.path, file);
        if (kind != Program::host) {
            const std::string drive(1, (char)('A' + w.drive));
            std::string dos_name = asciz(m, r.ds, r.dx);
            if (dos_name.size() < 2 || dos_name[1] != ':') dos_name = drive + ":" + dos_name;
            if (dos_name.size() < 3 || (dos_name[2] != '\\' && dos_name[2] != '/'))
                dos_name.insert(2, "\\");
            for (char &ch : dos_name)
                ch = ch == '/' ? '\\' : (char)(ch >= 'a' && ch <= 'z' ? ch - 32 : ch);
            return exec_program(m, r, dos_name, kind, file);
        }
        if (only_interpreter(m)) return error(r, not_found);
        program = w.path;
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
// INT 28h, the idle interrupt a resident program may hook. ^C, where DOS
// looks for it, goes to INT 23h, and the call goes on after it.
Again read_key(Machine &m, Regs &r, bool echo, bool check_break) {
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
    Again a;
    a.active = true;
    if (check_break && (key & 0xFF) == 3) {
        teletype(m, '^');
        teletype(m, 'C');
        teletype(m, '\r');
        teletype(m, '\n');
        m.console_line.clear();
        m.line_done = false;
        a.chain = 0x23;
        return a;
    }
    if (echo && (key & 0xFF)) out_char(m, (uint8_t)key);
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

// 06h: DL=FF reads a key if there is one (ZF clear with it, set without),
// any other DL is written.
Again direct_console(Machine &m, Regs &r) {
    if ((r.dx & 0xFF) != 0xFF) {
        out_char(m, (uint8_t)r.dx);
        r.set_al((uint8_t)r.dx);
        return {};
    }
    m.top_up_keys(true);
    if (m.pending_scan < 0 && bios_keys_empty(m)) {
        r.set_al(0);
        r.set(Regs::zero, true);
        Again a;
        if (r.flags & Regs::iflag) a.idle = true;
        return a;
    }
    r.set(Regs::zero, false);
    return read_key(m, r, false);
}

// 0Ah: a line into the buffer at DS:DX (its size in the first byte, the
// count of what was typed in the second, then the line and CR).
Again buffered_line(Machine &m, Regs &r) {
    const uint8_t size = byte_at(m, r.ds, r.dx, 0);
    if (size == 0) return {};
    Again a = read_key(m, r, false, true);
    if (a.wait || a.chain >= 0) return a;
    const uint8_t c = r.al();
    if (c == '\r') {
        for (size_t i = 0; i < m.console_line.size(); ++i)
            put_byte(m, r.ds, r.dx, 2 + (unsigned)i, (uint8_t)m.console_line[i]);
        put_byte(m, r.ds, r.dx, 2 + (unsigned)m.console_line.size(), '\r');
        put_byte(m, r.ds, r.dx, 1, (uint8_t)m.console_line.size());
        out_char(m, '\r');
        m.console_line.clear();
        return {};
    }
    if (c == 8) {
        if (!m.console_line.empty()) {
            m.console_line.pop_back();
            for (uint8_t e : {(uint8_t)8, (uint8_t)' ', (uint8_t)8})
                out_char(m, e);
        }
    } else if (c && m.console_line.size() + 1 < size) {
        m.console_line += (char)c;
        out_char(m, c);
    } else if (c) {
        teletype(m, 7); // full: the bell
    }
    return Again::retry(-1);
}

Again clock(Machine &m, Regs &r) {
    const int64_t ns = m.now;
    const time_t t = (time_t)(m.clock_epoch + ns / 1'000'000'000);
    tm at;
    gmtime_r(&t, &at);
    if (r.ah() == 0x2A) {
        r.cx = (uint16_t)(at.tm_year + 1900);
        r.dx = (uint16_t)((at.tm_mon + 1) << 8 | at.tm_mday);
        r.set_al((uint8_t)at.tm_wday);
    } else {
        r.cx = (uint16_t)(at.tm_hour << 8 | at.tm_min);
        r.dx = (uint16_t)(at.tm_sec << 8 | (ns / 10'000'000) % 100);
    }
    return {};
}

Again break_flag(Machine &m, Regs &r) {
    switch (r.al()) {
    case 0x00: r.dx = (uint16_t)((r.dx & 0xFF00) | m.break_check); break;
    case 0x01: m.break_check = (r.dx & 0xFF) != 0; break;
    case 0x05: r.dx = (uint16_t)((r.dx & 0xFF00) | 3); break; // booted from C:
    case 0x06:
        r.bx = 0x0005; // 5.00, revision 0, not in ROM or the HMA
        r.dx = 0;
        break;
    default: r.set_al(0xFF); break;
    }
    return {};
}

} // namespace

namespace {

// A child's end: its handles closed, its memory freed, the parent's vectors
// and stack back, and the parent going on after its EXEC with CF clear; 4Dh
// gives the code (type 0: a normal end).
void child_end(Machine &m, Regs &r, uint16_t self, uint16_t parent, int status) {
    const uint32_t psp = self * 16u;
    for (uint16_t h = 0; h < m.get16(psp + 0x32); ++h) {
        const uint32_t slot = handle_slot(m, h);
        if (m.memory()[slot] == 0xFF) continue;
        release(m, m.memory()[slot]);
        m.memory()[slot] = 0xFF;
    }
    const uint16_t off = m.get16(psp + 0x0A), seg = m.get16(psp + 0x0C);
    m.set_vector(0x22, (uint32_t)seg << 16 | off);
    m.set_vector(0x23, (uint32_t)m.get16(psp + 0x10) << 16 | m.get16(psp + 0x0E));
    m.set_vector(0x24, (uint32_t)m.get16(psp + 0x14) << 16 | m.get16(psp + 0x12));
    free_owned(m, self);
    largest_free(m); // the freed blocks joined
    m.current_psp = parent;
    m.dta = (uint32_t)parent << 16 | 0x80;
    r = pop_frame(m, parent);
    r.cs = seg;
    r.ip = off;
    r.set(Regs::carry, false);
    m.child.stage = Machine::ChildRun::Stage::done;
    m.child.code = status & 0xFF;
}

} // namespace

bool dos_child_code(Machine &m, uint64_t linear) {
    const uint16_t self = m.current_psp;
    if (self == psp_segment || linear >= (uint64_t)m.dos.memory_top * 16) return false;
    bool in = false;
    walk(m, [&](Mcb b) {
        in = b.owner() == self && linear >= b.at() + 16 && linear < b.next() * 16u;
        return in;
    });
    return in;
}

// However a program ends, DOS goes to the terminate address in its PSP
// (copied into INT 22h), where a program may have put code of its own to
// clean up; DOS's own address ends the run with the exit status. The
// program's ^C and critical error handlers go back to those it found.
void dos_terminate(Machine &m, Regs &r, int status) {
    const uint16_t self = m.current_psp, parent = m.get16(self * 16u + 0x16);
    const bool a_psp = m.memory()[self * 16u] == 0xCD && m.memory()[self * 16u + 1] == 0x20;
    if (self != psp_segment && parent != self && a_psp)
        return child_end(m, r, self, parent, status);
    m.exit_code = status & 0xFF;
    uint32_t psp = psp_segment * 16u;
    uint16_t off = m.get16(psp + 0x0A), seg = m.get16(psp + 0x0C);
    m.set_vector(0x22, (uint32_t)seg << 16 | off);
    m.set_vector(0x23, (uint32_t)m.get16(psp + 0x10) << 16 | m.get16(psp + 0x0E));
    m.set_vector(0x24, (uint32_t)m.get16(psp + 0x14) << 16 | m.get16(psp + 0x12));
    r.cs = seg;
    r.ip = off;
}

namespace {

// An FCB's drive and name parsed from the command tail, as DOS fills those
// at 5Ch and 6Ch; false for a drive that is not there.
bool parse_fcb(Machine &m, const std::string &arg, uint32_t at) {
    std::memset(m.memory() + at + 1, ' ', 11);
    std::string name = arg;
    bool valid = true;
    if (name.size() >= 2 && name[1] == ':') {
        const int d = (name[0] | 0x20) - 'a';
        m.memory()[at] = (uint8_t)(d + 1);
        valid = d >= 0 && d < 26 && !drive_root(m, d).empty();
        name = name.substr(2);
    }
    char n[11];
    if (!name.empty() && fcb_name(name, n, true)) std::memcpy(m.memory() + at + 1, n, 11);
    return valid;
}

} // namespace

bool dos_load(Machine &m, const std::vector<uint8_t> &image, const std::vector<std::string> &args,
              Regs &r) {
    uint8_t *mem = m.memory();
    uint32_t psp = psp_segment * 16u;
    if (image.size() > 0xFF00 - 0x100) {
        m.end(Outcome::fault, -1, "not a .COM program that fits in a segment");
        return false;
    }
    // The environment: COMSPEC, PATH (its host directories as drives D: on,
    // the interpreter's C:\ last), and after it the program's own name.
    std::string env = std::string("COMSPEC=") + Machine::interpreter + '\0';
    std::string path;
    for (size_t i = 0; i < path_drives(m).size(); ++i)
        path += std::string(1, (char)('D' + i)) + ":\\;";
    env += "PATH=" + path + "C:\\" + '\0';
    env += std::string("\0\x01\0C:\\TOLVARN.COM\0", 18);
    std::memcpy(mem + Machine::env_segment * 16u, env.data(), env.size());
    // The memory: the environment's block, and the program's, which a .COM
    // is given all there is of.
    Mcb{&m, first_mcb}.set('M', psp_segment, (uint16_t)(psp_segment - Machine::env_segment - 1));
    Mcb{&m, (uint16_t)(psp_segment - 1)}.set('Z', psp_segment,
                                             (uint16_t)(m.dos.memory_top - psp_segment));
    // The PSP
    std::memset(mem + psp, 0, 0x100);
    mem[psp + 0] = 0xCD; // INT 20h
    mem[psp + 1] = 0x20;
    m.put16(psp + 2, m.dos.memory_top);
    m.put16(psp + 0x0A, (uint16_t)Machine::stub(0x22)); // the terminate address: back into DOS
    m.put16(psp + 0x0C, Machine::bios_segment);
    for (int v : {0x23, 0x24}) {
        const uint32_t at = psp + 0x0E + (uint32_t)(v - 0x23) * 4;
        m.put16(at, (uint16_t)m.vector(v));
        m.put16(at + 2, (uint16_t)(m.vector(v) >> 16));
    }
    m.put16(psp + 0x16, psp_segment); // its own parent: the first program
    // The handles: 0 to 2 the console (1 the file standard output is
    // redirected to), 3 AUX, 4 PRN; the others free.
    std::memset(mem + psp + 0x18, 0xFF, 20);
    using Kind = Machine::File::Kind;
    m.close_files();
    m.files[0] = {-1, "", "AUX", Kind::aux};
    m.files[1] = {-1, "", "CON", Kind::console};
    m.files[2] = {-1, "", "PRN", Kind::printer};
    m.files[0].refs = 1;
    m.files[1].refs = m.dos.stdout_fd >= 0 ? 2 : 3;
    m.files[2].refs = 1;
    const uint8_t handles[5] = {1, (uint8_t)(m.dos.stdout_fd >= 0 ? 3 : 1), 1, 0, 2};
    if (m.dos.stdout_fd >= 0) m.files[3] = {-1, "", "", Kind::redirected};
    std::memcpy(mem + psp + 0x18, handles, 5);
    m.put16(psp + 0x2C, Machine::env_segment);
    m.put16(psp + 0x32, 20);
    m.put16(psp + 0x34, 0x18);
    m.put16(psp + 0x36, psp_segment);
    m.put16(psp + 0x38, 0xFFFF); // no previous PSP
    m.put16(psp + 0x3A, 0xFFFF);
    m.put16(psp + 0x40, 0x0005); // the version DOS tells this program
    mem[psp + 0x50] = 0xCD;      // INT 21h, RETF
    mem[psp + 0x51] = 0x21;
    mem[psp + 0x52] = 0xCB;
    std::string tail;
    for (auto &a : args)
        tail += " " + a;
    if (tail.size() > 126) tail.resize(126);
    mem[psp + 0x80] = (uint8_t)tail.size();
    std::memcpy(mem + psp + 0x81, tail.data(), tail.size());
    mem[psp + 0x81 + tail.size()] = '\r';
    bool valid1 = parse_fcb(m, args.size() > 0 ? args[0] : "", psp + 0x5C);
    bool valid2 = parse_fcb(m, args.size() > 1 ? args[1] : "", psp + 0x6C);
    if (!image.empty()) std::memcpy(mem + psp + 0x100, image.data(), image.size());
    m.host_wrote(psp, (uint32_t)(0x100 + image.size()));
    m.dta = (uint32_t)psp_segment << 16 | 0x80;
    m.current_psp = psp_segment;
    // The registers as DOS starts a .COM.
    r = Regs{};
    r.cs = r.ds = r.es = r.ss = psp_segment;
    r.ax = (uint16_t)((valid2 ? 0 : 0xFF00) | (valid1 ? 0 : 0xFF));
    r.cx = 0x00FF;
    r.dx = psp_segment;
    r.si = 0x0100;
    r.di = 0xFFFE;
    r.bp = 0x091C;
    r.sp = 0xFFFE;
    m.put16(psp + 0xFFFE, 0); // a RET from the program reaches the INT 20h
    r.ip = 0x100;
    r.flags = 0x0202;
    return true;
}

Again dos_service(Machine &m, Regs &r) {
    switch (r.ah()) {
    case 0x00: dos_terminate(m, r, 0); break;
    case 0x01: return read_key(m, r, true, true);
    case 0x02: out_char(m, (uint8_t)r.dx); break;
    case 0x04: // AUX and PRN: nothing is attached, and it takes all
    case 0x05: break;
    case 0x06: return direct_console(m, r);
    case 0x07: return read_key(m, r, false);
    case 0x08: return read_key(m, r, false, true);
    case 0x09: {
        // A character a turn, as console writes go: a string with no '$'
        // in its segment takes its time rather than the host's.
        const uint8_t c = byte_at(m, r.ds, r.dx, m.console_done);
        if (m.console_done < 0x10000 && c != '$') {
            out_char(m, c);
            ++m.console_done;
            return Again::retry(-1);
        }
        m.console_done = 0;
        r.set_al('$');
        break;
    }
    case 0x0A: return buffered_line(m, r);
    case 0x0B: return key_status(m, r);
    case 0x0C: {
        // Empties the keyboard's buffer, then reads as AL asks.
        if (!m.flushing) {
            m.top_up_keys(false);
            bios_clear_keys(m);
            m.pending_scan = -1;
        }
        const uint8_t then = r.al();
        if (then != 0x01 && then != 0x06 && then != 0x07 && then != 0x08 && then != 0x0A) {
            m.flushing = false;
            return {};
        }
        Regs inner = r;
        inner.set_ah(then);
        Again a = dos_service(m, inner);
        m.flushing = a.wait;
        inner.set_ah(0x0C);
        r = inner;
        return a;
    }
    case 0x0D: break; // the disks: nothing is held back
    case 0x0E:
        if ((r.dx & 0xFF) < 26 && !drive_root(m, r.dx & 0xFF).empty())
            m.default_drive = (uint8_t)r.dx;
        r.set_al((uint8_t)std::max<size_t>(5, 3 + path_drives(m).size()));
        break;
    case 0x19: r.set_al(m.default_drive); break;
    case 0x1A: m.dta = (uint32_t)r.ds << 16 | r.dx; break;
    case 0x25: m.set_vector(r.al(), (uint32_t)r.ds << 16 | r.dx); break;
    case 0x2A:
    case 0x2C: return clock(m, r);
    case 0x2F:
        r.es = (uint16_t)(m.dta >> 16);
        r.bx = (uint16_t)m.dta;
        break;
    case 0x30:
        r.ax = 0x0005;
        r.bx = 0xFF00; // the maker's number, and no serial number
        r.cx = 0;
        break;
    case 0x33: return break_flag(m, r);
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
    case 0x3C: return create(m, r, r.ds, r.dx);
    case 0x3D: return open_existing(m, r);
    case 0x3E: return close_handle(m, r);
    case 0x3F: return read_handle(m, r);
    case 0x40: return write_handle(m, r);
    case 0x41: return remove(m, r);
    case 0x42: return seek(m, r);
    case 0x43: return attributes(m, r);
    case 0x44: return device_info(m, r);
    case 0x45:
    case 0x46: return duplicate(m, r);
    case 0x47: return current_dir(m, r);
    case 0x48: return allocate(m, r);
    case 0x49: return free_block(m, r);
    case 0x4A: return resize(m, r);
    case 0x4B: return exec(m, r);
    case 0x4C: dos_terminate(m, r, r.al()); break;
    case 0x4D: return return_code(m, r);
    case 0x4E:
    case 0x4F: return find(m, r);
    case 0x50: m.current_psp = r.bx; break;
    case 0x51:
    case 0x62: r.bx = m.current_psp; break;
    case 0x56: return rename_file(m, r);
    case 0x57: return file_time(m, r);
    case 0x5A: return temporary(m, r);
    case 0x5B: return create(m, r, r.ds, r.dx, true);
    default: m.unserved(0x21, r.ah()); return error(r, bad_function);
    }
    return {};
}

} // namespace emu
