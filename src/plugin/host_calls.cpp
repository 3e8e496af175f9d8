#include "plugin/host_calls.h"

#include "extensions/extensions.h"
#include "platform/sha256.h"
#include "plugin/plugin.h"

#include <thread>

namespace {

// How deep the calling thread is in stretches where it may not call the host (NoHostCalls).
thread_local int no_host_calls_depth = 0;
// Set while the calling thread is inside the host's on_main_thread call.
thread_local bool inside_host_callback = false;
// Rounds of one run. A call whose answer queues the calls again (an engine that reloads while the
// host rescans, say) waits for the next safe point instead of keeping the run going.
constexpr int kRounds = 4;

using Digest = velmora::platform::Sha256::Digest;

bool digest_of(const void* block, std::size_t size, Digest& digest) noexcept {
    velmora::platform::Sha256 sha;
    if (size > 0) {
        sha.update(block, size);
    }
    return sha.finish(digest);
}

// [main-thread] The engine's state block, as ENGINE_GET_STATE hands it out now.
bool engine_state(my_plug_t& plug, const void*& block, std::size_t& size) noexcept {
    if (!plug.engine_available()) {
        return false;
    }
    const NoHostCalls engine_call;
    void* data = nullptr;
    std::int32_t length = 0;
    velmora::NERUWrapper& engine = *plug.engine;
    if (engine.dispatch(engine.instance_handle, ENGINE_GET_STATE, &data, &length, 0, 0, 0, 0,
                        0.0f) != 0 ||
        length < 0 || (length > 0 && data == nullptr)) {
        return false;
    }
    block = data;
    size = static_cast<std::size_t>(length);
    return true;
}

// [main-thread] The song is dirty when the engine's state differs from the one it held right
// after the host's last save or load; with none known (no save or load yet, or a state the
// engine could not hand out) every reload counts as an edit.
void check_state(my_plug_t& plug) noexcept {
    if (plug.host_state == nullptr || plug.host_state->mark_dirty == nullptr) {
        return;
    }
    const void* block = nullptr;
    std::size_t size = 0;
    Digest now{};
    const bool same = plug.song_state.known && engine_state(plug, block, size) &&
                      digest_of(block, size, now) && now == plug.song_state.digest;
    if (!same) {
        plug.host_state->mark_dirty(plug.host);
    }
}

void make_host_call(my_plug_t& plug, HostCall call) noexcept {
    switch (call) {
    case HostCall::check_state:
        check_state(plug);
        break;
    case HostCall::check_params:
        if (plug.host_params != nullptr) {
            announce_params_reload(plug);
        }
        break;
    case HostCall::voice_info_changed:
        if (plug.host_voice_info != nullptr && plug.host_voice_info->changed != nullptr) {
            plug.host_voice_info->changed(plug.host);
        }
        break;
    }
}

} // namespace

bool DueHostCalls::add(HostCall call) noexcept {
    for (std::size_t i = 0; i < count; ++i) {
        if (waiting[i] == call) {
            return false;
        }
    }
    // Each kind waits at most once, so there is always room.
    waiting[count++] = call;
    return true;
}

bool DueHostCalls::any() const noexcept {
    return count > 0;
}

std::size_t DueHostCalls::take(HostCall (&calls)[kHostCallKinds]) noexcept {
    const std::size_t taken = count;
    for (std::size_t i = 0; i < taken; ++i) {
        calls[i] = waiting[i];
    }
    count = 0;
    return taken;
}

NoHostCalls::NoHostCalls() noexcept {
    ++no_host_calls_depth;
}

NoHostCalls::~NoHostCalls() {
    --no_host_calls_depth;
}

HostQuery::HostQuery(my_plug_t& owner) noexcept : plug(owner) {
    ++no_host_calls_depth;
}

HostQuery::~HostQuery() {
    --no_host_calls_depth;
    // Only where the host may be called again: a query inside another stretch keeps the flag.
    if (!plug.callback_declined.load() || !host_callable_here(plug) || inside_host_callback ||
        !plug.callback_declined.exchange(false)) {
        return;
    }
    bool waiting = false;
    {
        const velmora::MutexGuard hold(plug.lock);
        waiting = plug.due_host_calls.any();
    }
    if (waiting && plug.host != nullptr && plug.host->request_callback != nullptr) {
        plug.host->request_callback(plug.host);
    }
}

bool host_callable_here(const my_plug_t& plug) noexcept {
    if (no_host_calls_depth != 0 ||
        plug.processing_thread.load(std::memory_order_relaxed) == std::this_thread::get_id()) {
        return false;
    }
    if (plug.host_thread_check != nullptr && plug.host_thread_check->is_audio_thread(plug.host)) {
        return false;
    }
    return on_host_main_thread(plug);
}

void run_due_host_calls(my_plug_t& plug) noexcept {
    // running_host_calls is only touched on the main thread, which the first test establishes.
    if (!host_callable_here(plug) || plug.running_host_calls) {
        return;
    }
    plug.running_host_calls = true;
    for (int round = 0; round < kRounds; ++round) {
        HostCall calls[kHostCallKinds];
        std::size_t count = 0;
        {
            const velmora::MutexGuard hold(plug.lock);
            count = plug.due_host_calls.take(calls);
        }
        if (count == 0) {
            plug.callback_declined = false;
            break;
        }
        // Made outside the lock: the host calls back into the plug-in.
        for (std::size_t i = 0; i < count; ++i) {
            make_host_call(plug, calls[i]);
        }
    }
    plug.running_host_calls = false;
}

void schedule_host_calls(my_plug_t& plug, std::initializer_list<HostCall> calls) noexcept {
    bool added = false;
    {
        const velmora::MutexGuard hold(plug.lock);
        for (const HostCall call : calls) {
            added = plug.due_host_calls.add(call) || added;
        }
    }
    if (host_callable_here(plug)) {
        // Made now, or by the run under way on this thread, which takes the queue until it is
        // empty.
        run_due_host_calls(plug);
        return;
    }
    if (added && !inside_host_callback && !plug.closing && plug.host != nullptr &&
        plug.host->request_callback != nullptr) {
        plug.host->request_callback(plug.host);
    }
}

void schedule_host_call(my_plug_t& plug, HostCall call) noexcept {
    schedule_host_calls(plug, {call});
}

void host_callback(my_plug_t& plug) noexcept {
    const bool outer = !inside_host_callback;
    inside_host_callback = true;
    if (!host_callable_here(plug)) {
        // Answered inside a call that is no safe point: asked for again at its end (HostQuery),
        // or made there (activate, deactivate, state.load, state.save).
        plug.callback_declined = true;
    }
    run_due_host_calls(plug);
    if (outer) {
        inside_host_callback = false;
    }
}

void remember_song_state(my_plug_t& plug, const void* block, std::size_t size) noexcept {
    plug.song_state.known = digest_of(block, size, plug.song_state.digest);
}

void remember_song_state(my_plug_t& plug) noexcept {
    const void* block = nullptr;
    std::size_t size = 0;
    plug.song_state.known =
        engine_state(plug, block, size) && digest_of(block, size, plug.song_state.digest);
}
