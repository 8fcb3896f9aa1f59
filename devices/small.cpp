/*
 * Models the keyboard controller's port replies and the CMOS clock with its RAM. The controller
 * answers a write by queueing bytes that later reads take in order, and a command needing a
 * parameter is remembered until the next data write. The clock stores no running time: it adds
 * emulated seconds to an epoch, so setting the time moves the epoch. Its other registers live in
 * the RAM array.
 */
#include "devices/small.h"

#include <cstring>
#include <ctime>

namespace emu {

void I8042::reset() {
    *this = I8042{};
}

void I8042::put(uint8_t byte) {
    // Two slots hold the longest single reply, 0xFA then 0xAA; with both full, a further byte is
    // dropped.
    if (waiting_ < 2) out_[waiting_++] = byte;
}

uint8_t I8042::read(uint16_t port) {
    if (port == 0x64)
        return (uint8_t)((waiting_ ? 0x01 : 0) | 0x04 | (command_last_ ? 0x08 : 0) | 0x10);
    // With nothing waiting, the previous byte is returned again and the queue stays untouched.
    if (waiting_) {
        last_ = out_[0];
        out_[0] = out_[1];
        --waiting_;
    }
    return last_;
}

void I8042::write(uint16_t port, uint8_t value) {
    command_last_ = port == 0x64;
    if (port == 0x64) {
        // A new command abandons any parameter still awaited, so the next data byte cannot be
        // taken for the old command.
        pending_ = 0;
        switch (value) {
        case 0x20: put(command_byte_); break;
        case 0x60:
        case 0xD1: pending_ = value; break;
        case 0xAA: put(0x55); break; // self-test passed
        case 0xAB: put(0x00); break; // keyboard interface good
        case 0xAD: command_byte_ |= 0x10; break;
        case 0xAE: command_byte_ &= (uint8_t)~0x10; break;
        case 0xD0: put(output_port_); break;
        default: break;
        }
        return;
    }
    if (pending_ == 0x60) {
        command_byte_ = value;
    } else if (pending_ == 0xD1) {
        output_port_ = (uint8_t)(value | 0x01); // bit 0 low would reset the CPU
    } else {
        put(0xFA);                    // the keyboard's acknowledge
        if (value == 0xFF) put(0xAA); // its reset: self-test passed
    }
    pending_ = 0;
}

namespace {
uint8_t bcd(int v) {
    // Two decimal digits become two nibbles: 59 gives 5 * 16 + 9 = 0x59.
    return (uint8_t)(v / 10 * 16 + v % 10);
}
} // namespace

int64_t Mc146818::epoch(bool virtual_time) {
    if (virtual_time) return 946'684'800;
    const time_t t = ::time(nullptr);
    tm local;
    localtime_r(&t, &local);
    // The zone offset is added here because the registers are split out with gmtime_r, which
    // applies none.
    return (int64_t)t + local.tm_gmtoff;
}

void Mc146818::reset(int64_t epoch_seconds) {
    epoch_ = epoch_seconds;
    index_ = 0;
    std::memset(ram_, 0, sizeof ram_);
    ram_[0x0A] = 0x26; // 32.768 kHz time base, 1024 Hz periodic rate
    ram_[0x0B] = 0x02; // 24-hour, BCD, no interrupts
    ram_[0x0D] = 0x80; // the battery is good
}

// Sizes are stored low byte first: 640 KiB gives 0x80, 0x02. Call it after reset(), which clears
// the RAM.
void Mc146818::set_memory(unsigned base_kib, unsigned extended_kib) {
    ram_[0x15] = (uint8_t)base_kib;
    ram_[0x16] = (uint8_t)(base_kib >> 8);
    ram_[0x17] = ram_[0x30] = (uint8_t)extended_kib;
    ram_[0x18] = ram_[0x31] = (uint8_t)(extended_kib >> 8);
}

uint8_t Mc146818::read(uint16_t port, int64_t now) {
    if (port == 0x70) return 0xFF; // the index register cannot be read back
    const int reg = index_ & 0x3F;
    if (reg < 10 || reg == 0x32) {
        const time_t t = (time_t)(epoch_ + now / 1'000'000'000);
        tm at;
        gmtime_r(&t, &at);
        switch (reg) {
        case 0: return bcd(at.tm_sec);
        case 2: return bcd(at.tm_min);
        case 4: return bcd(at.tm_hour);
        case 6: return bcd(at.tm_wday + 1);
        case 7: return bcd(at.tm_mday);
        case 8: return bcd(at.tm_mon + 1);
        case 9: return bcd(at.tm_year % 100);
        // tm_year counts from 1900, so 2000 is 100 and gives century 19 + 1 = 20.
        case 0x32: return bcd(19 + at.tm_year / 100);
        default: return ram_[reg]; // the alarm registers
        }
    }
    if (reg == 0x0A) {
        // Bit 7 is derived from the time, set for the last 244 microseconds of each second.
        bool updating = now % 1'000'000'000 >= 1'000'000'000 - 244'000;
        return (uint8_t)(ram_[reg] | (updating ? 0x80 : 0));
    }
    if (reg == 0x0C) {
        uint8_t flags = ram_[reg];
        ram_[reg] = 0; // reading clears the interrupt flags
        return flags;
    }
    return ram_[reg];
}

void Mc146818::write(uint16_t port, uint8_t value, int64_t now) {
    if (port == 0x70) {
        index_ = value;
        return;
    }
    const int reg = index_ & 0x3F;
    if (reg == 0 || reg == 2 || reg == 4 || (reg >= 6 && reg <= 9) || reg == 0x32) {
        // A time register written: the clock goes on from the new time.
        const int64_t seconds = now / 1'000'000'000;
        const time_t t = (time_t)(epoch_ + seconds);
        tm at;
        gmtime_r(&t, &at);
        const int v = (value >> 4) * 10 + (value & 15);
        switch (reg) {
        case 0: at.tm_sec = v; break;
        case 2: at.tm_min = v; break;
        case 4: at.tm_hour = v; break;
        case 6: return; // the day of the week follows the date
        case 7: at.tm_mday = v; break;
        case 8: at.tm_mon = v - 1; break;
        case 9: at.tm_year = at.tm_year / 100 * 100 + v; break;
        default: at.tm_year = (v - 19) * 100 + at.tm_year % 100; break;
        }
        // Subtracting the elapsed seconds keeps reads continuous: with epoch 1000 and 5 s elapsed
        // the time is 00:16:45; writing 0x30 to the seconds gives 990, so the epoch becomes 985.
        epoch_ = (int64_t)timegm(&at) - seconds;
        return;
    }
    // Registers 0x0C and 0x0D match no branch, so writes to them are ignored.
    if (reg == 1 || reg == 3 || reg == 5 || (reg >= 0x0E && reg != 0x32) || reg == 0x0A)
        ram_[reg] = reg == 0x0A ? (uint8_t)(value & 0x7F) : value;
    else if (reg == 0x0B)
        ram_[reg] = (uint8_t)(value & ~0x04) | 0x02; // stays BCD, 24-hour: the form modelled
}

} // namespace emu
