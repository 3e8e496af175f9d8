#pragma once

#include "plugin/clap_api.h"

#include <cstdint>

struct my_plug_t;

// Shared by the processing call and the parameters flush, which the host never runs at the
// same time.

// [audio-thread] Where the events being converted go once the engine's list is full: the part
// of the block not yet handed to the engine. Set by process for the length of its call; outside
// it (the parameters flush) `in_process` is false.
struct BlockFeed {
    float* outputs[2] = {};
    std::uint32_t frames = 0;
    // The first frame not yet handed to the engine.
    std::uint32_t start = 0;
    // The sample offset of the event being converted.
    std::uint32_t now = 0;
    // The block's last frame (0 in a block without frames and outside process): note ends are
    // reported at the ending event's offset, never past it.
    std::uint32_t last = 0;
    bool in_process = false;
    // The block has stereo output and the engine is there to render into it.
    bool renders = false;
};

// The host's output events when they can take events, else a list that refuses every event:
// what reports to the host asks no further question.
const clap_output_events_t* usable_output(const clap_output_events_t* out) noexcept;

// [audio-thread] Turns one host event into engine events (appended to engine_events), note
// bookkeeping or musical time, and reports the notes it ends to `out` (from usable_output).
// `frames` is the block's length, 0 from the flush. Never allocates.
void convert_input_event(my_plug_t& plug, const clap_event_header_t& header, std::uint32_t frames,
                         const clap_output_events_t* out) noexcept;

// The engine has silenced every voice: every note ends for the host, once. Inside a block (an
// All Notes Off among its events) the ends are reported to `out` at the event's offset; outside
// one (stop, reset, activation, a flushed All Notes Off) they are reported at the start of the
// next block, and no event reaches those notes from now on. The one place that knows it.
// [audio-thread], or [main-thread] while the instance does not process.
void engine_voices_silenced(my_plug_t& plug, const clap_output_events_t* out) noexcept;

// [audio-thread] Hands every queued parameter event to the host's output events (`out`, from
// usable_output) and empties the queue. The caller holds plug.lock.
void drain_notify_queue(my_plug_t& plug, const clap_output_events_t* out) noexcept;
