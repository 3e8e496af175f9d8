// Sixteen sounding voices at 48 kHz in blocks of 256 frames, rendered through the real plug-in
// module and the reference engine of the demo build: the render speed as a multiple of real
// time. Beside it, the same block through the plug-in with an engine that renders nothing: the
// shell's own share of the block.

#include "bench/bench.h"
#include "bench/heap_accounting.h"
#include "bench/loaded_plugin.h"
#include "plugin/clap_api.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kRate = 48000;
constexpr std::uint32_t kFrames = 256;
constexpr int kVoices = 16;

// Sixteen note-ons over three octaves, all at the start of a block.
struct NoteOns {
    std::array<clap_event_note_t, kVoices> notes{};
    NoteOns() {
        for (int i = 0; i < kVoices; ++i) {
            clap_event_note_t& note = notes[static_cast<std::size_t>(i)];
            note.header = {sizeof note, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_NOTE_ON, 0};
            note.note_id = i;
            note.port_index = 0;
            note.channel = 0;
            note.key = static_cast<std::int16_t>(40 + i * 2);
            note.velocity = 0.8;
        }
    }
};

std::uint32_t CLAP_ABI notes_size(const clap_input_events_t* list) {
    return list->ctx != nullptr ? kVoices : 0;
}

const clap_event_header_t* CLAP_ABI notes_get(const clap_input_events_t* list,
                                              std::uint32_t index) {
    return &static_cast<const NoteOns*>(list->ctx)->notes[index].header;
}

// One stereo block with a playing transport; `with_notes` puts the sixteen note-ons into it.
struct Block {
    NoteOns note_ons;
    clap_input_events_t notes{&note_ons, notes_size, notes_get};
    clap_input_events_t empty{nullptr, notes_size, notes_get};
    clap_output_events_t out = accepting_output;
    clap_event_transport_t transport{};
    std::vector<float> left = std::vector<float>(kFrames), right = std::vector<float>(kFrames);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    clap_process_t process{};

    Block() {
        transport = playing_transport();
        output.data32 = channels;
        output.channel_count = 2;
        process.frames_count = kFrames;
        process.transport = &transport;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.out_events = &out;
    }
    const clap_process_t* with(bool notes_in_block) {
        process.in_events = notes_in_block ? &notes : &empty;
        return &process;
    }
};

// One instance of the loaded module, processing.
class LoadedPlugin {
public:
    LoadedPlugin() : plugin_(module_.start(&bench_host, kRate, kFrames)) {}
    ~LoadedPlugin() {
        if (plugin_ != nullptr) {
            LoadedModule::finish(plugin_);
        }
    }
    LoadedPlugin(const LoadedPlugin&) = delete;
    LoadedPlugin& operator=(const LoadedPlugin&) = delete;

    const char* error() const { return module_.error(); }
    const clap_plugin_t* plugin() const { return plugin_; }

private:
    LoadedModule module_;
    const clap_plugin_t* plugin_;
};

void BM_RenderSixteenVoices(benchmark::State& state) {
    LoadedPlugin loaded;
    if (loaded.error() != nullptr) {
        state.SkipWithError(loaded.error());
        return;
    }
    const clap_plugin_t* plugin = loaded.plugin();
    Block block;
    plugin->process(plugin, block.with(true));
    const std::size_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin->process(plugin, block.with(false)));
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
    // Seconds of audio per second of the rendering thread's processor time.
    state.counters["x_realtime"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kFrames / kRate, benchmark::Counter::kIsRate);
}

// The same blocks through the plug-in's own code with an engine that renders nothing.
void BM_ShellOfSixteenVoiceBlock(benchmark::State& state) {
    const clap_plugin_t* plugin = create_silent_instance(&bench_host);
    Block block;
    plugin->process(plugin, block.with(true));
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin->process(plugin, block.with(false)));
    }
    plugin->destroy(plugin);
}

BENCHMARK(BM_RenderSixteenVoices)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShellOfSixteenVoiceBlock)->Unit(benchmark::kMicrosecond);

} // namespace
