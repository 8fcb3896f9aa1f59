// The vectors the program holds for its whole life, given back at exit.
#include "platform/dos/dos.h"

namespace {

struct Takeover {
    uint8_t n;
    void (*entry)(void);
};
// 1Bh: the BIOS's Ctrl-Break; 23h: DOS's Ctrl-C; 24h: DOS's critical error;
// 1Ch: the timer tick, which stops the bell.
const Takeover takeovers[] = {
    {0x1B, break_entry}, {0x23, break_entry}, {0x24, critical_entry}, {0x1C, tick_entry}};
enum { N = sizeof takeovers / sizeof takeovers[0] };
vect_t saved[N];

} // namespace

void take_vectors(void) {
    old_tick = getvect(0x1C);
    for (unsigned i = 0; i < N; ++i) {
        saved[i] = getvect(takeovers[i].n);
        setvect(takeovers[i].n, far_address(takeovers[i].entry));
    }
}

void give_back_vectors(void) {
    for (unsigned i = 0; i < N; ++i)
        setvect(takeovers[i].n, saved[i]);
}
