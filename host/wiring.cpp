/*
 * Turns a line of KEY=VALUE words into a BoardConfig, and builds the hint printed when the board
 * sits elsewhere than the arguments look. parse_board splits the text at white space and handles
 * the words left to right, passing port words to parse_cable. An empty string means success all
 * the way up, and the first error ends the parse with the earlier words already stored in the
 * config. board_hint goes the other way, writing a new line of words from the old one.
 */
#include "host/wiring.h"

#include "devices/bus.h"

#include <cstdio>
#include <sstream>

namespace emu {

// Plain digits only, in either case: a 0x prefix fails at the x. On failure v is left unset.
static bool parse_hex(const std::string &s, uint16_t &v) {
    // Four digits at most keep x within 16 bits, so the cast below loses nothing.
    if (s.empty() || s.size() > 4) return false;
    unsigned x = 0;
    for (char c : s) {
        int d = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (d < 0) return false;
        // For 3F8, x goes 3, 63, 1016.
        x = x * 16 + (unsigned)d;
    }
    v = (uint16_t)x;
    return true;
}

static bool parse_port_number(const std::string &s) {
    // Five digits at most keep std::stoi from throwing; 99999 gets through here and fails the
    // range test.
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
        return false;
    int n = std::stoi(s);
    return n >= 1 && n <= 65535;
}

std::string clipped(const std::string &item) {
    const size_t most = 40;
    return item.size() > most ? item.substr(0, most) + "..." : item;
}
static std::string quoted(const std::string &item) {
    return "'" + clipped(item) + "'";
}

// One channel's cable: KIND or KIND:ENDPOINT.
static std::string parse_cable(const std::string &item, const std::string &key,
                               const std::string &value, BoardConfig &config, int port) {
    const std::string bad = "TOLVARN_BOARD: bad item " + quoted(item) + ": write ";
    size_t colon = value.find(':');
    std::string kind = value.substr(0, colon),
                where = colon == std::string::npos ? "" : value.substr(colon + 1);
    Cable &cable = config.cable[port];
    // Stored for each kind, so a later port1=none also clears the endpoint an earlier port1 word
    // left.
    config.where[port] = where;
    // The whole value is compared, not the kind, so loopback:x falls through to the error.
    if (value == "loopback") {
        cable = Cable::loopback;
    } else if (value == "none") {
        cable = Cable::none;
    } else if (kind == "pty") {
        if (where.empty()) return bad + key + "=pty:PATH, the link another program opens";
        // Compares with what the config holds so far, so of two channels sharing a path the later
        // word is refused.
        for (int p = 0; p < 4; ++p)
            if (p != port && config.cable[p] == Cable::pty && config.where[p] == where)
                return bad + "a link path of its own for each channel; port" + std::to_string(p) +
                       " already has it";
        cable = Cable::pty;
    } else if (kind == "tty") {
        if (where.empty()) return bad + key + "=tty:DEVICE, e.g. " + key + "=tty:/dev/ttyUSB0";
        cable = Cable::tty;
    } else if (kind == "tcp") {
        // The last colon splits off the port, so a host may hold colons itself: ::1:7000 gives
        // port 7000.
        size_t c = where.rfind(':');
        if (c == std::string::npos || c == 0 || !parse_port_number(where.substr(c + 1)))
            return bad + key + "=tcp:HOST:PORT with PORT 1 to 65535, e.g. " + key +
                   "=tcp:127.0.0.1:7000";
        cable = Cable::tcp;
    } else if (kind == "listen") {
        size_t c = where.rfind(':');
        // Without a colon the whole endpoint is the port; c == 0 below refuses an empty address
        // such as :7000.
        std::string number = c == std::string::npos ? where : where.substr(c + 1);
        if (c == 0 || !parse_port_number(number))
            return bad + key + "=listen:PORT or " + key +
                   "=listen:ADDRESS:PORT with PORT 1 to 65535, e.g. " + key + "=listen:7000";
        cable = Cable::listen;
    } else {
        return bad + key + "=loopback, none, pty:PATH, tty:DEVICE, tcp:HOST:PORT or listen:PORT";
    }
    return "";
}

std::string parse_board(const std::string &text, BoardConfig &config) {
    std::istringstream words(text);
    std::string item;
    while (words >> item) {
        size_t eq = item.find('=');
        std::string key = item.substr(0, eq),
                    value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (key == "base") {
            if (value == "none") {
                config.present = false;
                continue;
            }
            uint16_t b;
            // The order matters: b has a value only once parse_hex succeeds.
            if (parse_hex(value, b) && b <= 0x3F8) {
                // Both chips would answer with the PC's own device: a
                // board set so does not work on any PC.
                std::string under = devices_under(b);
                if (!under.empty())
                    return "TOLVARN_BOARD: " + clipped(item) + " puts the board on " + under +
                           "; its eight ports from the base must be free";
                config.present = true;
                config.base = b;
                continue;
            }
            return "TOLVARN_BOARD: bad item " + quoted(item) +
                   ": write base=HEX (the board's I/O address, 0 to 3F8, e.g. base=300) or "
                   "base=none";
        }
        if (key == "irq") {
            static const int lines[] = {5, 6, 7, 9, 10, 11, 12, 15};
            // Compared as text, so irq=05 is refused.
            for (int l : lines)
                if (value == std::to_string(l)) {
                    config.irq = l;
                    // A continue here would only advance the inner loop.
                    goto next;
                }
            return "TOLVARN_BOARD: bad item " + quoted(item) +
                   ": write irq=N with N one of 5 6 7 9 10 11 12 15";
        }
        // The digit test keeps the index passed on within the four channels.
        if (key.size() == 5 && key.compare(0, 4, "port") == 0 && key[4] >= '0' && key[4] <= '3') {
            std::string err = parse_cable(item, key, value, config, key[4] - '0');
            if (!err.empty()) return err;
            continue;
        }
        return "TOLVARN_BOARD: unknown item " + quoted(item) +
               ": the items are base=HEX|none, irq=N and port0= to port3=";
    next:;
    }
    return "";
}

std::string board_hint(const char *wiring, const BoardConfig &config, uint16_t typed_base,
                       int typed_irq) {
    // No hint where parse_board would refuse the base it suggests, or where the board is already
    // there.
    if (!config.present || typed_base > 0x3F8 || typed_base == config.base ||
        !devices_under(typed_base).empty())
        return "";
    std::string items = "base=";
    char hex[8];
    std::snprintf(hex, sizeof hex, "%x", typed_base);
    items += hex;
    items += " irq=" + std::to_string(typed_irq);
    std::istringstream words(wiring ? wiring : "");
    std::string item;
    // With base=300 port1=none and 240, 5 typed, the result is base=240 irq=5 port1=none.
    while (words >> item)
        if (item.compare(0, 5, "base=") != 0 && item.compare(0, 4, "irq=") != 0)
            items += " " + item;
    // The buffer can be reused, as items holds its own copy of the first number.
    std::snprintf(hex, sizeof hex, "%X", config.base);
    const char *why = !wiring ? " (TOLVARN_BOARD is not set)"
                      : std::string(wiring).find("base=") == std::string::npos
                          ? " (TOLVARN_BOARD names no base)"
                          : ", as TOLVARN_BOARD sets it";
    return std::string("tolvarn: the emulated board is at ") + hex + why +
           "; to put it where the arguments look, run with TOLVARN_BOARD=\"" + items + "\"";
}

} // namespace emu
