// What instances cost when they have nothing to do, and how fast the engine's notifications
// reach the host, through the real plug-in module over the reference engine of the demo build.
//
// BM_HundredIdleInstances: 100 activated instances, each given an empty 256-frame block every
// 5.33 ms of real time as a host's audio thread would, for about a second. Its counters are the
// time inside the process calls, the processor time of the engine threads and that of the whole
// process (the host loop's waking included), per second of audio; main prints them as a ratio to
// one instance rendering 16 voices. BM_HundredIdleShells does the same over an engine that
// renders nothing: the plug-in's own part.
//
// BM_NotificationBurst: 400 moves of controller 74 within 10 ms of one block, then empty blocks
// until the host holds the last value; the notifications it received per second, and the bursts
// whose last value never arrived (none may).

#include "bench/bench.h"
#include "bench/loaded_plugin.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr double kRate = 48000.0;
constexpr std::uint32_t kFrames = 256;
constexpr int kIdleInstances = 100;

double cpu_seconds(clockid_t clock) {
    timespec now{};
    clock_gettime(clock, &now);
    return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

std::uint32_t CLAP_ABI no_events(const clap_input_events_t*) {
    return 0;
}
const clap_event_header_t* CLAP_ABI no_event(const clap_input_events_t*, std::uint32_t) {
    return nullptr;
}

// One stereo block of a playing song; the events come from `in`.
struct Block {
    std::vector<float> left, right;
    float* channels[2] = {};
    clap_audio_buffer_t output{};
    clap_event_transport_t transport{};
    clap_input_events_t none{nullptr, no_events, no_event};
    clap_process_t process{};

    Block(const clap_output_events_t* out, std::uint32_t frames) : left(frames), right(frames) {
        channels[0] = left.data();
        channels[1] = right.data();
        transport = playing_transport();
        output.data32 = channels;
        output.channel_count = 2;
        process.frames_count = frames;
        process.transport = &transport;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &none;
        process.out_events = out;
    }
};

// Gives each instance an empty block every 5.33 ms of real time; per second of audio, the
// processor time of the whole process, of the engine threads alone (all but this thread), and
// the time this thread spends inside the instances' process calls (measured around them).
// The measurement starts once every instance has had its first block and its engine has told
// the host what it tells once, at the first block (its voice count): what is left is idling.
void run_idle(benchmark::State& state, const std::vector<const clap_plugin_t*>& instances) {
    Block block(&accepting_output, kFrames);
    for (const clap_plugin_t* plugin : instances) {
        plugin->process(plugin, &block.process);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const auto period = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(kFrames / kRate));
    const double process_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double thread_start = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    std::chrono::steady_clock::duration in_calls{};
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        const auto calls_start = std::chrono::steady_clock::now();
        for (const clap_plugin_t* plugin : instances) {
            benchmark::DoNotOptimize(plugin->process(plugin, &block.process));
        }
        in_calls += std::chrono::steady_clock::now() - calls_start;
        next += period;
        std::this_thread::sleep_until(next);
    }
    const double all = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process_start;
    const double blocks = cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - thread_start;
    const double audio_seconds = static_cast<double>(state.iterations()) * kFrames / kRate;
    state.counters["cpu_per_audio_second"] = all / audio_seconds;
    // The two clocks tick at their own granularity: a difference below it reads as none.
    state.counters["engine_threads_cpu_per_audio_second"] =
        std::max(all - blocks, 0.0) / audio_seconds;
    state.counters["calls_per_audio_second"] =
        std::chrono::duration<double>(in_calls).count() / audio_seconds;
}

void BM_HundredIdleInstances(benchmark::State& state) {
    LoadedModule module;
    std::vector<const clap_plugin_t*> instances;
    for (int i = 0; i < kIdleInstances && module.error() == nullptr; ++i) {
        if (const clap_plugin_t* plugin = module.start(&bench_host, kRate, kFrames)) {
            instances.push_back(plugin);
        }
    }
    if (module.error() != nullptr) {
        state.SkipWithError(module.error());
    }
    run_idle(state, instances);
    for (const clap_plugin_t* plugin : instances) {
        LoadedModule::finish(plugin);
    }
}

