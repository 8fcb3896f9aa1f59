// One Zilog Z8530 SCC at register level, as far as asynchronous use goes.
//
// The chip has two channels (A = 0, B = 1), one register pointer, one WR2
// and one WR9 between them. Time is in nanoseconds on the emulated PC's clock;
// the chip is told the time on every access and asks to be woken at
// next_event() for characters that finish shifting out (and for the
// generator's zero count while an interrupt on it is armed).
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

namespace emu {

constexpr int64_t never = std::numeric_limits<int64_t>::max();

// RR1 error bits as the receiver flags them for one character. line_break is
// no RR1 bit: a host's receiver reports a character of a break with it.
enum : uint8_t { rx_parity = 0x10, rx_overrun = 0x20, rx_framing = 0x40, line_break = 0x80 };

// Asynchronous framing of one direction of a channel.
struct Framing {
    int data_bits = 8;   // 5..8
    int parity = 0;      // 0 none, 1 odd, 2 even
    int stop_halves = 2; // stop bits in halves: 2, 3 or 4
    // Bits on the line for one character, in half bits (start + data + parity + stop).
    int half_bits() const { return 2 * (1 + data_bits + (parity ? 1 : 0)) + stop_halves; }
};

// A character on the wire: the bits after the start bit, first bit lowest,
// with 1s (stop bits, idle line) past the sender's parity bit.
uint32_t line_frame(uint8_t data, int bits, int parity);

// What a channel's receiver met on the line since power-on, whatever the
// program read or reset: the host's account, no register the program sees.
struct LineCounts {
    uint64_t overrun = 0; // characters lost to a full receive FIFO
    uint64_t parity = 0, framing = 0, breaks = 0;
};

class Z8530 {
  public:
    static constexpr uint32_t pclk = 4915200;
    static constexpr uint8_t wr9_mie = 0x08;

    // Called when a character has completely left a channel's TxD pin, at
    // the time its last stop bit ends. `byte` holds the `bits` data bits sent.
    using TransmitFn = void (*)(void *ctx, int chan, uint8_t byte, int bits, int64_t when);
    // The same with the whole character as line_frame() gives it (the
    // parity bit as sent, a framing error an echoed character carried).
    using FrameFn = void (*)(void *ctx, int chan, uint8_t byte, int bits, uint32_t frame,
                             int64_t when);

    Z8530();
    void set_transmit_sink(TransmitFn fn, void *ctx) {
        on_tx_ = fn;
        tx_ctx_ = ctx;
    }
    // Takes the place of the transmit sink while set.
    void set_frame_sink(FrameFn fn, void *ctx) {
        on_frame_ = fn;
        frame_ctx_ = ctx;
    }

    void hardware_reset(); // power-on, or WR9 = 0xC0

    // Port accesses; `now` is when the access ends (its bus cycle began
    // access_time() earlier).
    // A handler reads RR0 and sets the pointer far more than anything else:
    // those two take the short way, inline.
    uint8_t read_control(int chan, int64_t now) {
        accessed(now);
        catch_up(now);
        const int reg = pointer_;
        pointer_ = 0;
        return reg == 0 ? rr0(chan) : read_reg(chan, reg);
    }
    void write_control(int chan, uint8_t v, int64_t now) {
        accessed(now);
        catch_up(now);
        // The null command or Point High with the pointer at 0 sets the pointer alone.
        if (!pointer_ && !(v & 0x30)) {
            channel(chan).wr[0] = v;
            pointer_ = v & 0x0F;
            return;
        }
        command(chan, v, now);
    }
    uint8_t read_data(int chan, int64_t now);
    void write_data(int chan, uint8_t v, int64_t now);
    // The same accesses when they change nothing but the pointer: a status
    // read (RR0, RR1, RR3) and a pointer write, in time, with nothing due
    // and nothing left to settle. False, having done nothing, for any other,
    // which takes the whole way above. The caller has seen that nothing of
    // the chip's is due (the board's next event, never after the chip's, is
    // still ahead).
    [[gnu::always_inline]] bool read_status(int chan, int64_t now, uint8_t &v) {
        if (!quiet(now)) return false;
        switch (pointer_) {
        case 0: v = rr0(chan); break;
        case 1: v = rr1(chan); break;
        case 3: v = chan == 0 ? rr3() : 0; break;
        default: return false;
        }
        pointer_ = 0;
        quiet_access(now);
        return true;
    }
    // A data read's: the FIFO's exit, and the interrupt it may clear.
    [[gnu::always_inline]] bool read_rx(int chan, int64_t now, uint8_t &v) {
        if (!quiet(now)) return false;
        quiet_access(now);
        v = pop_rx(channel(chan));
        return true;
    }
    [[gnu::always_inline]] bool write_pointer(int chan, uint8_t v, int64_t now) {
        if (!quiet(now) || pointer_ || (v & 0x30)) return false;
        channel(chan).wr[0] = v;
        pointer_ = v & 0x0F;
        quiet_access(now);
        return true;
    }

