#pragma once

#include "engine/quorval_protocol.h"
#include "plugin/clap_api.h"

#include <cstdint>

// The musical time the engine reads with every block.

// A record with its creation values: 120 BPM, 4/4, everything else zero.
TimeInfo new_time_info() noexcept;

// [audio-thread] Copies a host transport into the record and recomputes the derived fields for
// a block of `frames` at the instance's sample rate.
void apply_transport(TimeInfo& time, const clap_event_transport_t& transport,
                     std::uint32_t frames, std::uint64_t sample_rate) noexcept;

// [audio-thread] Recomputes the bar, block and loop fields for a block of `frames` at `rate`.
void update_time_info(TimeInfo& time, std::int16_t frames, double rate) noexcept;
