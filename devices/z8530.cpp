// One Z8530 SCC at register level, asynchronous modes only: the receiver,
// the transmitter, all three interrupt sources of each channel with their
// pending bits, the external/status latches and the two loop modes of WR14.
// The in-service bits never set: the ISA bus gives no interrupt acknowledge.
#include "devices/z8530.h"

#include <algorithm>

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

constexpr uint8_t wr1_ext_ie = 0x01, wr1_tx_ie = 0x02, wr1_parity_special = 0x04;
constexpr uint8_t wr3_rx_enable = 0x01, wr3_auto_enables = 0x20;
constexpr uint8_t wr5_tx_enable = 0x08, wr5_break = 0x10;
constexpr uint8_t wr5_dtr = 0x80, wr5_rts = 0x02;
constexpr uint8_t wr9_status_high = 0x10;
constexpr uint8_t wr14_brg_enable = 0x01, wr14_brg_pclk = 0x02;
constexpr uint8_t wr14_auto_echo = 0x08, wr14_local_loop = 0x10;

// Character size codes of WR3 bits 7-6 and WR5 bits 6-5 (the same encoding).
constexpr int size_bits[4] = {5, 7, 6, 8};

int rx_mode(const uint8_t *wr) {
    return (wr[1] >> 3) & 3;
}

uint32_t low_bits(int n) {
    return n >= 32 ? ~0u : (1u << n) - 1;
}

} // namespace

uint32_t line_frame(uint8_t data, int bits, int parity) {
    uint32_t f = data & low_bits(bits);
    int n = bits;
    if (parity) {
        // Even parity makes the count of 1s even, odd parity odd.
        uint32_t bit = (uint32_t(__builtin_popcount(f)) & 1) ^ (parity == 1 ? 1u : 0u);
        f |= bit << n++;
    }
    return f | ~low_bits(n);
}

Z8530::Z8530() {
    hardware_reset();
}

// What reset does to one channel, as the manual's table gives it; the bits
// it does not name keep their values. A channel reset leaves the clocks
// (WR11) and the generator's source and enable, so that a program may
// rewrite only the framing and enables and send; a hardware reset sets them
// as at power-on.
void Z8530::reset_channel(int chan, bool hardware) {
    Channel &c = channel(chan);
    c.wr[0] = 0x00;
    c.wr[1] &= 0x24; // Wait/DMA on receive and parity-is-special kept
    c.wr[3] &= ~wr3_rx_enable;
    c.wr[4] |= 0x04; // async: one stop bit from sync, two from one and a half
    c.wr[5] &= 0x61; // character size and Tx CRC enable kept
    c.wr[15] = 0xF8;
    if (hardware) {
        c.wr[10] = 0x00;
        c.wr[11] = 0x08;
        c.wr[14] = uint8_t((c.wr[14] & 0xC0) | 0x20);
    } else {
        c.wr[10] &= 0x60;
        c.wr[14] = uint8_t((c.wr[14] & 0xC3) | 0x20);
    }
    c.fifo_n = 0;
    c.latched = 0;
    c.locked = c.lock_read = false;
    c.rx_first = true;
    c.rx_first_ip = false;
    c.ip = 0;
    c.tx_armed = false;
    c.ext_closed = false;
    // A character in the shifter is abandoned mid-way, never completed.
    c.tbuf_full = false;
    c.shifting = false;
    c.shift_done = never;
    // The receiver is off, and with it the break detector: RR0 bit 7 reads 0.
    c.rx_break = false;
    keep_status(c);
    retime();
    changed_ = true;
    ++setup_changes_;
}

void Z8530::hardware_reset() {
    reset_channel(0, true);
    reset_channel(1, true);
    wr9_ = uint8_t(0xC0 | (wr9_ & 0x03)); // MIE and the other control bits off; VIS and NV kept
    pointer_ = 0;
    plan_zero_count();
}

// A character is special when it has a framing error or an overrun, or a
// parity error that WR1 bit 2 makes special.
static bool char_special(const uint8_t *wr, uint8_t err) {
    return (err & (err_framing | rx_overrun)) ||
           ((err & rx_parity) && (wr[1] & wr1_parity_special));
}

