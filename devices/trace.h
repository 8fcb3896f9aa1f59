// What the emulated PC records of a run for the tests and benchmarks,
// whichever way the program runs on it: its port accesses and the speaker.
#pragma once

#include <cstdint>

namespace emu {

struct PortAccess {
    int64_t when;
    uint64_t call; // which platform call (native) or instruction (the 386) it was
    uint16_t port;
    uint8_t value;
    bool write;
    bool operator==(const PortAccess &o) const {
        return port == o.port && value == o.value && write == o.write;
    }
};

struct SpeakerEvent {
    int64_t when;
    int hz; // 0 off, -1 a bell
};

// How a run of the program ended.
enum class Outcome {
    running,
    exited,  // exit() or return from main
    timeout, // the virtual clock passed the scenario's limit (a wait that never ends)
    fault,   // something a real PC would crash on (see fault_text)
};

} // namespace emu
