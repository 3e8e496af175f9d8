#pragma once

#include "engine/quorval_protocol.h"
#include "notifier.h"
#include "params.h"
#include "state.h"
#include "synth.h"

#include <cstdint>

// One engine instance: its parameters, its notifier thread, its synthesizer and the buffer that
// holds the state block it last handed out. Built on the main thread by ENGINE_CREATE_INSTANCE;
// nothing in it is resized afterwards.

namespace quorval {

struct Instance {
    Instance() noexcept : notifier(params), synth(params, notifier) {}
    Instance(const Instance&) = delete;
    Instance& operator=(const Instance&) = delete;

    ParamStore params;
    Notifier notifier;
    Synth synth;
    StateBlock state{}; // valid until the next ENGINE_GET_STATE
};

// The engine's texts, each written NUL-terminated within its field.
void writeDetails(char* buffer, std::size_t capacity) noexcept;
void fillEngineInfo(EngineInfo& info) noexcept;
void fillProductInfo(EngineProductInfo& product) noexcept;

} // namespace quorval