// A special receive condition exists while the FIFO is locked on one, while
// the exit character has a framing error, or while an overrun (or a parity
// error, if WR1 makes it special) is latched.
bool Z8530::special(const Channel &c) const {
    if (c.locked) return true;
    uint8_t errs = c.latched & (rx_overrun | ((c.wr[1] & wr1_parity_special) ? rx_parity : 0));
    return errs || (c.fifo_n && (c.fifo_err[0] & err_framing));
}

// A character has reached the FIFO's exit: its parity and overrun errors
// latch in RR1, and in modes 01 and 11 a special one locks the FIFO there.
void Z8530::settle_exit(Channel &c) {
    if (!c.fifo_n) return;
    c.latched |= c.fifo_err[0] & (rx_parity | rx_overrun);
    int mode = rx_mode(c.wr);
    if ((mode == 1 || mode == 3) && char_special(c.wr, c.fifo_err[0])) {
        c.locked = true;
        c.lock_read = false;
    }
}

void Z8530::update_ip(Channel &c) {
    changed_ = true;
    bool on;
    switch (rx_mode(c.wr)) {
    case 0: on = false; break;
    case 1: on = c.rx_first_ip || special(c); break;
    case 2: on = c.fifo_n > 0 || special(c); break;
    default: on = special(c); break;
    }
    c.ip = uint8_t((c.ip & ~ip_rx) | (on ? ip_rx : 0));
}

bool Z8530::tx_clocked(int chan) const {
    const Channel &c = channel(chan);
    return (c.wr[11] & 0x18) == 0x10 && bit_rate(chan) != 0;
}

const Z8530::RxSetup &Z8530::take_rx_setup(int chan) const {
    RxSetup &r = rx_setup_[chan];
    const Channel &c = channel(chan);
    r.at = setup_changes_;
    r.enabled = (c.wr[3] & wr3_rx_enable) && (c.wr[11] & 0x60) == 0x40 && bit_rate(chan) != 0;
    Framing f = rx_framing(chan);
    r.data_bits = f.data_bits;
    r.parity = f.parity;
    return r;
}

bool Z8530::receiver_enabled(int chan) const {
    return rx_setup(chan).enabled;
}

// With auto enables the receiver takes characters only while DCD is on.
bool Z8530::receiver_takes(int chan) const {
    const Channel &c = channel(chan);
    return receiver_enabled(chan) && (!(c.wr[3] & wr3_auto_enables) || c.dcd);
}

uint32_t Z8530::bit_rate(int chan) const {
    const Channel &c = channel(chan);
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
    const Channel &c = channel(chan);
    return framing(c.wr[4], size_bits[(c.wr[5] >> 5) & 3]);
}

Framing Z8530::rx_framing(int chan) const {
    const Channel &c = channel(chan);
    return framing(c.wr[4], size_bits[c.wr[3] >> 6]);
}

// half_bits / (2 * rate) seconds, computed from the exact divisor rather than
// the truncated bit_rate() so that odd time constants time right too.
int64_t Z8530::shift_time(int chan, int bits) const {
    if (!tx_clocked(chan)) return never;
    const Channel &c = channel(chan);
    Framing f = tx_framing(chan);
    f.data_bits = bits;
    static constexpr int64_t mode[4] = {1, 16, 32, 64};
    int64_t tc = c.wr[12] | int64_t(c.wr[13]) << 8;
    int64_t num = f.half_bits() * int64_t(1000000000) * mode[c.wr[4] >> 6] * (tc + 2);
    return (num + pclk / 2) / pclk;
}

int64_t Z8530::take_char_time(int chan) const {
    char_time_at_[chan] = setup_changes_;
    return char_time_[chan] = shift_time(chan, tx_framing(chan).data_bits);
}

uint8_t Z8530::wr(int chan, int reg) const {
    if (reg == 2) return wr2_;
    if (reg == 9) return wr9_;
    return channel(chan).wr[reg];
}

int Z8530::rx_waiting(int chan) const {
    return channel(chan).fifo_n;
}

bool Z8530::rts(int chan) const {
    return channel(chan).wr[5] & wr5_rts;
}
bool Z8530::dtr(int chan) const {
    return channel(chan).wr[5] & wr5_dtr;
}

// ---- External/status

