// Audio blocks through the plug-in's process call, with an engine that renders nothing: the cost
// of the plug-in's own work and the allocations it makes per block (none, note bookkeeping
// included). main prints each note case as a ratio to a baseline in the same run
// that only clears 65,536 bytes per block, so the targets hold on any machine.

#include "bench/bench.h"
#include "bench/heap_accounting.h"
#include "fixtures/event_lists.h"

#include <benchmark/benchmark.h>
#include <pthread.h>
#include <sched.h>

#include <chrono>
#include <cstring>
#include <vector>

namespace {

constexpr std::uint32_t kFrames = 256;

bool CLAP_ABI events_push(const clap_output_events_t*, const clap_event_header_t*) {
    return true;
}

// An initialised-looking instance over the silent engine, and one block's worth of host data.
class Block {
public:
    Block() {
        host.clap_version = {1, 1, 8};
        plugin = create_silent_instance(&host);

        transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                          CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
        transport.tempo = 120.0;
        transport.tsig_num = 4;
        transport.tsig_denom = 4;
        channels[0] = left.data();
        channels[1] = right.data();
        output.data32 = channels;
        output.channel_count = 2;
        process.frames_count = kFrames;
        process.transport = &transport;
        process.audio_outputs = &output;
        process.audio_outputs_count = 1;
        process.in_events = &events.list;
        process.out_events = &out;
    }
    ~Block() { plugin->destroy(plugin); }

    // Runs blocks for the benchmark after one block that reaches steady state, and reports the
    // allocations per block.
    void run(benchmark::State& state) {
        process_one();
        const std::size_t before = allocation_count();
        for (auto _ : state) {
            process_one();
        }
        state.counters["allocations_per_block"] = static_cast<double>(allocation_count() - before) /
                                                  static_cast<double>(state.iterations());
    }

    void process_one() { benchmark::DoNotOptimize(plugin->process(plugin, &process)); }

