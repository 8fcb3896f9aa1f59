// The PC's small devices on the bus that the program never uses but a DOS
// program may: the keyboard controller, the CMOS clock and the POST code
// latch. Each answers as its silicon does for the part it models.
#pragma once

#include <cstdint>

namespace emu {

// The 8042 keyboard controller: 60h data, 64h status and commands. Commands
// are taken at once (the input buffer is never full); the keyboard itself
// acknowledges what is sent to it. No scan codes: keys reach the BIOS's
// buffer directly.
class I8042 {
  public:
    void reset();
    uint8_t read(uint16_t port);
    void write(uint16_t port, uint8_t value);
    uint8_t output_port() const { return output_port_; } // bit 1: A20

  private:
    uint8_t out_[2] = {}; // bytes waiting for port 60h, first first
    int waiting_ = 0;
    uint8_t last_ = 0; // 60h reads it again once the buffer is empty
    uint8_t command_byte_ = 0x45, output_port_ = 0xDF;
    uint8_t pending_ = 0;       // a command whose data byte comes through 60h
    bool command_last_ = false; // status bit 3: the last write was to 64h
    void put(uint8_t byte);
};

// The MC146818 clock and its RAM behind 70h (index, bit 7 the NMI mask;
// write-only) and 71h. The time is BCD in 24-hour form, read from the
// host's clock at boot (a fixed date in virtual time) and kept by the
// emulated clock from there, or from what a program writes to it. The
// update-in-progress bit is up for the 244 us before each second.
class Mc146818 {
  public:
    void reset(int64_t epoch_seconds); // the time of day at emulated time 0
    // The host's local time now, or 2000-01-01 00:00 for a repeatable run.
    static int64_t epoch(bool virtual_time);
    uint8_t read(uint16_t port, int64_t now);
    void write(uint16_t port, uint8_t value, int64_t now);
    // The memory sizes in 15h-18h and 30h-31h, as the setup program keeps them.
    void set_memory(unsigned base_kib, unsigned extended_kib);

  private:
    int64_t epoch_ = 0;
    uint8_t index_ = 0;
    uint8_t ram_[64] = {};
};

} // namespace emu