    // Moves the transmitters (and the zero count) on to `now`, calling the
    // sink for each character that finished; next_event() is the earliest
    // time that will happen again.
    void advance(int64_t now);
    int64_t next_event() const { return next_; }

    // A character has arrived complete on the channel's RxD pin. `frame`
    // as line_frame() gives it; the receiver takes its own character size
    // and parity from it.
    void receive_frame(int chan, uint32_t frame);
    // A host's character: `byte` carries the data, the parity bit is what
    // the receiver expects unless `errors` has rx_parity, the stop bit is
    // space with rx_framing. A break is no character: the line holds RxD at
    // space (set_rxd_space) and the receiver makes its null character itself.
    void receive(int chan, uint8_t byte, uint8_t errors);
    // The RxD pin held at space (a break coming in) or back at mark.
    void set_rxd_space(int chan, bool space);
    // The TxD pin at space: sending a break, or echoing one.
    bool txd_space(int chan) const;

    // The chip's interrupt output: active while MIE is set and an enabled
    // interrupt is pending (no IUS on the ISA bus: nothing acknowledges).
    bool int_active() const { return (wr9_ & wr9_mie) && (ch_[0].ip | ch_[1].ip); }

    // True once after anything that may move the interrupt output or
    // next_event(): most accesses (pointer writes, status reads) change
    // neither, and the board skips its bookkeeping for them.
    bool take_changed() {
        bool c = changed_;
        changed_ = false;
        return c;
    }

    // Line pins as the chip drives or sees them; true = line on.
    bool rts(int chan) const;
    bool dtr(int chan) const;
    bool cts(int chan) const { return channel(chan).cts; }
    bool dcd(int chan) const { return channel(chan).dcd; }
    void set_cts(int chan, bool on);
    void set_dcd(int chan, bool on);
    // The line does not take what the transmitter sends (a host peer that
    // stops reading): no character starts shifting out while held, so the
    // buffer stays full and All Sent off, as under flow control. Not a
    // register: resets leave it alone. Released at `now`, a waiting
    // character starts.
    void hold_tx(int chan, bool held, int64_t now);
    bool tx_held(int chan) const { return tx_held_[chan]; }

    // What the programming says about the line.
    uint32_t bit_rate(int chan) const; // 0 when the generator gives no clock
    Framing tx_framing(int chan) const;
    Framing rx_framing(int chan) const;
    // Transmit character time in ns; never if no clock.
    int64_t char_time(int chan) const {
        return char_time_at_[chan] == setup_changes_ ? char_time_[chan] : take_char_time(chan);
    }
    bool receiver_enabled(int chan) const; // enabled and clocked
    uint8_t wr(int chan, int reg) const;   // a write register as last written

    // Counts writes to the registers that set up the line (framing, clocks,
    // pins, loop modes) and resets, so that what follows the chip's
    // programming (pins, a host port's settings) can tell cheaply when there
    // may be something new to follow.
    uint32_t setup_changes() const { return setup_changes_; }

    // Characters waiting in the receive FIFO (for tests and line pacing).
    int rx_waiting(int chan) const;
    // The transmitter as RR0's buffer empty and RR1's all sent show it, to
    // the last advance(), without an access.
    bool tx_buffer_empty(int chan) const { return !channel(chan).tbuf_full; }
    bool all_sent(int chan) const { return !channel(chan).tbuf_full && !channel(chan).shifting; }
    const LineCounts &line_counts(int chan) const { return channel(chan).counts; }

