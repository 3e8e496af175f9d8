#pragma once

#include "engine/quorval_protocol.h"

// Turns one event of the plug-in's list into an operation of the synthesizer.

namespace quorval {

class Synth;

// [audio-thread] Unknown kinds are ignored.
void applyEvent(Synth& synth, const EngineEvent& event) noexcept;

} // namespace quorval
