// The random host's note streams through the real plug-in module and the reference engine of the
// demo build: how many streams (and events) a second the random host gets through, which is what
// bounds the fuzz target's executions.

#include "bench/loaded_plugin.h"
#include "fixtures/random_host.h"

#include <benchmark/benchmark.h>

#include <string>

namespace {

constexpr double kRate = 16000.0; // the fuzz target's rate
constexpr std::uint32_t kMaxFrames = 8192;

void BM_RandomHostStreams(benchmark::State& state) {
    LoadedModule module;
    const clap_plugin_t* plugin = module.start(&bench_host, kRate, kMaxFrames);
    if (plugin == nullptr) {
        state.SkipWithError(module.error());
        return;
    }
    {
        RandomHost host(plugin, kRate, kMaxFrames);
        host.max_release = 0.01;
        std::uint64_t seed = 1;
        std::uint64_t faults = 0;
        for (auto _ : state) {
            SeededSource source(seed++);
            faults += host.play_stream(source).size();
        }
        state.counters["streams_per_second"] = benchmark::Counter(
            static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
        state.counters["events_per_stream"] =
            static_cast<double>(host.events_sent) / static_cast<double>(state.iterations());
        state.counters["faults"] = static_cast<double>(faults);
    }
    LoadedModule::finish(plugin);
}

BENCHMARK(BM_RandomHostStreams)->Unit(benchmark::kMillisecond)->MinTime(2.0);

} // namespace