    // Valid access recovery time: the NMOS part needs 4 PCLK (814 ns at
    // 4.9152 MHz) from the end of one access to the chip, either channel,
    // to the start of the next. An access that comes sooner may reach the
    // wrong register. The chip keeps a record of every such access: the
    // time it started and how long after the previous one ended.
    static constexpr int64_t recovery = (4 * int64_t(1000000000) + pclk - 1) / pclk;
    struct TooSoon {
        int64_t start;
        int64_t gap;
    };
    // How long one access holds the chip: the bus cycle of the PC it is in.
    void set_access_time(int64_t ns) { access_ns_ = ns; }
    int64_t access_time() const { return access_ns_; }
    // The first too_soon_kept of them, and how many there were in all.
    static constexpr std::size_t too_soon_kept = 64;
    const std::vector<TooSoon> &too_soon() const { return too_soon_; }
    uint64_t too_soon_count() const { return too_soon_n_; }
    void clear_too_soon() {
        too_soon_.clear();
        too_soon_n_ = 0;
        last_end_ = no_access;
    }

  private:
    struct Channel {
        uint8_t wr[16] = {};
        // Receive FIFO with its parallel error FIFO; index 0 is the exit.
        uint8_t fifo[3] = {}, fifo_err[3] = {};
        int fifo_n = 0;
        uint8_t latched = 0;      // parity/overrun latched until error reset
        bool locked = false;      // modes 01, 11: a special condition holds the exit
        bool lock_read = false;   // ...and its character has been read
        bool rx_first = true;     // WR1 mode 01: interrupt on first character armed
        bool rx_first_ip = false; // mode 01: the first character is waiting to be read
        // The receive, transmit and external/status pending bits, where
        // RR3 shows channel B's (channel A's are these three bits higher).
        uint8_t ip = 0;
        bool tx_armed = false; // the buffer was written since reset or Reset Tx IP
        // Transmitter: buffer then shift register.
        bool tbuf_full = false;
        uint8_t tbuf = 0;
        bool shifting = false;
        bool shift_broken = false; // a break was sent over it: it never reached the line
        uint8_t shift = 0;
        int shift_bits = 8;
        int64_t shift_done = never;
        // External/status: pins, the break seen by the receiver, and the
        // latches between them and RR0.
        bool cts = false, dcd = false;
        bool rxd_space = false; // the RxD pin
        bool rx_break = false;  // the receiver's input at space
        // RR0's bits of the three above, and underrun/EOM, which stays set
        // in async: kept as they change, as every status read shows them.
        uint8_t status = rr0_underrun;
        bool ext_closed = false;
        uint8_t ext_snap = 0;  // RR0 as the latches closed
        int64_t zc_at = never; // the generator's next zero count, while it would close them
        int64_t brg_start = 0; // when the generator was last started
        LineCounts counts;     // kept across resets
    };

