// A loopback plug: what the channel sends comes back to it, RTS feeds CTS
// and DTR feeds DCD, and a break goes round too.
#pragma once

#include "devices/connector.h"

namespace emu {

class LoopbackPlug final : public Connector {
  public:
    Cable kind() const override { return Cable::loopback; }
    void send(uint8_t byte, uint32_t frame, int64_t when) override;
    void follow(const LineSettings &settings, bool rts, bool dtr, bool space) override;
    bool cts() const override { return rts_; }
    bool dcd() const override { return dtr_; }
    bool looked_at() const override { return false; }
    Described describe(bool) const override { return {"loopback plug", "", ""}; }

  private:
    bool rts_ = false, dtr_ = false;
    bool going_round_ = false; // a character is on its way back
};

} // namespace emu
