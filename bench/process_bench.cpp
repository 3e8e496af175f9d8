// One audio block through the plug-in's process call, with an engine that renders nothing: the
// cost of the plug-in's own work and the allocations it makes per block (none in steady state).

#include "bench/heap_accounting.h"
#include "entry/factory.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

std::int32_t QUORVAL_CALL silent_engine(std::uint64_t, std::int32_t, void*, void*, std::int64_t,
                                        std::int32_t, std::int32_t, std::int32_t, float) {
    return 0;
}

struct Events {
    std::vector<clap_event_param_value_t> values;
};

std::uint32_t CLAP_ABI events_size(const clap_input_events_t* list) {
    return static_cast<std::uint32_t>(static_cast<const Events*>(list->ctx)->values.size());
}

const clap_event_header_t* CLAP_ABI events_get(const clap_input_events_t* list,
                                               std::uint32_t index) {
    return &static_cast<const Events*>(list->ctx)->values[index].header;
}

bool CLAP_ABI events_push(const clap_output_events_t*, const clap_event_header_t*) { return true; }

// A block of 256 frames carrying `state.range(0)` parameter changes and a transport.
void BM_ProcessBlock(benchmark::State& state) {
    clap_host_t host{};
    host.clap_version = {1, 1, 8};
    entry_init(nullptr);
    const clap_plugin_t* plugin = create_instance(&host, &plugin_descriptor);
    my_plug_t* plug = plugin_from(plugin);
    plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
    plug->engine->dispatch = silent_engine;
    plug->engine->instance_handle = 1;
    plug->time_info = new TimeInfo(new_time_info());

    Events events;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
        clap_event_param_value_t value{};
        value.header = {sizeof value, static_cast<std::uint32_t>(i), 0, CLAP_EVENT_PARAM_VALUE, 0};
        value.param_id = static_cast<clap_id>(i % 128);
        value.value = 0.5;
        events.values.push_back(value);
    }
    const clap_input_events_t in{&events, events_size, events_get};
    const clap_output_events_t out{nullptr, events_push};
    clap_event_transport_t transport{};
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                      CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
    transport.tempo = 120.0;
    transport.tsig_num = 4;
    transport.tsig_denom = 4;

    std::vector<float> left(256), right(256);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    clap_process_t process{};
    process.frames_count = 256;
    process.transport = &transport;
    process.audio_outputs = &output;
    process.audio_outputs_count = 1;
    process.in_events = &in;
    process.out_events = &out;

    const std::size_t before = allocation_count();
    for (auto _ : state) {
        benchmark::DoNotOptimize(plugin->process(plugin, &process));
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
    plugin->destroy(plugin);
}

BENCHMARK(BM_ProcessBlock)->Arg(0)->Arg(64)->Arg(2048);

} // namespace