    // A channel as a choice of two, whose address the short ways keep (an
    // index would be scaled again at every use).
    const Channel &channel(int chan) const { return chan ? ch_[1] : ch_[0]; }
    Channel &channel(int chan) { return chan ? ch_[1] : ch_[0]; }
    void reset_channel(int chan, bool hardware);
    bool special(const Channel &c) const;
    void settle_exit(Channel &c);
    void update_ip(Channel &c);
    uint8_t pop_rx(Channel &c);
    void error_reset(Channel &c);
    void assemble(int chan, uint32_t frame);
    void push_rx(Channel &c, uint8_t byte, uint8_t errors);
    bool receiver_takes(int chan) const;
    void follow_rx_break(int chan);
    bool tx_clocked(int chan) const;
    // Every access first lets finished characters leave, so TBE and All Sent
    // read true to the access time.
    void catch_up(int64_t now) {
        if (now > last_) last_ = now;
        if (now >= next_event()) advance(now);
    }
    // Every access checks the gap since the last one: inline, the rare
    // record out of line.
    void accessed(int64_t now) {
        const int64_t start = now - access_ns_;
        if (start - last_end_ < recovery) [[unlikely]]
            too_soon(start);
        last_end_ = now;
    }
    void too_soon(int64_t start);
    // An access at `now`, before the chip's next event, records no recovery
    // fault and finds nothing changed: accessed() and catch_up() would only
    // move the times on, and the board has nothing to settle.
    bool quiet(int64_t now) const { return now - access_ns_ - last_end_ >= recovery && !changed_; }
    void quiet_access(int64_t now) {
        last_end_ = now;
        if (now > last_) last_ = now;
    }
    void put_data(Channel &c, int chan, uint8_t v, int64_t now);
    void start_shift(int chan, int64_t now);
    int64_t shift_time(int chan, int bits) const;
    void emit(int chan, uint8_t byte, int bits, uint32_t frame, int64_t when);
    uint8_t read_reg(int chan, int reg);
    void write_reg(int chan, int reg, uint8_t v, int64_t now);
    static constexpr uint8_t rr0_rx = 0x01, rr0_zero_count = 0x02, rr0_tbe = 0x04, rr0_dcd = 0x08,
                             rr0_cts = 0x20, rr0_underrun = 0x40, rr0_break = 0x80;
    // The RR0 bits that WR15 can put a latch in front of: break/abort, Tx
    // underrun/EOM, CTS, sync/hunt, DCD, zero count.
    static constexpr uint8_t ext_bits = 0xFA;
    [[gnu::always_inline]] uint8_t rr0_live(int chan) const {
        const Channel &c = channel(chan);
        return uint8_t(c.status | (c.fifo_n ? rr0_rx : 0) | (c.tbuf_full ? 0 : rr0_tbe));
    }
    static void keep_status(Channel &c) {
        c.status = uint8_t((c.dcd ? rr0_dcd : 0) | (c.cts ? rr0_cts : 0) | rr0_underrun |
                           (c.rx_break ? rr0_break : 0));
    }
    // A latched status shows what it was when the latches closed.
    [[gnu::always_inline]] uint8_t rr0(int chan) const {
        const Channel &c = channel(chan);
        uint8_t live = rr0_live(chan);
        if (!c.ext_closed) return live;
        uint8_t m = c.wr[15] & ext_bits;
        return uint8_t((live & ~m) | (c.ext_snap & m));
    }
    void command(int chan, uint8_t v, int64_t now);
    // Residue code 011 is what the chip shows in async mode.
    [[gnu::always_inline]] uint8_t rr1(int chan) const {
        const Channel &c = channel(chan);
        uint8_t v = 0x06 | c.latched;
        if (!c.tbuf_full && !c.shifting && !tx_held_[chan]) v |= 0x01; // held: still on its way
        if (c.fifo_n) v |= c.fifo_err[0] & emu::rx_framing;
        return v;
    }
    uint8_t rr2(int chan) const;
    static constexpr uint8_t ip_rx = 0x04, ip_tx = 0x02, ip_ext = 0x01;
    uint8_t rr3() const { return uint8_t(ch_[0].ip << 3 | ch_[1].ip); }
    void status_changed(int chan, uint8_t before);
    void open_latches(int chan);
    void plan_zero_count();

    Channel ch_[2];
    bool tx_held_[2] = {false, false};
    uint8_t wr2_ = 0, wr9_ = 0;
    int pointer_ = 0;
    int64_t last_ = 0; // the latest time the chip has been told
    uint32_t setup_changes_ = 0;
    bool changed_ = true;
    int64_t zero_count_at_ = never; // the next zero count that closes a channel's latches
    int64_t next_ = never;          // the earliest of both shifters and the zero count
    void retime() {
        int64_t t = ch_[0].shift_done < ch_[1].shift_done ? ch_[0].shift_done : ch_[1].shift_done;
        next_ = t < zero_count_at_ ? t : zero_count_at_;
    }
    // char_time() for each channel as of setup_changes_ (it is asked for
    // every received character, and changes only with the programming).
    mutable int64_t char_time_[2] = {};
    mutable uint32_t char_time_at_[2] = {~0u, ~0u};
    int64_t take_char_time(int chan) const;
    // The same for what every received character asks of the receiver's
    // programming.
    struct RxSetup {
        uint32_t at = ~0u; // setup_changes_ when taken
        bool enabled = false;
        int data_bits = 8, parity = 0;
    };
    mutable RxSetup rx_setup_[2];
    const RxSetup &rx_setup(int chan) const {
        const RxSetup &r = rx_setup_[chan];
        return r.at == setup_changes_ ? r : take_rx_setup(chan);
    }
    const RxSetup &take_rx_setup(int chan) const;
    int64_t access_ns_ = 0;
    // Before the first access: far enough back that no gap reads as too short.
    static constexpr int64_t no_access = std::numeric_limits<int64_t>::min() / 4;
    int64_t last_end_ = no_access; // the end of the last access
    std::vector<TooSoon> too_soon_;
    uint64_t too_soon_n_ = 0;
    TransmitFn on_tx_ = nullptr;
    void *tx_ctx_ = nullptr;
    FrameFn on_frame_ = nullptr;
    void *frame_ctx_ = nullptr;
};

} // namespace emu