// The same over an engine that renders nothing: the plug-in's own calls alone.
void BM_HundredIdleShells(benchmark::State& state) {
    std::vector<const clap_plugin_t*> instances;
    for (int i = 0; i < kIdleInstances; ++i) {
        instances.push_back(create_silent_instance(&bench_host));
    }
    run_idle(state, instances);
    for (const clap_plugin_t* plugin : instances) {
        plugin->destroy(plugin);
    }
}

// Keeps the last parameter value event the plug-in pushed, and counts them.
struct ValueCollector {
    double last = -1.0;
    std::size_t values = 0;
    clap_output_events_t list{this, push};

    static bool CLAP_ABI push(const clap_output_events_t* list, const clap_event_header_t* event) {
        auto* self = static_cast<ValueCollector*>(list->ctx);
        if (event->space_id == CLAP_CORE_EVENT_SPACE_ID && event->type == CLAP_EVENT_PARAM_VALUE) {
            self->last = reinterpret_cast<const clap_event_param_value_t*>(event)->value;
            ++self->values;
        }
        return true;
    }
};

// 400 controller-74 moves spread over 480 frames (10 ms at 48 kHz), ending at `last`.
struct Burst {
    std::vector<clap_event_midi_t> moves;
    clap_input_events_t list{this, size, get};

    explicit Burst(std::uint8_t last) {
        for (std::uint32_t i = 0; i < 400; ++i) {
            clap_event_midi_t move{};
            move.header = {sizeof move, i * 480 / 400, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI,
                           0};
            move.data[0] = 0xB0;
            move.data[1] = 74;
            move.data[2] = static_cast<std::uint8_t>(i == 399 ? last : (i * 37) % 128);
            moves.push_back(move);
        }
    }
    static std::uint32_t CLAP_ABI size(const clap_input_events_t* list) {
        return static_cast<std::uint32_t>(static_cast<const Burst*>(list->ctx)->moves.size());
    }
    static const clap_event_header_t* CLAP_ABI get(const clap_input_events_t* list,
                                                   std::uint32_t index) {
        return &static_cast<const Burst*>(list->ctx)->moves[index].header;
    }
};

void BM_NotificationBurst(benchmark::State& state) {
    LoadedModule module;
    const clap_plugin_t* plugin = module.start(&bench_host, kRate, 480);
    if (plugin == nullptr) {
        state.SkipWithError(module.error() != nullptr ? module.error() : "no instance");
        return;
    }
    ValueCollector host;
    Block burst_block(&host.list, 480);
    Block poll_block(&host.list, 32);
    std::size_t lost = 0;
    std::size_t delivered = 0;
    double seconds = 0.0;
    std::uint8_t last = 0;
    for (auto _ : state) {
        last = static_cast<std::uint8_t>((last + 41) % 128);
        Burst burst(last);
        const double expected = 20.0 * std::pow(1000.0, last / 127.0);
        burst_block.process.in_events = &burst.list;
        host.values = 0;
        const auto start = std::chrono::steady_clock::now();
        plugin->process(plugin, &burst_block.process);
        const auto deadline = start + std::chrono::seconds(5);
        // Blocks of 32 frames, as fast as they go, until the host holds the last value.
        while (std::abs(host.last - expected) > 1e-3 * expected &&
               std::chrono::steady_clock::now() < deadline) {
            plugin->process(plugin, &poll_block.process);
        }
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        lost += std::abs(host.last - expected) > 1e-3 * expected ? 1 : 0;
        delivered += host.values;
    }
    state.counters["notifications_per_second"] = static_cast<double>(delivered) / seconds;
    state.counters["latency_us"] = 1e6 * seconds / static_cast<double>(state.iterations());
    state.counters["lost"] = static_cast<double>(lost);
    LoadedModule::finish(plugin);
}

BENCHMARK(BM_HundredIdleInstances)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_HundredIdleShells)->Iterations(200)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NotificationBurst)->Unit(benchmark::kMicrosecond);

} // namespace
