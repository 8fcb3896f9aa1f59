// The program's DOS calls on the emulated PC: each fills the registers as
// the DOS build does and goes through the PC's own DOS (pc/dos.cpp). The
// program's buffers live in the host, so they are copied through a transfer
// area in its segment. The heap is the compiler's runtime's, not DOS's.
#include <cstdlib>
#include <cstring>
#include <map>

#include "pc/services.h"
#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"

namespace emu {

namespace {

constexpr uint16_t transfer = Pc::transfer_offset;

// Copies `n` bytes (at most the area's size) of the program's into the area.
void lend(const void *data, size_t n) {
    std::memcpy(pc.memory() + Machine::linear(Machine::psp_segment, transfer), data, n);
}

// An ASCIIZ name into the area, for DS:DX.
void lend_name(const char *name, Regs &r) {
    lend(name, std::min(std::strlen(name), (size_t)127) + 1);
    pc.memory()[Machine::linear(Machine::psp_segment, transfer + 127)] = 0;
    r.ds = Machine::psp_segment;
    r.dx = transfer;
}

Again dos(Regs &r) {
    return pc.call(0x21, r);
}

bool failed(const Regs &r) {
    return r.flags & Regs::carry;
}

std::map<void *, size_t> heap_blocks;
size_t heap_used = 0;

// ---- The program's background work while a child runs, given its turns
// as the DOS build gives them: DOS's idle call (INT 28h), when DOS is busy
// at most with the keyboard, and the timer tick (INT 08h) after the BIOS's,
// when DOS is free. Never entered twice at once.
void (*bg_work)(void) = nullptr;
bool bg_running = false, bg_hooked = false;
uint32_t bg_old_idle = 0, bg_old_timer = 0;

void bg_call() {
    bg_running = true;
    const bool was = pc.iflag;
    pc.iflag = true; // the board's interrupt comes through meanwhile
    pc.look_now();
    pc.call_program(bg_work);
    pc.iflag = was;
    bg_running = false;
}

void idle_entry() {
    if (bg_work && !bg_running && pc.indos() <= 1) bg_call();
    pc.call_far(bg_old_idle, 0x28);
}

void timer_entry() {
    pc.call_far(bg_old_timer, 0x08);
    if (bg_work && !bg_running && pc.indos() == 0) bg_call();
}

void bg_begin() {
    if (!bg_work) return;
    bg_old_idle = pc.vector(0x28);
    bg_old_timer = pc.vector(0x08);
    pc.set_vector(0x28, pc.register_isr(idle_entry));
    pc.set_vector(0x08, pc.register_isr(timer_entry));
    bg_hooked = true;
}

void bg_end() {
    if (!bg_hooked) return;
    pc.set_vector(0x08, bg_old_timer);
    pc.set_vector(0x28, bg_old_idle);
    bg_hooked = false;
}

} // namespace

void dos_background(void (*work)(void)) {
    pc.step(pc.call_cost);
    bg_work = work;
}

void dos_reset() {
    bg_work = nullptr;
    bg_running = bg_hooked = false;
    for (auto &b : heap_blocks)
        std::free(b.first);
    heap_blocks.clear();
    heap_used = 0;
}

int dos_create(const char *name) {
    Regs r;
    r.ax = 0x3C00;
    lend_name(name, r);
    dos(r);
    return failed(r) ? -1 : r.ax;
}

// A full disk writes fewer bytes than asked, as DOS does.
int dos_write(int handle, const void *data, size_t n) {
    const char *from = static_cast<const char *>(data);
    size_t done = 0;
    do {
        const size_t part = std::min<size_t>(n - done, Pc::transfer_size);
        lend(from + done, part);
        Regs r;
        r.ax = 0x4000;
        r.bx = (uint16_t)handle;
        r.cx = (uint16_t)part;
        r.ds = Machine::psp_segment;
        r.dx = transfer;
        dos(r);
        if (failed(r)) return done ? (int)done : -1;
        done += r.ax;
        if (r.ax < part || pc.stopping) break;
    } while (done < n);
    return (int)done;
}

int dos_close(int handle) {
    Regs r;
    r.ax = 0x3E00;
    r.bx = (uint16_t)handle;
    dos(r);
    return failed(r) ? -1 : 0;
}

// A file, not a directory: 4300h reads its attributes.
bool dos_exists(const char *path) {
    Regs r;
    r.ax = 0x4300;
    lend_name(path, r);
    dos(r);
    return !failed(r) && !(r.cx & 0x10);
}

// The environment block's segment is at PSP:2Ch.
void dos_environment(const char *key, char *out, unsigned size) {
    const uint8_t *mem = pc.memory();
    const uint32_t env = (uint32_t)pc.get16(Machine::psp_segment * 16u + 0x2C) * 16;
    const size_t klen = std::strlen(key);
    unsigned n = 0;
    for (uint32_t at = env; at < env + 0x8000 && mem[at];) {
        if (std::memcmp(mem + at, key, klen) == 0) {
            for (at += (uint32_t)klen; n + 1 < size && mem[at]; ++at)
                out[n++] = (char)mem[at];
            break;
        }
        while (mem[at])
            ++at;
        ++at;
    }
    out[n] = 0;
}

void *dos_alloc(size_t n) {
    pc.step(pc.call_cost);
    if (n == 0 || heap_used + n > pc.heap_limit) return nullptr;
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
    Regs r;
    r.ax = 0x4800;
    r.bx = (uint16_t)std::min(paragraphs, 0xFFFFu);
    dos(r);
    if (failed(r)) return r.bx; // the largest block there is
    *segment = r.ax;
    return -1;
}

int dos_freemem(uint16_t segment) {
    Regs r;
    r.ax = 0x4900;
    r.es = segment;
    dos(r);
    return failed(r) ? -1 : 0;
}

// The screen's memory is the screen model's cells here.
static bool on_screen(uint32_t at) {
    return at >= Machine::screen_at && at < Machine::screen_at + 2 * Video::cells_n;
}

static uint8_t peek(uint16_t segment, uint16_t offset) {
    const uint32_t at = Machine::linear(segment, offset);
    if (on_screen(at)) {
        const uint16_t cell = pc.video.cells[(at - Machine::screen_at) / 2];
        return (uint8_t)(at & 1 ? cell >> 8 : cell);
    }
    return pc.memory()[at];
}

static void poke(uint16_t segment, uint16_t offset, uint8_t value) {
    const uint32_t at = Machine::linear(segment, offset);
    if (on_screen(at))
        pc.video.poke(at - Machine::screen_at, 1, value);
    else
        pc.memory()[at] = value;
}

uint8_t mem_peek(uint16_t segment, uint16_t offset) {
    return platform_call<peek>(segment, offset);
}

void mem_poke(uint16_t segment, uint16_t offset, uint8_t value) {
    platform_call<poke>(segment, offset, value);
}

// EXEC 4B00h, then the child's return code from 4Dh.
int dos_exec(const char *path, int *error) {
    Regs r;
    r.ax = 0x4B00;
    lend_name(path, r);
    bg_begin();
    dos(r);
    bg_end();
    if (failed(r)) {
        *error = r.ax;
        return -1;
    }
    *error = 0;
    Regs rc;
    rc.ax = 0x4D00;
    dos(rc);
    return rc.ax;
}

void dos_exit(int status) {
    Regs r;
    r.ax = (uint16_t)(0x4C00 | (status & 0xFF));
    dos(r);
    // DOS goes on to the terminate address; its own ends the run.
    pc.call_far((uint32_t)r.cs << 16 | r.ip, 0x22);
    pc.step(0);   // acts on it: only the program's frames lie below
    std::abort(); // called from a held frame, where it cannot end the run
}

} // namespace emu
