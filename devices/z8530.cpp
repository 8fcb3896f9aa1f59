// One Z8530 SCC at register level, asynchronous modes only.
//
// Interrupts: only the receive interrupt is modelled. The program never sets
// the transmit (WR1 bit 1) or external/status (WR1 bit 0, WR15) enables, so
// the transmit and external/status pending bits always read 0 and the WR0
// commands that reset them do nothing.
#include "devices/z8530.h"

namespace emu {

namespace {

// WR0 commands, bits 5-3.
enum : uint8_t {
    cmd_point_high = 1,
    cmd_reset_ext = 2,
    cmd_abort = 3,
    cmd_int_next_rx = 4,
    cmd_reset_tx_ip = 5,
    cmd_error_reset = 6,
    cmd_reset_ius = 7,
};

// Inside the class the name rx_framing is the member function.
constexpr uint8_t err_framing = rx_framing;

constexpr uint8_t wr1_parity_special = 0x04;
constexpr uint8_t wr3_rx_enable = 0x01;
constexpr uint8_t wr5_tx_enable = 0x08, wr5_break = 0x10;
constexpr uint8_t wr5_dtr = 0x80, wr5_rts = 0x02;
constexpr uint8_t wr14_brg_enable = 0x01, wr14_brg_pclk = 0x02;

// Character size codes of WR3 bits 7-6 and WR5 bits 6-5 (the same encoding).
constexpr int size_bits[4] = {5, 7, 6, 8};

int rx_mode(const uint8_t *wr) {
    return (wr[1] >> 3) & 3;
}

} // namespace

Z8530::Z8530() {
    hardware_reset();
}

// What reset does to one channel. WR1 keeps bits 5 and 2, WR3 keeps all but the
// receiver enable, WR5 keeps the character size (DTR, break, transmitter and
// RTS off); WR11 and WR15 take their reset values; other registers keep theirs.
void Z8530::reset_channel(Channel &c, bool hardware) {
    c.wr[1] &= 0x24;
    c.wr[3] &= ~wr3_rx_enable;
    c.wr[5] &= ~(wr5_dtr | wr5_break | wr5_tx_enable | wr5_rts);
    c.wr[11] = 0x08;
    c.wr[15] = 0xF8;
    if (hardware) c.wr[14] &= ~wr14_brg_enable;
    c.fifo_n = 0;
    c.latched = 0;
    c.rx_first = true;
    c.rx_first_ip = false;
    c.rx_ip = false;
    // A character in the shifter is abandoned mid-way, never completed.
    c.tbuf_full = false;
    c.shifting = false;
    c.shift_done = never;
    changed_ = true;
    ++setup_changes_;
}

void Z8530::hardware_reset() {
    reset_channel(ch_[0], true);
    reset_channel(ch_[1], true);
    wr9_ &= 0x03; // MIE and the other control bits off; VIS and DLC unchanged
    pointer_ = 0;
}

// A special receive condition exists while the exit character has a framing
// error, or an overrun (or a parity error, if WR1 makes it special) is latched.
// The real chip also locks the FIFO on such a character in modes 01 and 11
// until an error reset; a handler that reads RR1, then the data, then resets
// errors sees the same either way, so the lock is not modelled.
bool Z8530::special(const Channel &c) {
    uint8_t errs = c.latched & (rx_overrun | ((c.wr[1] & wr1_parity_special) ? rx_parity : 0));
    return errs || (c.fifo_n && (c.fifo_err[0] & err_framing));
}

void Z8530::update_ip(Channel &c) {
    changed_ = true;
    switch (rx_mode(c.wr)) {
    case 0: c.rx_ip = false; break;
    case 1: c.rx_ip = c.rx_first_ip || special(c); break;
    case 2: c.rx_ip = c.fifo_n > 0 || special(c); break;
    default: c.rx_ip = special(c); break;
    }
}

bool Z8530::tx_clocked(int chan) const {
    const Channel &c = ch_[chan];
    return (c.wr[11] & 0x18) == 0x10 && bit_rate(chan) != 0;
}

bool Z8530::receiver_enabled(int chan) const {
    const Channel &c = ch_[chan];
    return (c.wr[3] & wr3_rx_enable) && (c.wr[11] & 0x60) == 0x40 && bit_rate(chan) != 0;
}

uint32_t Z8530::bit_rate(int chan) const {
    const Channel &c = ch_[chan];
    if ((c.wr[14] & (wr14_brg_enable | wr14_brg_pclk)) != (wr14_brg_enable | wr14_brg_pclk))
        return 0;
    static constexpr uint32_t mode[4] = {1, 16, 32, 64};
    uint32_t tc = c.wr[12] | uint32_t(c.wr[13]) << 8;
    return pclk / (2 * mode[c.wr[4] >> 6] * (tc + 2));
}

namespace {
Framing framing(uint8_t wr4, int data_bits) {
    Framing f;
    f.data_bits = data_bits;
    f.parity = (wr4 & 1) ? ((wr4 & 2) ? 2 : 1) : 0;
    // Stop bits 00 selects the synchronous modes; time them as one stop bit.
    static constexpr int halves[4] = {2, 2, 3, 4};
    f.stop_halves = halves[(wr4 >> 2) & 3];
    return f;
}
} // namespace

Framing Z8530::tx_framing(int chan) const {
    const Channel &c = ch_[chan];
    return framing(c.wr[4], size_bits[(c.wr[5] >> 5) & 3]);
}

Framing Z8530::rx_framing(int chan) const {
    const Channel &c = ch_[chan];
    return framing(c.wr[4], size_bits[c.wr[3] >> 6]);
}

// half_bits / (2 * rate) seconds, computed from the exact divisor rather than
// the truncated bit_rate() so that odd time constants time right too.
int64_t Z8530::char_time(int chan) const {
    if (char_time_at_[chan] == setup_changes_) return char_time_[chan];
    char_time_at_[chan] = setup_changes_;
    if (!tx_clocked(chan)) return char_time_[chan] = never;
    const Channel &c = ch_[chan];
    static constexpr int64_t mode[4] = {1, 16, 32, 64};
    int64_t tc = c.wr[12] | int64_t(c.wr[13]) << 8;
    int64_t num =
        tx_framing(chan).half_bits() * int64_t(1000000000) * mode[c.wr[4] >> 6] * (tc + 2);
    return char_time_[chan] = (num + pclk / 2) / pclk;
}

uint8_t Z8530::wr(int chan, int reg) const {
    if (reg == 2) return wr2_;
    if (reg == 9) return wr9_;
    return ch_[chan].wr[reg];
}

int Z8530::rx_waiting(int chan) const {
    return ch_[chan].fifo_n;
}

bool Z8530::rts(int chan) const {
    return ch_[chan].wr[5] & wr5_rts;
}
bool Z8530::dtr(int chan) const {
    return ch_[chan].wr[5] & wr5_dtr;
}
void Z8530::set_cts(int chan, bool on) {
    ch_[chan].cts = on;
}
void Z8530::set_dcd(int chan, bool on) {
    ch_[chan].dcd = on;
}

// ---- Receiver

void Z8530::receive(int chan, uint8_t byte, uint8_t errors) {
    if (!receiver_enabled(chan)) return;
    Channel &c = ch_[chan];
    byte &= uint8_t(0xFF >> (8 - size_bits[c.wr[3] >> 6]));
    errors &= err_framing | ((c.wr[4] & 1) ? rx_parity : 0);
    if (c.fifo_n == 3) {
        // The shift register overruns into the newest entry, which is lost.
        c.fifo[2] = byte;
        c.fifo_err[2] = errors | rx_overrun;
    } else {
        c.fifo[c.fifo_n] = byte;
        c.fifo_err[c.fifo_n] = errors;
        // Parity and overrun latch in RR1 as their character reaches the exit.
        if (++c.fifo_n == 1) c.latched |= errors & (rx_parity | rx_overrun);
    }
    if (rx_mode(c.wr) == 1 && c.rx_first) {
        c.rx_first = false;
        c.rx_first_ip = true;
    }
    update_ip(c);
}

// Reading an empty FIFO gives the last character again, as the exit latch holds it.
uint8_t Z8530::pop_rx(Channel &c) {
    uint8_t v = c.fifo[0];
    c.rx_first_ip = false;
    if (c.fifo_n) {
        for (int i = 0; i + 1 < c.fifo_n; ++i) {
            c.fifo[i] = c.fifo[i + 1];
            c.fifo_err[i] = c.fifo_err[i + 1];
        }
        if (--c.fifo_n) c.latched |= c.fifo_err[0] & (rx_parity | rx_overrun);
    }
    update_ip(c);
    return v;
}

// ---- Transmitter

void Z8530::start_shift(int chan, int64_t now) {
    Channel &c = ch_[chan];
    if (c.shifting || !c.tbuf_full || !(c.wr[5] & wr5_tx_enable) || !tx_clocked(chan)) return;
    c.tbuf_full = false;
    c.shifting = true;
    c.shift = c.tbuf;
    c.shift_bits = size_bits[(c.wr[5] >> 5) & 3];
    c.shift_done = now + char_time(chan);
    changed_ = true;
}

void Z8530::advance(int64_t now) {
    for (;;) {
        int chan = ch_[1].shift_done < ch_[0].shift_done ? 1 : 0;
        Channel &c = ch_[chan];
        if (c.shift_done > now) return;
        int64_t when = c.shift_done;
        int bits = c.shift_bits;
        uint8_t byte = c.shift & uint8_t(0xFF >> (8 - bits));
        c.shifting = false;
        c.shift_done = never;
        changed_ = true;
        // The waiting character follows the last stop bit with no gap.
        start_shift(chan, when);
        if (on_tx_) on_tx_(tx_ctx_, chan, byte, bits, when);
    }
}

// ---- Read registers

uint8_t Z8530::rr0(int chan) const {
    const Channel &c = ch_[chan];
    return (c.fifo_n ? 0x01 : 0) | (c.tbuf_full ? 0 : 0x04) | (c.dcd ? 0x08 : 0) |
           (c.cts ? 0x20 : 0) | 0x40; // underrun/EOM stays set in async
}

// Residue code 011 is what the chip shows in async mode.
uint8_t Z8530::rr1(int chan) const {
    const Channel &c = ch_[chan];
    uint8_t v = 0x06 | c.latched;
    if (!c.tbuf_full && !c.shifting) v |= 0x01;
    if (c.fifo_n) v |= c.fifo_err[0] & err_framing;
    return v;
}

// Channel B shows the vector with bits 3-1 replaced by the highest pending
// source (status low). Transmit and external/status never pend here, so only
// the receive codes appear; 011 also means nothing pending.
uint8_t Z8530::rr2(int chan) const {
    if (chan == 0) return wr2_;
    uint8_t code = 3;
    if (ch_[0].rx_ip)
        code = special(ch_[0]) ? 7 : 6;
    else if (ch_[1].rx_ip)
        code = special(ch_[1]) ? 3 : 2;
    return uint8_t((wr2_ & ~0x0E) | code << 1);
}

uint8_t Z8530::rr3() const {
    return (ch_[0].rx_ip ? 0x20 : 0) | (ch_[1].rx_ip ? 0x04 : 0);
}

uint8_t Z8530::read_reg(int chan, int reg) {
    switch (reg) {
    case 0:
    case 4: return rr0(chan);
    case 1:
    case 5: return rr1(chan);
    case 2:
    case 6: return rr2(chan);
    case 3:
    case 7: return chan == 0 ? rr3() : 0;
    case 8: return pop_rx(ch_[chan]);
    case 9:
    case 13: return ch_[chan].wr[13];
    case 11:
    case 15: return ch_[chan].wr[15];
    case 12: return ch_[chan].wr[12];
    default: return 0; // RR10, RR14: no loop or clock-missing status in async
    }
}

// ---- Bus accesses

void Z8530::accessed(int64_t now) {
    int64_t start = now - access_ns_;
    if (last_end_ != never && start - last_end_ < recovery) {
        if (too_soon_.size() < too_soon_kept) too_soon_.push_back({start, start - last_end_});
        ++too_soon_n_;
    }
    last_end_ = now;
}

uint8_t Z8530::read_control(int chan, int64_t now) {
    accessed(now);
    catch_up(now);
    int reg = pointer_;
    pointer_ = 0;
    return read_reg(chan, reg);
}

uint8_t Z8530::read_data(int chan, int64_t now) {
    accessed(now);
    catch_up(now);
    return pop_rx(ch_[chan]);
}

// ---- Write registers

void Z8530::write_reg(int chan, int reg, uint8_t v, int64_t now) {
    Channel &c = ch_[chan];
    if (reg != 8) ++setup_changes_;
    changed_ = true; // MIE, the receive mode, a reset
    switch (reg) {
    case 2: wr2_ = v; return;
    case 8: put_data(c, chan, v, now); return;
    case 9:
        switch (v >> 6) {
        case 3: hardware_reset(); return; // the reset values win over the other bits
        case 2: reset_channel(ch_[0], false); break;
        case 1: reset_channel(ch_[1], false); break;
        }
        wr9_ = v & 0x3F;
        return;
    case 1: {
        // Selecting mode 01 arms the interrupt on the first character.
        bool was_first = rx_mode(c.wr) == 1;
        c.wr[1] = v;
        if (rx_mode(c.wr) == 1 && !was_first) c.rx_first = true;
        update_ip(c);
        return;
    }
    default:
        c.wr[reg] = v;
        // Enabling the transmitter or giving it a clock sends a waiting character.
        if (reg == 5 || reg == 11 || reg == 14) start_shift(chan, now);
        return;
    }
}

void Z8530::write_control(int chan, uint8_t v, int64_t now) {
    accessed(now);
    catch_up(now);
    if (pointer_) {
        int reg = pointer_;
        pointer_ = 0;
        write_reg(chan, reg, v, now);
        return;
    }
    Channel &c = ch_[chan];
    c.wr[0] = v;
    int reg = v & 7;
    switch ((v >> 3) & 7) {
    case cmd_point_high: reg += 8; break;
    case cmd_int_next_rx: c.rx_first = true; break;
    case cmd_error_reset:
        c.latched = 0;
        update_ip(c);
        break;
    case cmd_reset_ext:   // external/status interrupts are not modelled
    case cmd_abort:       // SDLC only
    case cmd_reset_tx_ip: // transmit interrupts are not modelled
    case cmd_reset_ius:   // no IUS ever sets without an acknowledge cycle
    default: break;
    }
    pointer_ = reg;
}

void Z8530::write_data(int chan, uint8_t v, int64_t now) {
    accessed(now);
    catch_up(now);
    put_data(ch_[chan], chan, v, now);
}

void Z8530::put_data(Channel &c, int chan, uint8_t v, int64_t now) {
    c.wr[8] = v;
    c.tbuf = v; // a write while the buffer is full replaces the waiting character
    c.tbuf_full = true;
    start_shift(chan, now);
}

} // namespace emu
