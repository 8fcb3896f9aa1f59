// A host serial port: it follows the chip's line settings and pins, and
// its errors reach the receiver's RR1.
#pragma once

#include "host/lines/host_line.h"

namespace emu {

// Undoes the kernel's error marking (PARMRK): a byte with a parity or framing
// error comes as FF 00 byte, a break as FF 00 00, a real FF as FF FF. The
// kernel marks both errors alike; which one it was comes from the port's
// error counters when the driver keeps them, else from whether the
// receiver checks parity at all.
class MarkDecoder {
  public:
    // Takes one byte from the port; true when it completed a character.
    bool push(uint8_t b, LineChar &out, uint8_t error_kind);
    void reset() { state_ = 0; }

  private:
    int state_ = 0; // 0 plain, 1 after FF, 2 after FF 00
};

// The kernel's c_cflag size, parity and stop bits for these settings (the
// bits under CSIZE | PARENB | PARODD | CSTOPB).
uint32_t line_cflag(const LineSettings &settings);

class TtyLine final : public HostLine {
  public:
    using HostLine::HostLine;
    Cable kind() const override { return Cable::tty; }
    bool open(std::string &why) override;
    const char *how() const override {
        return "a serial port the user can open, e.g. tty:/dev/ttyUSB0";
    }
    // Reads the modem pins, and opens the port again when it comes back
    // under its name after it was unplugged.
    void check(int64_t now) override;
    int read(LineChar *out, int room) override;
    void follow(const LineSettings &settings, bool rts, bool dtr, bool space) override;
    // The port's pins when it has them.
    bool cts() const override { return peer_ && cts_; }
    bool dcd() const override { return peer_ && dcd_; }
    Described describe(bool terse) const override;

    // What the line last drove on the port's pins, and asked of its settings.
    bool rts_out() const { return rts_out_; }
    bool dtr_out() const { return dtr_out_; }
    const LineSettings &settings() const { return settings_; }

  private:
    void lose_peer() override;
    void apply_settings();
    void apply_pins();
    uint8_t error_kind();

    bool cts_ = true, dcd_ = true;
    bool rts_out_ = false, dtr_out_ = false, break_out_ = false;
    bool followed_ = false;
    LineSettings settings_;
    int64_t next_slow_check_ = 0;
    MarkDecoder marks_;
    uint32_t frame_count_ = 0, parity_count_ = 0, break_count_ = 0;
    bool counters_ = false; // the port's driver keeps error counters
};

} // namespace emu
