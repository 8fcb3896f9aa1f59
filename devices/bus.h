// The PC's I/O bus as both ways of running decode it: the board at its
// switches' base, and the PC's own devices at the ports every AT has them.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "devices/board.h"

namespace emu {

enum class Device : uint8_t {
    none, // a floating bus: reads FFh, writes are lost
    board,
    pic,         // 20h/21h, A0h/A1h
    pit,         // 40h-43h
    system,      // 61h: the speaker's gate and data, the refresh toggle, OUT2
    kbc,         // 60h data, 64h status and commands
    cmos,        // 70h index, 71h data
    post,        // 80h: the DMA page register POST codes go to
    crtc,        // 3D4h index, 3D5h data
    crtc_status, // 3DAh
};

// The board first: it is never placed over the PC's own ports.
[[gnu::always_inline]] inline Device decode(const Board &board, uint16_t port) {
    if (board.decodes(port)) return Device::board;
    switch (port) {
    case 0x20:
    case 0x21:
    case 0xA0:
    case 0xA1: return Device::pic;
    case 0x40:
    case 0x41:
    case 0x42:
    case 0x43: return Device::pit;
    case 0x61: return Device::system;
    case 0x60:
    case 0x64: return Device::kbc;
    case 0x70:
    case 0x71: return Device::cmos;
    case 0x80: return Device::post;
    case 0x3D4:
    case 0x3D5: return Device::crtc;
    case 0x3DA: return Device::crtc_status;
    default: return Device::none;
    }
}

namespace bus_detail {

struct Ports {
    const char *what;
    uint16_t ports[4];
    int n;
};

// Each device with the ports decode() gives it, in the order a message lists them.
constexpr Ports pc_ports[] = {
    {"the master 8259's ports", {0x20, 0x21}, 2},
    {"the timer's ports", {0x40, 0x41, 0x42, 0x43}, 4},
    {"the keyboard controller's ports", {0x60, 0x64}, 2},
    {"the system control port", {0x61}, 1},
    {"the CMOS clock's ports", {0x70, 0x71}, 2},
    {"the POST code port", {0x80}, 1},
    {"the slave 8259's ports", {0xA0, 0xA1}, 2},
    {"the CRTC's ports", {0x3D4, 0x3D5}, 2},
    {"the CRTC's status port", {0x3DA}, 1},
};

} // namespace bus_detail

// The PC's devices whose ports the board's eight from `base` would cover,
// as a message names them ("the keyboard controller's ports (60h, 64h)"),
// or empty when none.
inline std::string devices_under(uint16_t base) {
    std::string out;
    for (const bus_detail::Ports &d : bus_detail::pc_ports) {
        bool under = false;
        for (int i = 0; i < d.n; ++i)
            under |= (uint16_t)(d.ports[i] - base) < 8;
        if (!under) continue;
        if (!out.empty()) out += " and ";
        out += d.what;
        out += " (";
        for (int i = 0; i < d.n; ++i) {
            char hex[8];
            std::snprintf(hex, sizeof hex, "%s%Xh", i ? ", " : "", d.ports[i]);
            out += hex;
        }
        out += ")";
    }
    return out;
}

} // namespace emu
