// The random host's note streams through the real plug-in module and the reference engine of the
// demo build: how many streams (and events) a second the random host gets through, which is what
// bounds the fuzz target's executions.

#include "bench/heap_accounting.h"
#include "bench/loaded_plugin.h"
#include "fixtures/event_lists.h"
#include "fixtures/random_host.h"

#include <benchmark/benchmark.h>

#include <string>
#include <thread>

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

// The audio thread's five calls (a block with notes, expressions, modulation and an All Notes
// Off; the parameter flush; stop_processing; start_processing; reset), on a thread of their own
// as a host makes them: the allocations, lock waits and file writes they make, once the thread
// has made each call once.
void BM_AudioThreadCalls(benchmark::State& state) {
    LoadedModule module;
    const clap_plugin_t* plugin = module.start(&bench_host, 48000.0, 256);
    if (plugin == nullptr) {
        state.SkipWithError(module.error());
        return;
    }
    const auto* params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    InputEvents block_events;
    block_events.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7, 0.8, 3));
    block_events.add(note_event(CLAP_EVENT_NOTE_ON, 64, -1, 0.8, 5));
    block_events.add(note_event(CLAP_EVENT_NOTE_OFF, 60, 7, 0.0, 20));
    clap_event_midi_t all_notes_off{};
    all_notes_off.header = {sizeof all_notes_off, 30, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI, 0};
    all_notes_off.data[0] = 0xB0;
    all_notes_off.data[1] = 123;
    block_events.add(all_notes_off);
    InputEvents flushed;
    flushed.add(param_value_event(6, 1500.0));
    float left[256] = {};
    float right[256] = {};
    float* channels[2] = {left, right};
    clap_audio_buffer_t output;
    const clap_process_t block =
        stereo_block(256, channels, output, &block_events.list, &accepting_output);
    const auto round = [&] {
        plugin->process(plugin, &block);
        params->flush(plugin, &flushed.list, &accepting_output);
        plugin->stop_processing(plugin);
        plugin->start_processing(plugin);
        plugin->reset(plugin);
        plugin->start_processing(plugin);
    };
    std::size_t allocations = 0;
    std::size_t locks = 0;
    std::size_t writes = 0;
    std::thread audio([&] {
        round();
        const std::size_t allocations_before = watched_allocation_count();
        const std::size_t locks_before = watched_lock_count();
        const std::size_t writes_before = watched_write_count();
        for (auto _ : state) {
            watch_this_thread(true);
            round();
            watch_this_thread(false);
        }
        allocations = watched_allocation_count() - allocations_before;
        locks = watched_lock_count() - locks_before;
        writes = watched_write_count() - writes_before;
    });
    audio.join();
    state.counters["allocations"] = static_cast<double>(allocations);
    state.counters["locks"] = static_cast<double>(locks);
    state.counters["writes"] = static_cast<double>(writes);
    LoadedModule::finish(plugin);
}

BENCHMARK(BM_AudioThreadCalls)->Unit(benchmark::kMicrosecond)->Iterations(2000);

} // namespace
