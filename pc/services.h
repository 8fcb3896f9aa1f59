// The BIOS and DOS of the emulated PC, served in C++ on a register file and
// guest memory. A front end calls `serve` when the program makes an INT whose
// vector still points at the BIOS's entry for it (or chains to that entry),
// with the registers as the INT found them, and writes them back after.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "pc/machine.h"

namespace emu {

// ---- the BIOS (pc/bios.cpp)
// The vector table and the entries it starts out pointing at, the BIOS data
// area, the screen as the machine starts.
void bios_power_on(Machine &m);
// The keyboard buffer at 0040:001E: false when full.
bool bios_push_key(Machine &m, uint16_t key);
inline bool bios_keys_empty(const Machine &m) {
    return m.get16(Machine::bda + 0x1A) == m.get16(Machine::bda + 0x1C);
}
void bios_clear_keys(Machine &m);
// The BIOS teletype DOS writes the console with.
void teletype(Machine &m, uint8_t c);
Again bios_service(Machine &m, uint8_t n, Regs &r);
// A poll that found nothing: the program may be waiting. With interrupts
// disabled (a hook that chained to the BIOS's own) nothing could end the
// wait: time then passes only as the program takes it.
inline Again polled_empty(const Regs &r) {
    Again a;
    if (r.flags & Regs::iflag) a.idle = true;
    return a;
}
// No key in the BIOS's buffer, and none on its way in.
inline bool keyboard_nothing_typed(const Machine &m) {
    return m.no_key_coming() && bios_keys_empty(m);
}
// INT 16h 01h or 11h with nothing typed and nothing on its way in, the
// keyboard loop's commonest call: ZF set, and a poll that found nothing.
// False, having done nothing, when there may be a key.
inline bool keyboard_poll_empty(Machine &m, Regs &r, Again &a) {
    if ((r.ah() | 0x10) != 0x11 || !keyboard_nothing_typed(m)) return false;
    r.set(Regs::zero, true);
    a = polled_empty(r);
    return true;
}
// The BIOS's timer tick ends (after INT 1Ch) with the end of interrupt.
void bios_tick_done(Machine &m);

// ---- DOS (pc/dos.cpp)
bool dos_load(Machine &m, const std::vector<uint8_t> &image, const std::vector<std::string> &args,
              Regs &r);
Again dos_service(Machine &m, Regs &r);
// A child EXEC runs has its code at `linear`: in a block the running
// program, when it is not the first, owns.
bool dos_child_code(Machine &m, uint64_t linear);
// INT 20h, and the end of 4Ch: to the terminate address in the PSP.
void dos_terminate(Machine &m, Regs &r, int status);

inline Again serve(Machine &m, uint8_t n, Regs &r) {
    switch (n) {
    case 0x20: dos_terminate(m, r, 0); return {};
    case 0x21: return dos_service(m, r);
    case 0x22: m.end(Outcome::exited, m.exit_code); return {}; // back in DOS: the program has ended
    default: return bios_service(m, n, r);
    }
}

} // namespace emu
