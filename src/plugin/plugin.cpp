#include "plugin/plugin.h"

#include "extensions/extensions.h"
#include "plugin/callbacks.h"
#include "plugin/ports.h"
#include "support/log.h"

#include <cstring>
#include <new>

my_plug_t::my_plug_t() : lock("my_plug_t::notify_queue") {
    engine_events.flags = 1;
    notify_queue.reserve(kReservedNotifyEntries);
}

my_plug_t::~my_plug_t() = default;

my_plug_t* plugin_from(const clap_plugin_t* plugin) noexcept {
    if (plugin == nullptr) {
        return nullptr;
    }
    return static_cast<my_plug_t*>(plugin->plugin_data);
}

namespace {

// Issues an operation on the open engine instance; the caller has checked availability.
std::int32_t engine_call(const my_plug_t& plug, std::int32_t opcode, void* ptr1 = nullptr,
                         void* ptr2 = nullptr) noexcept {
    return plug.engine->dispatch(plug.engine->instance_handle, opcode, ptr1, ptr2, 0, 0, 0, 0,
                                 0.0f);
}

void CLAP_ABI plugin_destroy(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return;
    }
    // Nothing the engine announces from here on reaches the host, on any thread.
    plug->closing = true;
    const NoHostCalls closing;
    if (plug->engine != nullptr) {
        velmora::log_info("close()");
        // Also after a failed init: loading may have registered the callback before it failed.
        if (plug->engine->available()) {
            engine_call(*plug, ENGINE_REMOVE_NOTIFY_CALLBACK,
                        reinterpret_cast<void*>(&engine_notify), plug);
        }
    }
    delete plug;
}

// The activation itself, under the lifecycle lock. The engine call is no point for host calls:
// a host that restarts inside request_restart would deactivate into the lock this thread holds.
bool activate_locked(my_plug_t& plug, double sample_rate, std::uint32_t max_frames) noexcept {
    const std::lock_guard<std::mutex> hold(plug.lifecycle_lock);
    const NoHostCalls under_lock;
    if (plug.activated) {
        return true;
    }
    plug.active = true;
    // The engine starts without voices.
    engine_voices_silenced(plug, nullptr);
    // The fraction of the host's rate is dropped; a rate that no integer can hold gives 0.
    plug.sample_rate = sample_rate >= 0.0 && sample_rate < 18446744073709551616.0
                           ? static_cast<std::uint64_t>(sample_rate)
                           : 0;
    plug.max_frames = max_frames;
    if (plug.engine == nullptr) {
        return false;
    }
    velmora::log_info("activate()");
    if (!plug.engine_available()) {
        return false;
    }
    EngineActivation activation{};
    activation.first = 1;
    activation.audio_input_channels = 0;
    activation.audio_output_channels = 2;
    activation.second = 1;
    activation.sample_rate = plug.sample_rate;
    activation.max_frames = plug.max_frames;
    plug.activated = engine_call(plug, ENGINE_ACTIVATE, &activation) == 0;
    return plug.activated;
}

// [main-thread] Some hosts call activate from two threads at once: the second call waits for
// the first and, when the engine took that activation, reports it without activating again.
// Host calls that the engine's notifications asked for meanwhile are made when it returns.
bool CLAP_ABI plugin_activate(const clap_plugin_t* plugin, double sample_rate, std::uint32_t,
                              std::uint32_t max_frames) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    const bool activated = activate_locked(*plug, sample_rate, max_frames);
    run_due_host_calls(*plug);
    return activated;
}

// The engine's side of stop_processing; the engine's voices end with it. Waits for nothing:
// the audio thread's stop_processing and reset make it too.
void stop_engine_processing(my_plug_t& plug) noexcept {
    plug.processing = false;
    engine_voices_silenced(plug, nullptr);
    velmora::log_info_from_audio_thread("stop_processing()");
    if (plug.engine_available()) {
        engine_call(plug, ENGINE_STOP_PROCESSING);
    }
}