// A status with a latch changed: all of the channel's latches close on the
// values of this moment, and the pending bit sets if WR1 enables it. A
// change while they are closed is not seen.
void Z8530::status_changed(int chan, uint8_t before) {
    Channel &c = channel(chan);
    uint8_t live = rr0_live(chan);
    if (c.ext_closed || !((before ^ live) & c.wr[15] & ext_bits)) return;
    c.ext_closed = true;
    c.ext_snap = live;
    if (c.wr[1] & wr1_ext_ie) c.ip |= ip_ext;
    changed_ = true;
    plan_zero_count();
}

void Z8530::open_latches(int chan) {
    Channel &c = channel(chan);
    c.ext_closed = false;
    c.ip &= uint8_t(~ip_ext);
    changed_ = true;
    plan_zero_count();
}

// The generator's counter reaches zero every tc + 2 PCLK periods from its
// start. With WR15 bit 1 set that closes the latches, so a zero count is
// timed only while they are open.
void Z8530::plan_zero_count() {
    zero_count_at_ = never;
    for (Channel &c : ch_) {
        c.zc_at = never;
        if (c.ext_closed || !(c.wr[15] & rr0_zero_count) ||
            (c.wr[14] & (wr14_brg_enable | wr14_brg_pclk)) != (wr14_brg_enable | wr14_brg_pclk))
            continue;
        int64_t tc = c.wr[12] | int64_t(c.wr[13]) << 8;
        int64_t period = std::max<int64_t>(1, (tc + 2) * 1000000000 / pclk);
        int64_t from = last_ > c.brg_start ? last_ : c.brg_start;
        c.zc_at = c.brg_start + ((from - c.brg_start) / period + 1) * period;
        if (c.zc_at < zero_count_at_) zero_count_at_ = c.zc_at;
    }
    retime();
    changed_ = true;
}

void Z8530::set_cts(int chan, bool on) {
    Channel &c = channel(chan);
    if (c.cts == on) return;
    uint8_t before = rr0_live(chan);
    c.cts = on;
    keep_status(c);
    status_changed(chan, before);
    if (on) start_shift(chan, last_); // auto enables: a waiting character goes
}

void Z8530::hold_tx(int chan, bool held, int64_t now) {
    if (tx_held_[chan] == held) return;
    tx_held_[chan] = held;
    changed_ = true;
    if (!held) start_shift(chan, now > last_ ? now : last_);
}

void Z8530::set_dcd(int chan, bool on) {
    Channel &c = channel(chan);
    if (c.dcd == on) return;
    uint8_t before = rr0_live(chan);
    c.dcd = on;
    keep_status(c);
    status_changed(chan, before);
}

// ---- Receiver

void Z8530::set_rxd_space(int chan, bool space) {
    channel(chan).rxd_space = space;
    follow_rx_break(chan);
}

bool Z8530::txd_space(int chan) const {
    const Channel &c = channel(chan);
    return (c.wr[14] & wr14_auto_echo) ? c.rxd_space : (c.wr[5] & wr5_break) != 0;
}

// The receiver's input is RxD, or in local loopback the transmitter's output.
// A break begins with one null character with a framing error, and RR0 bit 7
// follows the line, each edge an external/status change. Breaks are the
// receiver's to detect: while it is off (as after a reset) bit 7 reads 0.
void Z8530::follow_rx_break(int chan) {
    Channel &c = channel(chan);
    bool in = receiver_enabled(chan) &&
              ((c.wr[14] & wr14_local_loop) ? (c.wr[5] & wr5_break) != 0 : c.rxd_space);
    if (in == c.rx_break) return;
    uint8_t before = rr0_live(chan);
    c.rx_break = in;
    keep_status(c);
    if (in && receiver_takes(chan)) {
        ++c.counts.breaks;
        push_rx(c, 0x00, err_framing);
    }
    status_changed(chan, before);
    changed_ = true;
}

void Z8530::receive(int chan, uint8_t byte, uint8_t errors) {
    const RxSetup &f = rx_setup(chan);
    uint32_t frame = line_frame(byte, f.data_bits, f.parity);
    if (!errors && !(channel(chan).wr[14] & (wr14_auto_echo | wr14_local_loop))) {
        // What assemble() makes of a sound character: its bits, its parity
        // bit, then 1s, and no error. (receiver_takes() with the setup at hand.)
        const Channel &c = channel(chan);
        if (f.enabled && (!(c.wr[3] & wr3_auto_enables) || c.dcd))
            push_rx(channel(chan), uint8_t(frame), 0);
        return;
    }
    if ((errors & rx_parity) && f.parity) frame ^= 1u << f.data_bits;
    if (errors & err_framing) frame &= ~(1u << (f.data_bits + (f.parity ? 1 : 0)));
    receive_frame(chan, frame);
}

