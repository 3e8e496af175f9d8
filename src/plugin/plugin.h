#pragma once

#include "engine/quorval_protocol.h"
#include "engine/wrapper.h"
#include "plugin/clap_api.h"
#include "plugin/note_table.h"
#include "plugin/process.h"
#include "support/mutex.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

// One parameter event from the engine waiting for the host's output events. `kind` uses the
// CLAP event numbers: 5 value, 7 gesture begin, 8 gesture end.
struct NotifyEntry {
    std::uint32_t kind;
    std::uint32_t slot;
    float value;
};
static_assert(sizeof(NotifyEntry) == 12);

// The host calls CLAP allows on the main thread only that engine notifications lead to. `reload`
// compares the engine's parameter list with the host's and rescans, or restarts when it changed.
enum class HostCall : std::uint8_t { mark_dirty, reload, voice_info_changed };
inline constexpr std::size_t kHostCallKinds = 3;

// Main-thread-only host calls that notifications on other threads left for the main thread, in
// the order they arrived. A call that is already waiting is not added again: each of them asks
// the host to re-read something, and it reads what holds when the call is finally made.
class DueHostCalls {
public:
    // False when the call was waiting already.
    bool add(HostCall call) noexcept;
    // Moves the waiting calls into `calls` in arrival order and returns their number.
    std::size_t take(HostCall (&calls)[kHostCallKinds]) noexcept;

private:
    HostCall waiting[kHostCallKinds] = {};
    std::size_t count = 0;
};

// Room reserved at construction for queued parameter events.
inline constexpr std::size_t kReservedNotifyEntries = 1024;

// The plug-in instance: one per create_plugin call, alive until the host's destroy. Every CLAP
// callback finds it through plugin.plugin_data.
//
// Threads: the host's main thread owns the lifecycle and the extensions; the audio thread owns
// the event list and the note bookkeeping; the engine's threads fill notify_queue under lock.
struct my_plug_t : velmora::NERUWrapperHolder {
    my_plug_t();
    ~my_plug_t() override;

    // Guarded by lock: filled by engine notifications, drained by process and the params flush.
    // Storage for kReservedNotifyEntries entries is reserved at construction.
    std::vector<NotifyEntry> notify_queue;
    velmora::Mutex lock;
    // Guarded by lock: what notifications off the main thread left for the main thread.
    DueHostCalls due_host_calls;
    // Serialises activate and deactivate: some hosts activate from two threads at once.
    std::mutex lifecycle_lock;

    clap_plugin_t plugin{};
    const clap_window_t* gui_parent = nullptr;
    const clap_host_t* host = nullptr;
    const clap_host_voice_info_t* host_voice_info = nullptr;
    const clap_host_state_t* host_state = nullptr;
    const clap_host_params_t* host_params = nullptr;
    const clap_host_gui_t* host_gui = nullptr;
    // The host's thread-check interface when it offers both functions, else null.
    const clap_host_thread_check_t* host_thread_check = nullptr;
    // Set by init: the thread that ran it, the main thread for a host without thread-check.
    std::atomic<std::thread::id> main_thread{};
    // [audio-thread] The audio thread while it is inside an engine call made by process,
    // start_processing, stop_processing or reset (see AudioThreadMark).
    std::atomic<std::thread::id> processing_thread{};
    // How deep the host is in its parameter queries (count, get_info, get_value, value_to_text)
    // or in an engine call made under lifecycle_lock. A notification the engine sends from inside
    // one leaves its host calls waiting, as from another thread: the host is in no state to be
    // called back there, and a host that deactivates inside request_restart would wait for the
    // lock its own thread holds. Read on the main thread; activate may come from another.
    std::atomic<int> host_query_depth{0};
    // Set by a failed init: the engine gets no call but the closing ones of destroy.
    std::atomic<bool> init_failed{false};

    // [audio-thread] The events for the next ENGINE_PROCESS call; flags stays 1.
    EngineEventList engine_events{};
    // [main-thread] The engine slots exposed to the host, ascending.
    std::vector<std::uint32_t> host_param_indices;
    // [main-thread] What the host was told about each of them (same order), to see whether a
    // reload of the engine's parameters changed anything but values.
    std::vector<clap_param_info_t> host_param_infos;
    // [audio-thread] The notes sounding in the engine; each leaves it with its end reported to
    // the host.
    NoteTable notes;
    // [audio-thread] The block being processed (see process.cpp).
    BlockFeed feed;

