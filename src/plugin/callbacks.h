#pragma once

#include "engine/quorval_protocol.h"
#include "plugin/clap_api.h"

// The instance callbacks that live outside the lifecycle file.

// [main-thread] Connects the instance to the host's interfaces and the engine.
bool CLAP_ABI plugin_init(const clap_plugin_t* plugin);

// [audio-thread] One block: note ends and queued parameter events out, events and audio through
// the engine.
clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* plugin,
                                            const clap_process_t* process);

// [engine-thread] The notification function registered with the engine.
std::int32_t QUORVAL_CALL engine_notify(std::int32_t type, void* record, void* unused,
                                        std::int64_t value, std::int32_t index,
                                        std::int32_t extra, float fvalue, void* user);