void Z8530::receive_frame(int chan, uint32_t frame) {
    const Channel &c = channel(chan);
    if (c.wr[14] & wr14_auto_echo) {
        int bits = rx_setup(chan).data_bits;
        emit(chan, uint8_t(frame & low_bits(bits)), bits, frame, last_);
    }
    if (c.wr[14] & wr14_local_loop) return; // RxD is ignored
    assemble(chan, frame);
}

// The receiver samples its character size, the parity bit and one stop bit.
// The byte is right-justified and keeps the line's bits above the data: the
// parity bit, then 1s.
void Z8530::assemble(int chan, uint32_t frame) {
    if (!receiver_takes(chan)) return;
    const RxSetup &f = rx_setup(chan);
    int n = f.data_bits + (f.parity ? 1 : 0);
    uint8_t byte = uint8_t((frame & low_bits(n)) | ~low_bits(n));
    uint8_t errors = 0;
    if (f.parity) {
        int ones = __builtin_popcount(frame & low_bits(n));
        if ((ones & 1) != (f.parity == 1 ? 1 : 0)) errors |= rx_parity;
    }
    if (!((frame >> n) & 1)) errors |= err_framing;
    Channel &c = channel(chan);
    c.counts.parity += (errors & rx_parity) != 0;
    c.counts.framing += (errors & err_framing) != 0;
    push_rx(c, byte, errors);
}

void Z8530::push_rx(Channel &c, uint8_t byte, uint8_t errors) {
    if (c.fifo_n == 3) {
        // The shift register overruns into the newest entry, which is lost.
        ++c.counts.overrun;
        c.fifo[2] = byte;
        c.fifo_err[2] = errors | rx_overrun;
    } else {
        c.fifo[c.fifo_n] = byte;
        c.fifo_err[c.fifo_n] = errors;
        if (++c.fifo_n == 1) settle_exit(c);
    }
    if (rx_mode(c.wr) == 1 && c.rx_first) {
        c.rx_first = false;
        c.rx_first_ip = true;
    }
    update_ip(c);
}

// Reading an empty FIFO gives the last character again, as the exit latch
// holds it; so does reading a locked one.
uint8_t Z8530::pop_rx(Channel &c) {
    uint8_t v = c.fifo[0];
    c.rx_first_ip = false;
    if (c.locked) {
        c.lock_read = true;
    } else if (c.fifo_n) {
        // What lies past the count is never read: moving it along is harmless.
        if (c.fifo_n > 1) {
            c.fifo[0] = c.fifo[1];
            c.fifo[1] = c.fifo[2];
            c.fifo_err[0] = c.fifo_err[1];
            c.fifo_err[1] = c.fifo_err[2];
        }
        if (--c.fifo_n) settle_exit(c);
    }
    update_ip(c);
    return v;
}

// Clears the latched errors; a locked FIFO lets its character go, once read,
// and the next one comes to the exit.
void Z8530::error_reset(Channel &c) {
    c.latched = 0;
    if (c.locked) {
        bool read = c.lock_read;
        c.locked = c.lock_read = false;
        if (read && c.fifo_n) {
            for (int i = 0; i + 1 < c.fifo_n; ++i) {
                c.fifo[i] = c.fifo[i + 1];
                c.fifo_err[i] = c.fifo_err[i + 1];
            }
            --c.fifo_n;
        }
        settle_exit(c);
    }
    update_ip(c);
}

// ---- Transmitter

// In "5 or fewer" the byte's leading 1s say how many bits fewer than five
// go out: 000DDDDD five, 1000DDDD four ... 1111000D one.
static int five_or_fewer(uint8_t v) {
    int ones = 0;
    while (ones < 4 && (v & (0x80 >> ones)))
        ++ones;
    return 5 - ones;
}

