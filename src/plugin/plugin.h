#pragma once

#include "engine/quorval_protocol.h"
#include "engine/wrapper.h"
#include "plugin/clap_api.h"
#include "support/mutex.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <vector>

// One parameter event from the engine waiting for the host's output events. `kind` uses the
// CLAP event numbers: 5 value, 7 gesture begin, 8 gesture end.
struct NotifyEntry {
    std::uint32_t kind;
    std::uint32_t slot;
    float value;
};
static_assert(sizeof(NotifyEntry) == 12);

// The plug-in instance: one per create_plugin call, alive until the host's destroy. Every CLAP
// callback finds it through plugin.plugin_data.
//
// Threads: the host's main thread owns the lifecycle and the extensions; the audio thread owns
// the event list and the note bookkeeping; the engine's threads fill notify_queue under lock.
struct my_plug_t : velmora::NERUWrapperHolder {
    my_plug_t();
    ~my_plug_t() override;

    // Guarded by lock: filled by engine notifications, drained by process and the params flush.
    std::vector<NotifyEntry> notify_queue;
    velmora::Mutex lock;

    clap_plugin_t plugin{};
    const clap_window_t* gui_parent = nullptr;
    const clap_host_t* host = nullptr;
    const clap_host_voice_info_t* host_voice_info = nullptr;
    const clap_host_state_t* host_state = nullptr;
    const clap_host_params_t* host_params = nullptr;
    const clap_host_gui_t* host_gui = nullptr;

    // [audio-thread] The events for the next ENGINE_PROCESS call; flags stays 1.
    EngineEventList engine_events{};
    // [main-thread] The engine slots exposed to the host, ascending.
    std::vector<std::uint32_t> host_param_indices;
    // [audio-thread] Note id -> key of notes whose end the host hears at the next block.
    std::map<std::int32_t, std::int16_t> ended_notes;
    // [audio-thread] Key -> note id of the notes sounding in the engine.
    std::multimap<std::int16_t, std::int32_t> active_notes;

    std::uint64_t sample_rate = 44100;
    std::uint64_t max_frames = 1024;
    std::uint32_t latency = 0;
    // Written by engine notifications, read on the main thread.
    std::atomic<std::uint32_t> voice_count{9};
    // [engine-thread] The slot whose gesture toward the host is open, -1 for none.
    std::int32_t gesture_param = -1;
    // Written on the main thread, read and written by engine notifications.
    std::atomic<bool> active{false};
    std::atomic<bool> rescan_pending{false};
};

// The instance behind a clap_plugin handed to a callback; null for a foreign or null record.
my_plug_t* plugin_from(const clap_plugin_t* plugin) noexcept;

// Builds a new instance for the host; null when it cannot be allocated.
const clap_plugin_t* create_instance(const clap_host_t* host,
                                     const clap_plugin_descriptor_t* descriptor) noexcept;

// The extension table for an id, or null (also the table's order of lookup).
const void* plugin_extension(const char* id) noexcept;

// The host's extension if it returned one; callers check each function they use.
template <typename Extension>
const Extension* host_extension(const clap_host_t* host, const char* id) noexcept {
    if (host == nullptr || host->get_extension == nullptr) {
        return nullptr;
    }
    return static_cast<const Extension*>(host->get_extension(host, id));
}