    InputEvents events;

private:
    clap_host_t host{};
    const clap_plugin_t* plugin = nullptr;
    clap_event_transport_t transport{};
    std::vector<float> left = std::vector<float>(kFrames);
    std::vector<float> right = std::vector<float>(kFrames);
    float* channels[2] = {};
    clap_audio_buffer_t output{};
    const clap_output_events_t out{nullptr, events_push};
    clap_process_t process{};
};

// Keeps the calling thread on the processor it runs on for its lifetime.
class StayOnThisProcessor {
public:
    StayOnThisProcessor() {
        const int processor = sched_getcpu();
        if (processor < 0 || pthread_getaffinity_np(pthread_self(), sizeof before, &before) != 0) {
            return;
        }
        cpu_set_t here;
        CPU_ZERO(&here);
        CPU_SET(processor, &here);
        pinned = pthread_setaffinity_np(pthread_self(), sizeof here, &here) == 0;
    }
    ~StayOnThisProcessor() {
        if (pinned) {
            pthread_setaffinity_np(pthread_self(), sizeof before, &before);
        }
    }
    StayOnThisProcessor(const StayOnThisProcessor&) = delete;
    StayOnThisProcessor& operator=(const StayOnThisProcessor&) = delete;

private:
    cpu_set_t before{};
    bool pinned = false;
};

// The sample offset of event `index` of `count` spread evenly over a block, in time order as
// hosts must send them.
std::uint32_t spread(std::int64_t index, std::int64_t count) {
    return static_cast<std::uint32_t>(index * kFrames / count);
}

// A block carrying `state.range(0)` parameter changes and a transport.
void add_parameter_events(InputEvents& events, std::int64_t count) {
    for (std::int64_t i = 0; i < count; ++i) {
        clap_event_param_value_t value{};
        value.header = {sizeof value, spread(i, count), 0, CLAP_EVENT_PARAM_VALUE, 0};
        value.param_id = static_cast<clap_id>(i % 128);
        value.value = 0.5;
        events.add(value);
    }
}

void BM_ProcessBlock(benchmark::State& state) {
    Block block;
    add_parameter_events(block.events, state.range(0));
    block.run(state);
}

// A block carrying `state.range(0)` note events: as many note-ons as note-offs, every note
// started in the block also ended in it (all note-ons first, so that half the events are notes
// sounding at once), their ids `id_step` apart. Each note's end is reported to the host in the
// block.
void add_note_events(InputEvents& events, std::int64_t count, std::int32_t id_step = 1) {
    const std::int64_t notes = count / 2;
    std::int64_t index = 0;
    for (const std::uint16_t type : {CLAP_EVENT_NOTE_ON, CLAP_EVENT_NOTE_OFF}) {
        for (std::int64_t i = 0; i < notes; ++i) {
            events.add(note_event(type, static_cast<std::int16_t>(i % 128),
                                  static_cast<std::int32_t>(i) * id_step, 0.8,
                                  spread(index++, count)));
        }
    }
}

void BM_ProcessNotes(benchmark::State& state) {
    Block block;
    add_note_events(block.events, state.range(0));
    block.run(state);
}

// Blocks of 2048 note-ons that are never ended: from the first block on the table is full, and
// each note-on ends the note that has sounded longest to make room for its own.
void BM_ProcessNotesIntoFullTable(benchmark::State& state) {
    Block block;
    for (std::int32_t i = 0; i < 2048; ++i) {
        block.events.add(note_event(CLAP_EVENT_NOTE_ON, static_cast<std::int16_t>(i % 128), i));
    }
    block.run(state);
}

// The block of BM_ProcessNotes/2048 with ids 2048 apart, which the note table cannot tell apart
// by their low bits: the worst case of its id lookup, where every note-off searches every note.
void BM_ProcessNotesWithIdsAlike(benchmark::State& state) {
    Block block;
    add_note_events(block.events, 2048, 2048);
    block.run(state);
}

// The blocks of BM_ProcessNotes and BM_ProcessBlock with 2048 events each, processed in turn by
// two instances and timed one by one, so that both see the machine in the same state: measured
// one after the other, their ratio moves by a fifth between runs on a shared machine. Reports
// each block's time and their ratio.
void BM_NoteAgainstParameterBlock(benchmark::State& state) {
    // On the processor it starts on: a move to the other one in the middle of the measurement
    // leaves both blocks' data behind in a cache the thread no longer reads.
    const StayOnThisProcessor stay;
    Block notes;
    add_note_events(notes.events, 2048);
    Block parameters;
    add_parameter_events(parameters.events, 2048);
    notes.process_one();
    parameters.process_one();
    using Clock = std::chrono::steady_clock;
    Clock::duration note_time{};
    Clock::duration parameter_time{};
    for (auto _ : state) {
        const Clock::time_point start = Clock::now();
        notes.process_one();
        const Clock::time_point middle = Clock::now();
        parameters.process_one();
        note_time += middle - start;
        parameter_time += Clock::now() - middle;
    }
    const auto per_block_us = [&](Clock::duration total) {
        return std::chrono::duration<double, std::micro>(total).count() /
               static_cast<double>(state.iterations());
    };
    state.counters["note_block_us"] = per_block_us(note_time);
    state.counters["parameter_block_us"] = per_block_us(parameter_time);
    state.counters["ratio"] = per_block_us(note_time) / per_block_us(parameter_time);
}

// What the note blocks are measured against: clearing 65,536 bytes.
void BM_ClearBaseline(benchmark::State& state) {
    std::vector<unsigned char> bytes(65536);
    const std::size_t before = allocation_count();
    for (auto _ : state) {
        std::memset(bytes.data(), 0, bytes.size());
        benchmark::DoNotOptimize(bytes.data());
        benchmark::ClobberMemory();
    }
    state.counters["allocations_per_block"] =
        static_cast<double>(allocation_count() - before) / static_cast<double>(state.iterations());
}

BENCHMARK(BM_ProcessBlock)->Arg(0)->Arg(64)->Arg(2048);
BENCHMARK(BM_ClearBaseline);
BENCHMARK(BM_ProcessNotes)->Arg(0)->Arg(16)->Arg(128)->Arg(2048);
BENCHMARK(BM_ProcessNotesIntoFullTable);
BENCHMARK(BM_ProcessNotesWithIdsAlike);
BENCHMARK(BM_NoteAgainstParameterBlock);

} // namespace
