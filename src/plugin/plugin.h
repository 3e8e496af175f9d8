#pragma once

#include "engine/quorval_protocol.h"
#include "engine/wrapper.h"
#include "platform/sha256.h"
#include "plugin/clap_api.h"
#include "plugin/flushed_values.h"
#include "plugin/host_calls.h"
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
    // Guarded by lock: the main-thread host calls waiting for a point where they may be made.
    DueHostCalls due_host_calls;
    // [main-thread] A run of the waiting host calls is under way (they are never re-entered).
    bool running_host_calls = false;
    // The host answered a callback where the calls could not be made (see HostQuery).
    std::atomic<bool> callback_declined{false};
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
    // Set by a failed init: the engine gets no call but the closing ones of destroy.
    std::atomic<bool> init_failed{false};
    // Set when destroy begins: a notification from here on calls the host no more. destroy waits
    // for a notification under way on another thread, and a host may hold a lock of its own
    // around destroy that its thread-safe functions (request_callback, say) take.
    std::atomic<bool> closing{false};

    // [audio-thread] The events for the next ENGINE_PROCESS call; flags stays 1.
    EngineEventList engine_events{};
    // [main-thread] The engine slots exposed to the host, ascending.
    std::vector<std::uint32_t> host_param_indices;
    // [main-thread] What the host was told about each of them (same order), to see whether a
    // reload of the engine's parameters changed anything but values.
    std::vector<clap_param_info_t> host_param_infos;
    // [main-thread] The list above was made and shown; an empty list shown is a list too.
    bool host_params_listed = false;
    // [main-thread] get_info handed the host a description that differs from the list above (the
    // engine changed a parameter between the list and the query): the host's picture is mixed,
    // and only a full rescan makes it whole again.
    bool host_params_mixed = false;
    // [main-thread] A digest of the engine's state right after the host's last save or load.
    struct SongState {
        bool known = false;
        velmora::platform::Sha256::Digest digest{};
    } song_state;
    // [audio-thread] The notes sounding in the engine; each leaves it with its end reported to
    // the host.
    NoteTable notes;
    // [audio-thread] The block being processed (see process.cpp).
    BlockFeed feed;
    // Parameter values flushed outside a block, waiting for the next one.
    FlushedValues flushed_values;

    std::uint64_t sample_rate = 44100;
    std::uint64_t max_frames = 1024;
    std::uint32_t latency = 0;
    // Written by engine notifications, read on the main thread.
    std::atomic<std::uint32_t> voice_count{9};
    // [engine-thread] The slot whose gesture toward the host is open, -1 for none. Atomic so
    // that an engine notifying from several threads at once is no data race.
    std::atomic<std::int32_t> gesture_param{-1};
    // The host called activate and has not deactivated since, whether or not the engine took
    // the activation (the instance's lifecycle state; the reload logic looks at `activated`).
    std::atomic<bool> active{false};
    // Written under lifecycle_lock, read anywhere: activate returned true and no deactivate
    // followed. Only such an instance is restarted for a changed parameter list.
    std::atomic<bool> activated{false};
    // The host owes a full parameter rescan once it deactivates.
    std::atomic<bool> rescan_pending{false};
    // [audio-thread] start_processing succeeded and no stop_processing followed yet; deactivate
    // stops the engine itself for a host that skips stop_processing.
    std::atomic<bool> processing{false};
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

// [audio-thread] Marks the calling thread as the audio thread for as long as it lives, around
// the audio-thread callbacks and their engine calls (the block itself, and the parameter records
// the queue's drain reads): a notification the engine sends from inside such a call then knows
// where it runs, with or without the host's thread check. Marks nest: the inner one restores the
// outer one's mark.
// Only a thread compares the mark with its own id, and it always sees its own writes, so the
// mark needs no ordering with other memory.
class AudioThreadMark {
public:
    explicit AudioThreadMark(my_plug_t& owner) noexcept
        : plug(owner), outer(plug.processing_thread.exchange(std::this_thread::get_id(),
                                                             std::memory_order_relaxed)) {}
    ~AudioThreadMark() { plug.processing_thread.store(outer, std::memory_order_relaxed); }

    AudioThreadMark(const AudioThreadMark&) = delete;
    AudioThreadMark& operator=(const AudioThreadMark&) = delete;

private:
    my_plug_t& plug;
    const std::thread::id outer;
};

// [thread-safe] Whether the calling thread is the host's main thread: the thread that ran init,
// and, for a host with a thread-check, one that the host calls its main thread too. Some hosts
// answer "main" for every thread outside their audio cycle, so their word alone is not enough.
bool on_host_main_thread(const my_plug_t& plug) noexcept;

// [main-thread] Compares the engine's parameters with what the host was last shown and tells the
// host: a value and text rescan when the list is the same, else a restart (while activated) or a
// full rescan. Made by the host-call queue only.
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
