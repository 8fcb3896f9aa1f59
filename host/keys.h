// The parts of the terminal that need no tty: code page 437 glyphs as Unicode,
// and the decoder that turns what a terminal sends into PC key codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>

#include "devices/keyboard.h"

namespace emu {

// Code page 437 as Unicode: every byte has a glyph, so no byte written to the
// PC screen can ever reach the user's terminal as a control code. 00 and FF
// show blank.
// clang-format off
inline constexpr char32_t cp437_table[256] = {
    /* 00 */ U' ', U'☺', U'☻', U'♥', U'♦', U'♣', U'♠', U'•', U'◘', U'○', U'◙', U'♂', U'♀', U'♪', U'♫', U'☼',
    /* 10 */ U'►', U'◄', U'↕', U'‼', U'¶', U'§', U'▬', U'↨', U'↑', U'↓', U'→', U'←', U'∟', U'↔', U'▲', U'▼',
    /* 20 */ U' ', U'!', U'"', U'#', U'$', U'%', U'&', U'\'', U'(', U')', U'*', U'+', U',', U'-', U'.', U'/',
    /* 30 */ U'0', U'1', U'2', U'3', U'4', U'5', U'6', U'7', U'8', U'9', U':', U';', U'<', U'=', U'>', U'?',
    /* 40 */ U'@', U'A', U'B', U'C', U'D', U'E', U'F', U'G', U'H', U'I', U'J', U'K', U'L', U'M', U'N', U'O',
    /* 50 */ U'P', U'Q', U'R', U'S', U'T', U'U', U'V', U'W', U'X', U'Y', U'Z', U'[', U'\\', U']', U'^', U'_',
    /* 60 */ U'`', U'a', U'b', U'c', U'd', U'e', U'f', U'g', U'h', U'i', U'j', U'k', U'l', U'm', U'n', U'o',
    /* 70 */ U'p', U'q', U'r', U's', U't', U'u', U'v', U'w', U'x', U'y', U'z', U'{', U'|', U'}', U'~', U'⌂',
    /* 80 */ U'Ç', U'ü', U'é', U'â', U'ä', U'à', U'å', U'ç', U'ê', U'ë', U'è', U'ï', U'î', U'ì', U'Ä', U'Å',
    /* 90 */ U'É', U'æ', U'Æ', U'ô', U'ö', U'ò', U'û', U'ù', U'ÿ', U'Ö', U'Ü', U'¢', U'£', U'¥', U'₧', U'ƒ',
    /* A0 */ U'á', U'í', U'ó', U'ú', U'ñ', U'Ñ', U'ª', U'º', U'¿', U'⌐', U'¬', U'½', U'¼', U'¡', U'«', U'»',
    /* B0 */ U'░', U'▒', U'▓', U'│', U'┤', U'╡', U'╢', U'╖', U'╕', U'╣', U'║', U'╗', U'╝', U'╜', U'╛', U'┐',
    /* C0 */ U'└', U'┴', U'┬', U'├', U'─', U'┼', U'╞', U'╟', U'╚', U'╔', U'╩', U'╦', U'╠', U'═', U'╬', U'╧',
    /* D0 */ U'╨', U'╤', U'╥', U'╙', U'╘', U'╒', U'╓', U'╫', U'╪', U'┘', U'┌', U'█', U'▄', U'▌', U'▐', U'▀',
    /* E0 */ U'α', U'ß', U'Γ', U'π', U'Σ', U'σ', U'µ', U'τ', U'Φ', U'Θ', U'Ω', U'δ', U'∞', U'φ', U'ε', U'∩',
    /* F0 */ U'≡', U'±', U'≥', U'≤', U'⌠', U'⌡', U'÷', U'≈', U'°', U'∙', U'·', U'√', U'ⁿ', U'²', U'■', U' ',
};
// clang-format on

inline char32_t cp437_unicode(uint8_t c) {
    return cp437_table[c];
}

// The byte whose glyph is `u`, or -1 when code page 437 has none (blank maps
// to the space, not to 00 or FF).
inline int cp437_from_unicode(char32_t u) {
    if (u == U' ') return ' ';
    for (int c = 1; c < 255; ++c)
        if (cp437_table[c] == u) return c;
    return -1;
}

// Encodes `u` as UTF-8 into `out` (room for 4 bytes); returns the length.
inline int utf8_encode(char32_t u, char *out) {
    if (u < 0x80) {
        out[0] = char(u);
        return 1;
    }
    if (u < 0x800) {
        out[0] = char(0xC0 | (u >> 6));
        out[1] = char(0x80 | (u & 0x3F));
        return 2;
    }
    if (u < 0x10000) {
        out[0] = char(0xE0 | (u >> 12));
        out[1] = char(0x80 | ((u >> 6) & 0x3F));
        out[2] = char(0x80 | (u & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (u >> 18));
    out[1] = char(0x80 | ((u >> 12) & 0x3F));
    out[2] = char(0x80 | ((u >> 6) & 0x3F));
    out[3] = char(0x80 | (u & 0x3F));
    return 4;
}

// Scan code a US PC keyboard gives with the ASCII byte `c` (shifted or with
// Ctrl as well), or 0 when no key types it.
inline uint8_t ascii_scan(uint8_t c) {
    static constexpr char row_keys[] = "1234567890-=";
    static constexpr char row_shift[] = "!@#$%^&*()_+";
    static constexpr char other_keys[] = "[]{};:'\"`~\\|,<.>/?";
    static constexpr uint8_t other_scans[] = {0x1A, 0x1B, 0x1A, 0x1B, 0x27, 0x27, 0x28, 0x28, 0x29,
                                              0x29, 0x2B, 0x2B, 0x33, 0x33, 0x34, 0x34, 0x35, 0x35};
    switch (c) {
    case 0: return 0x03; // Ctrl+2
    case 8:
    case 127: return 0x0E;
    case 9: return 0x0F;
    case 13: return 0x1C;
    case 27: return 0x01;
    case 28: return 0x2B; // Ctrl+backslash
    case 29: return 0x1B; // Ctrl+]
    case 30: return 0x07; // Ctrl+6
    case 31: return 0x0C; // Ctrl+minus
    case ' ': return 0x39;
    }
    if (c >= 1 && c <= 26) return alt_scan(char('a' + c - 1)); // Ctrl+letter
    if (uint8_t s = alt_scan(char(c))) return s;
    for (int i = 0; i < 12; ++i)
        if (row_keys[i] == c || row_shift[i] == c) return uint8_t(0x02 + i);
    for (size_t i = 0; i < sizeof other_scans; ++i)
        if (other_keys[i] == c) return other_scans[i];
    return 0;
}

// Turns the bytes a terminal sends for key presses into PC keys (scan << 8 |
// ascii) as the BIOS keyboard buffer holds them. Escape sequences are held
// until complete, each byte waiting up to `esc_wait_ms` for the next; a lone
// ESC is the Esc key. ESC + letter is Alt+letter when they come together
// (within `alt_wait_ms`), else Esc and the letter.
//
// A bracketed paste (ESC [ 200 ~ ... ESC [ 201 ~) is text: every byte in it
// is the key that types it, ESC included, so nothing pasted can be an Alt
// key or an arrow. The markers themselves are no keys.
class KeyDecoder {
  public:
    // A sequence's bytes split by a slow link still make one key when each
    // comes within this of the one before.
    static constexpr int64_t esc_wait_ms = 30;
    // A terminal sends an Alt key's ESC and letter in one write, so they
    // come together; a person's Esc and then a letter, however quick, are
    // further apart than this (an Alt-X made of them would end the program).
    static constexpr int64_t alt_wait_ms = 10;
    // A paste whose end never comes (a terminal cut off mid-paste) ends
    // after this long without a byte: far more than any pause inside one
    // paste, short enough that Alt-X works again soon after.
    static constexpr int64_t paste_silence_ms = 1000;

    // One byte from the terminal, received at `now_ms`.
    void feed(uint8_t byte, int64_t now_ms) {
        if (n_ == sizeof pend_) resolve(true); // a runaway sequence: give up on it
        at_ms_[n_] = now_ms;
        pend_[n_++] = byte;
        last_ms_ = paste_ms_ = now_ms;
        resolve(false);
    }

    // Settles what is held once nothing more has come for `esc_wait_ms`,
    // and ends a paste once nothing has come for `paste_silence_ms`. While
    // keys wait to be taken the terminal reads nothing, so that time is no
    // silence of the paste.
    void expire(int64_t now_ms) {
        if (!out_.empty()) paste_ms_ = now_ms;
        if (paste_) {
            if (now_ms - paste_ms_ < paste_silence_ms) return;
            resolve(true); // what is held was pasted
            paste_ = false;
            return;
        }
        if (n_ > 0 && now_ms - last_ms_ >= esc_wait_ms) resolve(true);
    }

    // The terminal was someone else's meanwhile (a shell, a stop): the rest
    // of a paste under way went to them, and what comes next is typed.
    void end_paste() {
        if (paste_) resolve(true);
        paste_ = false;
    }

    bool in_paste() const { return paste_; }

    bool waiting() const { return n_ > 0; }
    bool has_key() const { return !out_.empty(); }
    uint16_t take() {
        uint16_t k = out_.front();
        out_.pop_front();
        return k;
    }

  private:
    static constexpr uint8_t esc = 0x1B;
    uint8_t pend_[16];
    int64_t at_ms_[16]; // when each held byte came
    size_t n_ = 0;
    int64_t last_ms_ = 0, paste_ms_ = 0;
    bool paste_ = false;
    std::deque<uint16_t> out_;

    static uint16_t ext(uint8_t scan) { return uint16_t(scan << 8); }
    static bool is_letter(uint8_t c) { return (c | 0x20) >= 'a' && (c | 0x20) <= 'z'; }

    // A byte as a key by itself.
    static uint16_t plain(uint8_t c) {
        if (c == 127 || c == 8) c = 8; // Backspace, whichever the terminal sends
        // LF is Ctrl-J (the J key's scan code), as on the PC; the tty is in raw
        // mode, so Enter arrives as its CR.
        return uint16_t(ascii_scan(c) << 8 | c);
    }

    // Alt with the key that types `c`, or 0 when the PC has no such key.
    static uint16_t alt(uint8_t c) {
        if (is_letter(c)) return ext(alt_scan(char(c)));
        if (c >= '1' && c <= '9') return ext(uint8_t(0x78 + c - '1'));
        if (c == '0') return ext(0x81);
        return 0;
    }

    static uint16_t csi_key(uint8_t final, int param) {
        switch (final) {
        case 'A': return ext(scan::up);
        case 'B': return ext(scan::down);
        case 'C': return ext(scan::right);
        case 'D': return ext(scan::left);
        case 'H': return ext(scan::home);
        case 'F': return ext(scan::end);
        case 'P':
        case 'Q':
        case 'R':
        case 'S': return ext(uint8_t(scan::f1 + final - 'P'));
        case 'Z': return ext(0x0F); // Shift+Tab
        case '~':
            switch (param) {
            case 1:
            case 7: return ext(scan::home);
            case 2: return ext(scan::ins);
            case 3: return ext(scan::del);
            case 4:
            case 8: return ext(scan::end);
            case 5: return ext(scan::pgup);
            case 6: return ext(scan::pgdn);
            case 23:
            case 24: return ext(uint8_t(0x85 + param - 23)); // F11, F12
            }
            if (param >= 11 && param <= 15) return ext(uint8_t(scan::f1 + param - 11));
            if (param >= 17 && param <= 21) return ext(uint8_t(scan::f1 + 5 + param - 17));
        }
        return 0; // a sequence for a key the PC lacks: dropped
    }

    static uint16_t ss3_key(uint8_t c) {
        if (c == 'M') return plain(13); // keypad Enter
        if (c >= 'p' && c <= 'y') return plain(uint8_t('0' + c - 'p'));
        switch (c) {
        case 'j': return plain('*');
        case 'k': return plain('+');
        case 'm': return plain('-');
        case 'n': return plain('.');
        case 'o': return plain('/');
        }
        return csi_key(c, 0);
    }

    void emit(uint16_t key, size_t used) {
        if (key) out_.push_back(key);
        n_ -= used;
        for (size_t i = 0; i < n_; ++i) {
            pend_[i] = pend_[i + used];
            at_ms_[i] = at_ms_[i + used];
        }
    }

    // Decodes what it can from the front of the held bytes. `settle`: no more
    // bytes are coming for what is held, so nothing may wait any longer.
    void resolve(bool settle) {
        while (n_ > 0 && step(settle)) {
        }
    }

    // One key from the front; false when the held bytes must wait for more.
    bool step(bool settle) {
        const uint8_t b = pend_[0];
        if (paste_) return step_paste(settle);
        if (b == esc) return step_esc(settle);
        if (b >= 0x80) return step_high(settle);
        emit(plain(b), 1);
        return true;
    }

    // Inside a paste only the end marker is not a key; a byte that breaks
    // off the marker leaves the ESC before it a key, and the rest is looked
    // at again.
    bool step_paste(bool settle) {
        static constexpr uint8_t end[] = {esc, '[', '2', '0', '1', '~'};
        if (pend_[0] >= 0x80) return step_high(settle);
        if (pend_[0] == esc) {
            size_t k = 1;
            while (k < n_ && k < sizeof end && pend_[k] == end[k])
                ++k;
            if (k == sizeof end) {
                paste_ = false;
                emit(0, k);
                return true;
            }
            if (k == n_ && !settle) return false;
        }
        emit(plain(pend_[0]), 1);
        return true;
    }

    bool step_esc(bool settle) {
        if (n_ == 1) {
            if (!settle) return false;
            emit(plain(esc), 1);
            return true;
        }
        const uint8_t b1 = pend_[1];
        if (b1 == '[') return step_csi(settle);
        if (b1 == 'O') {
            if (n_ == 2) {
                if (!settle) return false;
                emit(alt('O'), 2);
                return true;
            }
            if (uint16_t k = ss3_key(pend_[2])) {
                emit(k, 3);
                return true;
            }
            emit(alt('O'), 2); // Alt+O, and the next byte stands alone
            return true;
        }
        uint16_t k = alt(b1);
        if (k && at_ms_[1] - at_ms_[0] < alt_wait_ms) {
            emit(k, 2);
            return true;
        }
        // ESC ESC, ESC + a key Alt does not change, or Esc typed before a key
        emit(plain(esc), 1);
        return true;
    }

    bool step_csi(bool settle) {
        // Linux console F1-F5: ESC [ [ A .. E
        if (n_ >= 3 && pend_[2] == '[') {
            if (n_ == 3) {
                if (!settle) return false;
            } else if (pend_[3] >= 'A' && pend_[3] <= 'E') {
                emit(ext(uint8_t(scan::f1 + pend_[3] - 'A')), 4);
                return true;
            }
            emit(plain(esc), 1);
            return true;
        }
        size_t i = 2;
        int param = 0;
        bool first = true;
        for (; i < n_ && pend_[i] >= 0x20 && pend_[i] <= 0x3F; ++i) {
            if (pend_[i] == ';')
                first = false; // modifiers (Shift, Ctrl) are ignored
            else if (first && pend_[i] >= '0' && pend_[i] <= '9' && param < 1000)
                param = param * 10 + (pend_[i] - '0'); // no key has a larger number
        }
        if (i == n_) {
            if (!settle) return false;
            emit(plain(esc), 1); // an unfinished sequence: the bytes as typed
            return true;
        }
        if (pend_[i] < 0x40 || pend_[i] > 0x7E) {
            emit(plain(esc), 1);
            return true;
        }
        static constexpr uint8_t paste_start[] = {esc, '[', '2', '0', '0', '~'};
        if (i + 1 == sizeof paste_start && memcmp(pend_, paste_start, i + 1) == 0) {
            paste_ = true;
            emit(0, i + 1);
            return true;
        }
        emit(csi_key(pend_[i], param), i + 1);
        return true;
    }

    // A byte with the top bit set: a UTF-8 character (shown as its code page
    // 437 byte when it has one), else a meta key (Alt+letter) or the byte;
    // in a paste never a meta key.
    bool step_high(bool settle) {
        const uint8_t b = pend_[0];
        size_t len = b >= 0xC2 && b <= 0xDF   ? 2
                     : b >= 0xE0 && b <= 0xEF ? 3
                     : b >= 0xF0 && b <= 0xF4 ? 4
                                              : 0;
        bool utf8 = len > 0;
        for (size_t i = 1; utf8 && i < len && i < n_; ++i)
            utf8 = (pend_[i] & 0xC0) == 0x80;
        if (utf8 && n_ < len && !settle) return false;
        if (!utf8 || n_ < len) {
            uint16_t k = paste_ ? 0 : alt(b & 0x7F);
            emit(k && is_letter(b & 0x7F) ? k : uint16_t(b), 1);
            return true;
        }
        char32_t u = b & (0x7F >> len);
        for (size_t i = 1; i < len; ++i)
            u = u << 6 | (pend_[i] & 0x3F);
        int c = cp437_from_unicode(u);
        emit(c > 0 ? uint16_t(c < 0x80 ? plain(uint8_t(c)) : c) : 0, len);
        return true;
    }
};

} // namespace emu