// [main-thread] A host may deactivate without stopping the processing first; the engine then
// gets the stop here, in CLAP's order. The full rescan a changed list left for the deactivation
// is made here, while the instance is inactive as CLAP wants it, also inside a run of the host
// calls (a host that restarts inside request_restart). Where the host may not be called (off the
// main thread) it waits for the main thread's next safe point. Afterwards is a safe point.
void CLAP_ABI plugin_deactivate(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(plug->lifecycle_lock);
        const NoHostCalls under_lock;
        plug->active = false;
        plug->activated = false;
        engine_voices_silenced(*plug, nullptr);
        if (plug->engine != nullptr) {
            velmora::log_info("deactivate()");
            if (plug->processing) {
                stop_engine_processing(*plug);
            }
        }
    }
    if (plug->rescan_pending) {
        if (host_callable_here(*plug)) {
            plug->rescan_pending = false;
            rescan_whole_list(*plug);
        } else {
            schedule_host_call(*plug, HostCall::check_params);
        }
    }
    run_due_host_calls(*plug);
}

bool CLAP_ABI plugin_start_processing(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || plug->engine == nullptr) {
        return false;
    }
    velmora::log_info_from_audio_thread("start_processing()");
    const AudioThreadMark audio_thread(*plug);
    plug->processing = plug->engine_available() &&
                       plug->engine->startProcessing(plug->sample_rate, plug->max_frames);
    return plug->processing;
}

void CLAP_ABI plugin_stop_processing(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || plug->engine == nullptr) {
        return;
    }
    const AudioThreadMark audio_thread(*plug);
    stop_engine_processing(*plug);
}

void CLAP_ABI plugin_reset(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || plug->engine == nullptr) {
        return;
    }
    velmora::log_info_from_audio_thread("reset()");
    plugin_stop_processing(plugin);
}

const void* CLAP_ABI plugin_get_extension(const clap_plugin_t*, const char* id) {
    return plugin_extension(id);
}

// [main-thread] The host answers request_callback: a safe point for the waiting host calls.
void CLAP_ABI plugin_on_main_thread(const clap_plugin_t* plugin) {
    if (my_plug_t* plug = plugin_from(plugin)) {
        velmora::write_queued_log_lines();
        host_callback(*plug);
    }
}

} // namespace

const void* plugin_extension(const char* id) noexcept {
    if (id == nullptr) {
        return nullptr;
    }
    struct Entry {
        const char* id;
        const void* table;
    };
    static const Entry kExtensions[] = {
        {CLAP_EXT_LATENCY, &latency_extension},
        {CLAP_EXT_AUDIO_PORTS, &audio_ports_extension},
        {CLAP_EXT_NOTE_PORTS, &note_ports_extension},
        {CLAP_EXT_PARAMS, &params_extension},
        {CLAP_EXT_GUI, &gui_extension},
        {CLAP_EXT_STATE, &state_extension},
        {CLAP_EXT_VOICE_INFO, &voice_info_extension},
    };
    for (const Entry& entry : kExtensions) {
        if (std::strcmp(id, entry.id) == 0) {
            return entry.table;
        }
    }
    return nullptr;
}

// Larger allocations are fresh pages from the system each time (glibc's default threshold is
// 128 KiB), and each new instance would fault in every page its zero-filling touches.
static_assert(sizeof(my_plug_t) < 128 * 1024, "an instance must stay below 128 KiB");

const clap_plugin_t* create_instance(const clap_host_t* host,
                                     const clap_plugin_descriptor_t* descriptor) noexcept {
    // The instance starts from zeroed storage, then every member is constructed over it.
    void* storage = ::operator new(sizeof(my_plug_t), std::nothrow);
    if (storage == nullptr) {
        return nullptr;
    }
    std::memset(storage, 0, sizeof(my_plug_t));
    my_plug_t* plug = nullptr;
    try {
        plug = new (storage) my_plug_t();
    } catch (...) {
        ::operator delete(storage);
        return nullptr;
    }
    plug->host = host;
    plug->plugin.desc = descriptor;
    plug->plugin.plugin_data = plug;
    plug->plugin.init = plugin_init;
    plug->plugin.destroy = plugin_destroy;
    plug->plugin.activate = plugin_activate;
    plug->plugin.deactivate = plugin_deactivate;
    plug->plugin.start_processing = plugin_start_processing;
    plug->plugin.stop_processing = plugin_stop_processing;
    plug->plugin.reset = plugin_reset;
    plug->plugin.process = plugin_process;
    plug->plugin.get_extension = plugin_get_extension;
    plug->plugin.on_main_thread = plugin_on_main_thread;
    return &plug->plugin;
}