void Z8530::start_shift(int chan, int64_t now) {
    Channel &c = channel(chan);
    if (c.shifting || !c.tbuf_full || !(c.wr[5] & wr5_tx_enable) || !tx_clocked(chan)) return;
    if ((c.wr[3] & wr3_auto_enables) && !c.cts) return;
    if (tx_held_[chan]) return;
    c.tbuf_full = false;
    c.shifting = true;
    c.shift = c.tbuf;
    int code = (c.wr[5] >> 5) & 3;
    c.shift_bits = code ? size_bits[code] : five_or_fewer(c.tbuf);
    c.shift_broken = (c.wr[5] & wr5_break) != 0;
    c.shift_done =
        now + (c.shift_bits == tx_framing(chan).data_bits ? char_time(chan)
                                                          : shift_time(chan, c.shift_bits));
    retime();
    // The buffer has emptied.
    if (c.tx_armed && (c.wr[1] & wr1_tx_ie)) c.ip |= ip_tx;
    changed_ = true;
}

void Z8530::emit(int chan, uint8_t byte, int bits, uint32_t frame, int64_t when) {
    if (on_frame_)
        on_frame_(frame_ctx_, chan, byte, bits, frame, when);
    else if (on_tx_)
        on_tx_(tx_ctx_, chan, byte, bits, when);
}

void Z8530::advance(int64_t now) {
    if (now > last_) last_ = now;
    for (;;) {
        int chan = ch_[1].shift_done < ch_[0].shift_done ? 1 : 0;
        Channel &c = channel(chan);
        if (zero_count_at_ <= now && zero_count_at_ <= c.shift_done) {
            for (Channel &z : ch_) {
                if (z.zc_at > zero_count_at_) continue;
                z.ext_closed = true;
                z.ext_snap = uint8_t(rr0_live(int(&z - ch_)) | rr0_zero_count);
                if (z.wr[1] & wr1_ext_ie) z.ip |= ip_ext;
            }
            plan_zero_count();
            continue;
        }
        if (c.shift_done > now) {
            retime();
            return;
        }
        int64_t when = c.shift_done;
        int bits = c.shift_bits;
        uint8_t byte = c.shift & uint8_t(0xFF >> (8 - bits));
        bool broken = c.shift_broken;
        uint32_t frame = line_frame(byte, bits, tx_framing(chan).parity);
        c.shifting = false;
        c.shift_done = never;
        changed_ = true;
        if (!broken) { // else the line was at space meanwhile
            if (c.wr[14] & wr14_local_loop) assemble(chan, frame);
            // Auto echo cuts the transmitter off from TxD.
            if (!(c.wr[14] & wr14_auto_echo)) emit(chan, byte, bits, frame, when);
        }
        // The waiting character follows the last stop bit with no gap,
        // unless the line did not take this one and holds the transmitter.
        start_shift(chan, when);
    }
}

// ---- Read registers

// Channel B shows the vector modified by the highest pending source, in
// the chip's order A Rx, A Tx, A Ext, B Rx, B Tx, B Ext; 011 also means
// nothing pending. Status low puts the code in bits 3-1, status high in
// bits 6-4 the other way round.
uint8_t Z8530::rr2(int chan) const {
    if (chan == 0) return wr2_;
    const Channel &a = ch_[0], &b = ch_[1];
    unsigned code = 3;
    if (a.ip & ip_rx)
        code = special(a) ? 7 : 6;
    else if (a.ip & ip_tx)
        code = 4;
    else if (a.ip & ip_ext)
        code = 5;
    else if (b.ip & ip_rx)
        code = special(b) ? 3 : 2;
    else if (b.ip & ip_tx)
        code = 0;
    else if (b.ip & ip_ext)
        code = 1;
    if (wr9_ & wr9_status_high) {
        unsigned high = (code >> 2 & 1) << 4 | (code >> 1 & 1) << 5 | (code & 1) << 6;
        return uint8_t((wr2_ & ~0x70) | high);
    }
    return uint8_t((wr2_ & ~0x0E) | code << 1);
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
    case 8: return pop_rx(channel(chan));
    case 9:
    case 13: return channel(chan).wr[13];
    case 11:
    case 15: return channel(chan).wr[15] & 0xFA; // bits 2 and 0 are not there
    case 12: return channel(chan).wr[12];
    default: return 0; // RR10, RR14: no loop or clock-missing status in async
    }
}

// ---- Bus accesses

void Z8530::too_soon(int64_t start) {
    if (too_soon_.size() < too_soon_kept) too_soon_.push_back({start, start - last_end_});
    ++too_soon_n_;
}

