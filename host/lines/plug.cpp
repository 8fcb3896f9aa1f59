#include "host/lines/plug.h"

namespace emu {

void LoopbackPlug::send(uint8_t byte, uint32_t frame, int64_t when) {
    if (!going_round_) {
        going_round_ = true;
        end_->frame_in(frame);
        going_round_ = false;
    } else {
        // Auto echo into the plug: the character goes round and round, one
        // character time a turn.
        end_->queue_in(byte, when);
    }
}

void LoopbackPlug::follow(const LineSettings &, bool rts, bool dtr, bool space) {
    rts_ = rts;
    dtr_ = dtr;
    end_->pins_in(rts, dtr);
    end_->space_in(space);
}

} // namespace emu
