#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>

// The one place that decides when the plug-in calls the host on its main thread.
//
// The calls CLAP ties to the main thread (params rescan, state.mark_dirty, voice_info.changed,
// and the request_restart that goes with a changed parameter list) are never made where they
// arise. They are queued here, each kind at most once, and made by `run_due_host_calls` under one
// rule: on the host's main thread, not inside an engine call, not under the lifecycle lock, not
// inside one of the host's own parameter queries, and never from inside a run that is already
// making them. Each queued call decides what to tell the host only when it is made, from what
// holds then (the engine's state, its parameter list, what the host was last shown).
//
// Where the rule declines (a notification from inside ENGINE_ACTIVATE, say), the calls are made
// at the end of the blocking call (activate, deactivate, state.load) or at the next safe point:
// on_main_thread, the end of activate and deactivate, the start of state.save and state.load.
// The host is asked for a callback when a call is queued that cannot be made at once, but never
// from inside on_main_thread: a host that answers at once would recurse.

struct my_plug_t;

enum class HostCall : std::uint8_t {
    // Compares the engine's state with the one it held after the host's last save or load, and
    // marks the song dirty when they differ.
    check_state,
    // Compares the engine's parameter list with what the host was last shown: the same list gets
    // a value and text rescan, a changed one a full rescan (inactive) or a restart (active).
    check_params,
    voice_info_changed,
};
inline constexpr std::size_t kHostCallKinds = 3;

// The waiting calls, in the order they arrived; each kind at most once. Guarded by the
// instance's `lock`.
class DueHostCalls {
public:
    // False when the call was waiting already.
    bool add(HostCall call) noexcept;
    bool any() const noexcept;
    // Moves the waiting calls into `calls` in arrival order and returns their number.
    std::size_t take(HostCall (&calls)[kHostCallKinds]) noexcept;

private:
    HostCall waiting[kHostCallKinds] = {};
    std::size_t count = 0;
};

// Marks, for as long as it lives, a stretch in which the calling thread may not call the host:
// an engine call, the lifecycle lock, a host's parameter query. Per thread: another thread's
// engine call is no reason to wait.
class NoHostCalls {
public:
    NoHostCalls() noexcept;
    ~NoHostCalls();
    NoHostCalls(const NoHostCalls&) = delete;
    NoHostCalls& operator=(const NoHostCalls&) = delete;
};

// Marks one of the host's own calls that is no safe point (a parameter query, an editor call) for
// as long as it lives, like NoHostCalls. When the host answered a callback inside it (at once, from
// inside request_callback) and the calls had to wait, the callback is asked for again at its end:
// otherwise a host that answers at once would have spent its answer.
class HostQuery {
public:
    explicit HostQuery(my_plug_t& plug) noexcept;
    ~HostQuery();
    HostQuery(const HostQuery&) = delete;
    HostQuery& operator=(const HostQuery&) = delete;

private:
    my_plug_t& plug;
};

// [thread-safe] Whether the calling thread may call the host's main-thread functions now, leaving
// aside whether a run of the queue is under way.
bool host_callable_here(const my_plug_t& plug) noexcept;

// [thread-safe] Queues the call and makes the queue's calls when the rule allows it here;
// otherwise asks the host for a callback (see above).
void schedule_host_call(my_plug_t& plug, HostCall call) noexcept;
// [thread-safe] The same for several calls at once, made in one run.
void schedule_host_calls(my_plug_t& plug, std::initializer_list<HostCall> calls) noexcept;

// [thread-safe] A safe point: makes the waiting calls when the rule allows it here.
void run_due_host_calls(my_plug_t& plug) noexcept;

// [main-thread] The host's on_main_thread: a safe point, inside which no callback is requested.
void host_callback(my_plug_t& plug) noexcept;

// [main-thread] Remembers a digest of the engine's state block as the state the song holds: after
// the host saved it or loaded it (and after init).
void remember_song_state(my_plug_t& plug, const void* block, std::size_t size) noexcept;
// [main-thread] The same with the block the engine hands out now (ENGINE_GET_STATE).
void remember_song_state(my_plug_t& plug) noexcept;