uint8_t Z8530::read_data(int chan, int64_t now) {
    accessed(now);
    catch_up(now);
    return pop_rx(channel(chan));
}

// ---- Write registers

void Z8530::write_reg(int chan, int reg, uint8_t v, int64_t now) {
    Channel &c = channel(chan);
    // The interrupt programming (WR1, WR2, WR9 but its resets, WR15) and
    // data change nothing of the line; a handler writes them all the time.
    if (reg != 1 && reg != 2 && reg != 8 && reg != 9 && reg != 15) ++setup_changes_;
    changed_ = true; // MIE, the receive mode, a reset
    switch (reg) {
    case 2: wr2_ = v; return;
    case 8: put_data(c, chan, v, now); return;
    case 9:
        switch (v >> 6) {
        case 3: hardware_reset(); return; // the reset values win over the other bits
        case 0: wr9_ = v; return;
        }
        // A channel reset takes none of the other bits: MIE, status high, NV
        // and VIS stay as they were.
        reset_channel(v >> 6 == 2 ? 0 : 1, false);
        wr9_ &= uint8_t(~0x20);
        plan_zero_count(); // the channel's WR15 and latches as reset left them
        return;
    case 1: {
        // Selecting mode 01 arms the interrupt on the first character.
        bool was_first = rx_mode(c.wr) == 1;
        c.wr[1] = v;
        if (rx_mode(c.wr) == 1 && !was_first) c.rx_first = true;
        if (!(v & wr1_tx_ie)) c.ip &= uint8_t(~ip_tx);
        if (!(v & wr1_ext_ie)) c.ip &= uint8_t(~ip_ext);
        update_ip(c);
        return;
    }
    case 15: {
        // A latch added while the others are closed holds the present value.
        uint8_t added = v & ~c.wr[15] & ext_bits;
        c.ext_snap = uint8_t((c.ext_snap & ~added) | (rr0_live(chan) & added));
        c.wr[15] = v;
        plan_zero_count();
        return;
    }
    case 14:
        if ((v & wr14_brg_enable) && !(c.wr[14] & wr14_brg_enable)) c.brg_start = now;
        c.wr[14] = v;
        follow_rx_break(chan);
        start_shift(chan, now);
        plan_zero_count();
        return;
    case 5:
        c.wr[5] = v;
        if ((v & wr5_break) && c.shifting) c.shift_broken = true;
        follow_rx_break(chan);
        start_shift(chan, now);
        return;
    default:
        c.wr[reg] = v;
        // Enabling the transmitter or giving it a clock sends a waiting character.
        if (reg == 3 || reg == 11) start_shift(chan, now);
        if (reg == 12 || reg == 13) plan_zero_count();
        // A receiver enabled or clocked on a line at space sees the break.
        if (reg == 3 || reg == 4 || (reg >= 11 && reg <= 13)) follow_rx_break(chan);
        return;
    }
}

void Z8530::command(int chan, uint8_t v, int64_t now) {
    if (pointer_) {
        int reg = pointer_;
        pointer_ = 0;
        write_reg(chan, reg, v, now);
        return;
    }
    Channel &c = channel(chan);
    c.wr[0] = v;
    int reg = v & 7;
    switch ((v >> 3) & 7) {
    case cmd_point_high: reg += 8; break;
    case cmd_reset_ext: open_latches(chan); break;
    case cmd_int_next_rx: c.rx_first = true; break;
    case cmd_reset_tx_ip:
        c.ip &= uint8_t(~ip_tx);
        c.tx_armed = false;
        changed_ = true;
        break;
    case cmd_error_reset: error_reset(c); break;
    case cmd_abort:     // SDLC only
    case cmd_reset_ius: // no IUS ever sets without an acknowledge cycle
    default: break;
    }
    pointer_ = reg;
}

void Z8530::write_data(int chan, uint8_t v, int64_t now) {
    accessed(now);
    catch_up(now);
    put_data(channel(chan), chan, v, now);
}

void Z8530::put_data(Channel &c, int chan, uint8_t v, int64_t now) {
    c.wr[8] = v;
    c.tbuf = v; // a write while the buffer is full replaces the waiting character
    c.tbuf_full = true;
    c.tx_armed = true;
    if (c.ip & ip_tx) {
        c.ip &= uint8_t(~ip_tx);
        changed_ = true;
    }
    start_shift(chan, now);
}

} // namespace emu
