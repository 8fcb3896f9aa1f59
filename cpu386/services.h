// The BIOS and DOS of the 386 PC, served in C++ when the CPU executes an
// INT whose vector still points at its stub in segment F000, or the stub's
// own INT (a program that chained to the old vector).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cpu386/pc386.h"

namespace cpu386 {

struct Services {
    static constexpr uint16_t bios_segment = 0xF000;
    static constexpr uint16_t env_segment = 0x0060; // the program's environment block
    static constexpr uint16_t psp_segment = 0x0100; // where the program is loaded
    // The command interpreter COMSPEC names.
    static constexpr const char *interpreter = "C:\\COMMAND.COM";

    // Stub of vector n: F000:1000 + 16 n.
    static uint32_t stub(uint32_t n) { return (uint32_t)bios_segment << 16 | (0x1000 + n * 16); }

    static uint64_t reg(Pc386 &m, int id);
    static void set_reg(Pc386 &m, int id, uint64_t value);
    static void push(Pc386 &m, uint16_t value);

    // The vector table, the stubs, the BIOS data area.
    static void power_on(Pc386 &m);
    static void fill_screen(Pc386 &m, uint16_t cell);
    // The PSP, environment and image of a .COM, and its registers. False
    // (with the outcome set) when it cannot be loaded.
    static bool load(Pc386 &m, const std::vector<uint8_t> &com,
                     const std::vector<std::string> &args);
    static Again serve(Pc386 &m, uint8_t n);
    // A child EXEC left running when the PC stopped: it does not outlive it.
    static void abandon(Pc386 &m);

    // The BIOS keyboard buffer at 0040:001E: false when full.
    static bool push_key(Pc386 &m, uint16_t key);
    static void clear_keys(Pc386 &m);
    static bool keys_empty(Pc386 &m); // the BIOS buffer holds none
};

} // namespace cpu386
