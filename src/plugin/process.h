#pragma once

#include "plugin/clap_api.h"

#include <cstdint>

struct my_plug_t;

// Shared by the processing call and the parameters flush, which the host never runs at the
// same time.

// [audio-thread] Turns one host event into engine events (appended to engine_events), note
// bookkeeping or musical time. `frames` is the block's length, 0 from the flush. Throws
// std::bad_alloc when the note bookkeeping cannot grow.
void convert_input_event(my_plug_t& plug, const clap_event_header_t& header,
                         std::uint32_t frames);

// [audio-thread] Hands every queued parameter event to the host's output events and empties
// the queue. The caller holds plug.lock.
void drain_notify_queue(my_plug_t& plug, const clap_output_events_t* out) noexcept;
