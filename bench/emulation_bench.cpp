// What the emulated PC costs the host: one port access, and the whole
// receive path per character (chip, interrupt, handler, screen, log).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "platform/linux/bridge.h"
#include "platform/linux/machine.h"
#include "tests/headless.h"

using namespace emu;

static void boot_headless() {
    headless::boot("", "/tmp", never);
    pc.trace_ports = false; // a trace would grow without end here
}

static void PortRead(benchmark::State &state) {
    boot_headless();
    uint8_t sum = 0;
    for (auto _ : state)
        sum = (uint8_t)(sum + io_in(0x302));
    benchmark::DoNotOptimize(sum);
}
BENCHMARK(PortRead);

static void ScreenWrite(benchmark::State &state) {
    boot_headless();
    unsigned i = 0;
    for (auto _ : state)
        scr_put(i++ % 2000, 0x0741);
}
BENCHMARK(ScreenWrite);

// The program at the chip's top rate with the capture on: `n` characters
// arrive back to back and are shown and logged.
static void ReceivePath(benchmark::State &state) {
    const int n = 20000;
    std::vector<uint8_t> flood(n);
    for (int i = 0; i < n; ++i)
        flood[i] = (uint8_t)(i * 7);
    uint64_t calls = 0;
    for (auto _ : state) {
        boot_headless();
        const int64_t ms = 1'000'000, start = 600 * ms;
        pc.at(start, [] { pc.typeahead.push_back((uint16_t)(0x26 << 8)); }); // Alt-L
        pc.at(start + 10 * ms, [&] { pc.board.feed(0, flood); });
        pc.at(start + 20 * ms + n * 8200LL, [] { pc.typeahead.push_back((uint16_t)(0x2D << 8)); });
        uint64_t before = 0;
        pc.at(start + 10 * ms, [&] { before = pc.calls; });
        pc.run({"300", "5", "0", "1228800", "n", "8", "1"});
        calls = pc.calls - before;
    }
    state.SetItemsProcessed(state.iterations() * n);
    state.counters["platform calls per character"] = (double)calls / n;
}
BENCHMARK(ReceivePath)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
