// The argument reader with any command line: the input is split at NUL and
// LF into strings, and up to nine of them (seven, and two the program must
// ignore) are the arguments. The PC has no board, so a line that is accepted
// ends at the board check. Every run must exit with the message a model of
// the documented rules predicts, with status 0 only for the usage text and
// the parity error, and a rejected line must touch no hardware at all.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/harness.h"

using namespace fuzz;

namespace {

using headless::usage_text;

bool blank(char c) {
    return c == ' ' || (c >= '\t' && c <= '\r');
}

int digit(char c, unsigned base) {
    int d = c >= '0' && c <= '9'   ? c - '0'
            : c >= 'a' && c <= 'f' ? c - 'a' + 10
            : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                   : 99;
    return d < (int)base ? d : -1;
}

// A number as scanf's %x, %d or %lu reads it: blanks, a sign, for hex a 0x
// that counts as the number 0 by itself, digits. One that its type cannot
// hold, from `low` to `high`, is no number.
bool number(const std::string &s, unsigned base, int64_t low, int64_t high, uint32_t &value) {
    size_t i = 0;
    while (i < s.size() && blank(s[i]))
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    bool seen = false;
    if (base == 16 && i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        i += 2;
        seen = true;
    }
    int64_t v = 0; // held at a bound past every type's, so that it cannot overflow
    for (; i < s.size() && digit(s[i], base) >= 0; ++i, seen = true)
        v = std::min<int64_t>(v * base + digit(s[i], base), int64_t(1) << 40);
    if (negative) v = -v;
    if (v < low || v > high) return false;
    value = (uint32_t)v;
    return seen;
}
bool hex16(const std::string &s, uint32_t &v) {
    return number(s, 16, 0, 0xFFFF, v);
}
bool int16(const std::string &s, uint32_t &v) {
    return number(s, 10, -32768, 32767, v);
}
bool ulong32(const std::string &s, uint32_t &v) {
    return number(s, 10, 0, 0xFFFFFFFF, v);
}

struct Expected {
    std::string screen;
    int status;
    bool accepted;    // all seven good: the program goes on to the board
    uint16_t control; // the channel's control port, when accepted
};

Expected model(const std::vector<std::string> &a) {
    if (a.size() < 7) return {usage_text, 0, false, 0};
    uint32_t v;
    bool ok = hex16(a[0], v);
    uint16_t base = (uint16_t)v;
    if (!ok || base > 0x3FF) return {"<baseaddr> error", 1, false, 0};
    ok = int16(a[1], v);
    int16_t irq = (int16_t)v;
    if (!ok || !(irq == 5 || irq == 6 || irq == 7 || irq == 9 || irq == 10 || irq == 11 ||
                 irq == 12 || irq == 15))
        return {"<irq> error", 1, false, 0};
    ok = int16(a[2], v);
    int16_t port = (int16_t)v;
    if (!ok || port < 0 || port > 3) return {"<port> error", 1, false, 0};
    // Channel B of a chip is its lower pair of ports.
    uint16_t control = (uint16_t)(base + (port / 2) * 4 + (port % 2 ? 0 : 2));
    std::string shown = "\nSCC" + std::to_string(port) + "    ";
    ok = ulong32(a[3], v);
    if (!ok || v < 38 || v > 1228800) return {shown + "<baud> error", 1, false, 0};
    // The generator makes 2457600 / n for a whole n: the rate shown is the
    // lowest it makes that is not below the one asked.
    uint32_t n = 2457600 / v;
    uint32_t rate = 2457600 / n;
    shown += std::to_string(rate) + "    ";
    size_t p = 0;
    while (p < a[4].size() && blank(a[4][p]))
        ++p;
    char par = p < a[4].size() ? a[4][p] : 0;
    if (par == 'n' || par == 'N')
        shown += "N   ";
    else if (par == 'o' || par == 'O')
        shown += "O   ";
    else if (par == 'e' || par == 'E')
        shown += "E   ";
    else
        return {shown + "<par> error", 0, false, 0};
    ok = int16(a[5], v);
    int16_t bits = (int16_t)v;
    if (!ok || bits < 5 || bits > 8) return {shown + "<bit> error", 1, false, 0};
    shown += std::to_string(bits) + "   ";
    ok = int16(a[6], v);
    int16_t stop = (int16_t)v;
    if (!ok || (stop != 1 && stop != 2)) return {shown + "<stop> error", 1, false, 0};
    shown += std::to_string(stop);
    char tail[64];
    std::snprintf(tail, sizeof tail, "\nSCC board not found at address %X!", base);
    return {shown + tail, 1, true, control};
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<std::string> args(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 || data[i] == '\n') {
            if (args.size() == 9) break;
            args.emplace_back();
        } else {
            args.back() += (char)data[i];
        }
    }
    if (size == 0) args.clear();

    fresh("base=none");
    Outcome how = pc.run(args);
    if (how != Outcome::exited)
        fail("ended as %d (%s), not exited", (int)how, pc.fault_text.c_str());
    if (pc.exit_status != 0 && pc.exit_status != 1) fail("exit status %d", pc.exit_status);

    Expected want = model(args);
    std::string got = text(pc.video);
    if (got != want.screen)
        fail("screen\n%s\ninstead of\n%s", shown(got).c_str(), shown(want.screen).c_str());
    if (pc.exit_status != want.status) fail("status %d instead of %d", pc.exit_status, want.status);
    bool usage_or_parity =
        want.screen == usage_text || got.find("<par> error") != std::string::npos;
    if (pc.exit_status == 0 && !usage_or_parity) fail("status 0 for '%s'", shown(got).c_str());

    if (!want.accepted && !pc.trace.empty())
        fail("a rejected line touched port %03X", pc.trace.front().port);
    // An accepted line reaches only its own channel's control port before
    // the board check fails, each access with its bus pause (port 80h):
    // nothing else may be touched on a PC without it.
    for (auto &a : pc.trace)
        if (want.accepted && a.port != want.control && a.port != 0x80)
            fail("port %03X touched; only the control port %03X may be", a.port, want.control);
    if (want.accepted && pc.trace.empty()) fail("an accepted line never looked for the board");
    return 0;
}