    std::uint64_t sample_rate = 44100;
    std::uint64_t max_frames = 1024;
    std::uint32_t latency = 0;
    // Written by engine notifications, read on the main thread.
    std::atomic<std::uint32_t> voice_count{9};
    // [engine-thread] The slot whose gesture toward the host is open, -1 for none. Atomic so
    // that an engine notifying from several threads at once is no data race.
    std::atomic<std::int32_t> gesture_param{-1};
    // Written on the main thread, read and written by engine notifications.
    std::atomic<bool> active{false};
    std::atomic<bool> rescan_pending{false};
    // Guarded by lifecycle_lock: the engine accepted the last activation.
    bool activated = false;
    // [audio-thread] start_processing succeeded and no stop_processing followed yet; deactivate
    // stops the engine itself for a host that skips stop_processing.
    std::atomic<bool> processing{false};
    // State loads by the host whose reload announcement has not arrived yet: counted up by
    // state.load before it hands the block to the engine, down by each announcement, which is
    // then the load's echo, not an edit, and marks nothing dirty. An engine that announces two
    // loads at once leaves one counted, and its next reload of its own is not marked dirty:
    // erring that way never marks a freshly opened song dirty, whatever the timing.
    std::atomic<std::uint32_t> reloads_from_state_load{0};

    // These two hide the base's versions on purpose: after a failed init the wrapper may still
    // hold the engine instance that loading opened, but nothing may reach it any more.

    // [thread-safe] True when operations may reach the engine.
    bool engine_available() const noexcept {
        return !init_failed && NERUWrapperHolder::engine_available();
    }
    // The engine's record for a slot, or null (also after a failed init).
    EngineParamInfo* engine_param_info(std::uint16_t slot) const noexcept {
        return engine_available() ? NERUWrapperHolder::engine_param_info(slot) : nullptr;
    }
};

// [audio-thread] Marks the calling thread as the audio thread for as long as it lives, around the
// engine calls of the audio-thread callbacks: a notification the engine sends from inside such a
// call then knows where it runs, with or without the host's thread check.
// Only a thread compares the mark with its own id, and it always sees its own writes, so the
// mark needs no ordering with other memory.
class AudioThreadMark {
public:
    explicit AudioThreadMark(my_plug_t& owner) noexcept : plug(owner) {
        plug.processing_thread.store(std::this_thread::get_id(), std::memory_order_relaxed);
    }
    ~AudioThreadMark() { plug.processing_thread.store(std::thread::id(), std::memory_order_relaxed); }

    AudioThreadMark(const AudioThreadMark&) = delete;
    AudioThreadMark& operator=(const AudioThreadMark&) = delete;

private:
    my_plug_t& plug;
};

// Marks a host parameter query, or an engine call under lifecycle_lock, for as long as it lives.
class HostQuery {
public:
    explicit HostQuery(my_plug_t& owner) noexcept : plug(owner) { ++plug.host_query_depth; }
    ~HostQuery() { --plug.host_query_depth; }

    HostQuery(const HostQuery&) = delete;
    HostQuery& operator=(const HostQuery&) = delete;

private:
    my_plug_t& plug;
};

// [thread-safe] Whether the calling thread is the host's main thread: the thread that ran init,
// and, for a host with a thread-check, one that the host calls its main thread too. Some hosts
// answer "main" for every thread outside their audio cycle, so their word alone is not enough.
bool on_host_main_thread(const my_plug_t& plug) noexcept;

// [main-thread] Makes the host calls that notifications on other threads left, in their order.
void run_due_host_calls(my_plug_t& plug) noexcept;

// [thread-safe] On the main thread, makes the waiting host calls; elsewhere does nothing. Called
// where the host calls the plug-in on its main thread and calling back into the host is safe, so
// that the calls are made also for a host that never answers request_callback.
void run_due_host_calls_if_main(my_plug_t& plug) noexcept;

// [thread-safe] Takes one state load's announcement off the count; false when none was counted.
bool take_state_load_reload(my_plug_t& plug) noexcept;

// [thread-safe] A main-thread-only host call: made now on the main thread, else left waiting for
// it (and the host asked for a callback).
void call_host_on_main_thread(my_plug_t& plug, HostCall call) noexcept;

// [main-thread] The engine replaced its parameters (by a state load or on its own): tells the
// host, with a value and text rescan when the parameter list is the same as before, else with a
// restart (while active) or a full rescan.
void announce_params_reload(my_plug_t& plug) noexcept;

// [main-thread] Lists the host's parameters anew and asks the host to rescan all of them.
void rescan_whole_list(my_plug_t& plug) noexcept;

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
