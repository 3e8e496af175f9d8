#include "extensions/extensions.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"

// What the engine announces on its own threads: parameter edits and gestures from its editor,
// a full parameter reload, an editor resize, a new voice count. Parameter events go into the
// instance's notify_queue for the host's output events (drained by process or the params flush);
// everything else becomes a call on the host's interfaces, each on a thread where CLAP allows it:
//   - request_flush is made on any thread but the audio thread, after `lock` is released, so
//     that neither the audio thread nor a host that guards request_flush and flush with a lock
//     of its own can end up waiting on the other. On the audio thread (a notification from
//     inside ENGINE_PROCESS, say) no flush is requested: the next block drains the queue anyway.
//   - mark_dirty, the parameter reload (rescan, or request_restart when the list changed) and
//     voice_info.changed go through the host-call queue (host_calls.h), which alone decides
//     when they are made.
//   - request_resize may be made on any thread.
// The engine normally delivers one notification at a time per instance; gesture_param is atomic
// so that one notifying from several threads at once is still no data race.

namespace {

constexpr std::int32_t kNoGesture = -1;
constexpr std::uint32_t kRescanAll = CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL;

// Where a notification runs, as far as the host's threading rules go.
struct Caller {
    bool audio_thread;
};

Caller caller_of(const my_plug_t& plug) noexcept {
    const bool in_audio_callback =
        plug.processing_thread.load(std::memory_order_relaxed) == std::this_thread::get_id();
    return {in_audio_callback || (plug.host_thread_check != nullptr &&
                                  plug.host_thread_check->is_audio_thread(plug.host))};
}

// Appends one parameter event and, off the audio thread, asks the host to flush.
void queue_event(my_plug_t& plug, std::uint32_t kind, std::int32_t slot, float value,
                 Caller caller) {
    {
        const velmora::MutexGuard hold(plug.lock);
        plug.notify_queue.push_back({kind, static_cast<std::uint32_t>(slot), value});
    }
    if (!caller.audio_thread && !plug.closing && plug.host_params != nullptr &&
        plug.host_params->request_flush != nullptr) {
        plug.host_params->request_flush(plug.host);
    }
}

void queue_gesture_begin(my_plug_t& plug, std::int32_t slot, Caller caller) {
    queue_event(plug, CLAP_EVENT_PARAM_GESTURE_BEGIN, slot, 0.0f, caller);
}

void queue_gesture_end(my_plug_t& plug, std::int32_t slot, Caller caller) {
    queue_event(plug, CLAP_EVENT_PARAM_GESTURE_END, slot, 0.0f, caller);
}

// The engine replaced its parameters: on its own (an edit) or after the host's state load (no
// edit). Which one it was is not guessed here: the queued calls compare the engine's state with
// the one of the host's last save or load, and its parameters with what the host was shown.
void params_reloaded(my_plug_t& plug, Caller caller) {
    if (plug.host_state != nullptr && plug.host_params != nullptr) {
        schedule_host_calls(plug, {HostCall::check_state, HostCall::check_params});
    } else if (plug.host_state != nullptr) {
        schedule_host_call(plug, HostCall::check_state);
    } else if (plug.host_params != nullptr) {
        schedule_host_call(plug, HostCall::check_params);
    }
    const std::int32_t open = plug.gesture_param.exchange(kNoGesture);
    if (open != kNoGesture) {
        queue_gesture_end(plug, open, caller);
    }
}

// A value the engine changed: gesture begin, value and gesture end for the host, unless the
// change is quiet. A two-state slot is reported as 0.0 at its reference value and 1.0 elsewhere.
void param_value(my_plug_t& plug, const EngineParamInfo* info, std::int32_t slot, bool quiet,
                 float value, Caller caller) {
    if (info != nullptr && info->value_kind == ENGINE_VALUE_KIND_TWO_STATE) {
        value = value == info->display_offset ? 0.0f : 1.0f;
    }
    if (plug.gesture_param != slot || slot == kNoGesture) {
        if (plug.gesture_param != kNoGesture) {
            if (!quiet) {
                queue_gesture_end(plug, plug.gesture_param, caller);
            }
            plug.gesture_param = kNoGesture;
        }
        if (!quiet) {
            queue_gesture_begin(plug, slot, caller);
        }
        plug.gesture_param = slot;
    }
    if (!quiet) {
        queue_event(plug, CLAP_EVENT_PARAM_VALUE, slot, value, caller);
    }
    if (plug.gesture_param != kNoGesture) {
        if (!quiet) {
            queue_gesture_end(plug, slot, caller);
        }
        plug.gesture_param = kNoGesture;
    }
}

void gesture_begin(my_plug_t& plug, std::int32_t slot, Caller caller) {
    if (plug.gesture_param == slot && slot != kNoGesture) {
        return;
    }
    if (plug.gesture_param != kNoGesture) {
        queue_gesture_end(plug, plug.gesture_param, caller);
    }
    queue_gesture_begin(plug, slot, caller);
    plug.gesture_param = slot;
}

void gesture_end(my_plug_t& plug, std::int32_t slot, Caller caller) {
    if (plug.gesture_param == slot) {
        queue_gesture_end(plug, slot, caller);
        plug.gesture_param = kNoGesture;
    }
}

void editor_resize(my_plug_t& plug, std::int32_t width, std::int32_t height) {
    if (!plug.closing && plug.host_gui != nullptr && plug.host_gui->request_resize != nullptr) {
        plug.host_gui->request_resize(plug.host, static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height));
    }
}

void voice_count(my_plug_t& plug, std::int32_t count) {
    plug.voice_count = static_cast<std::uint32_t>(count);
    if (plug.host_voice_info != nullptr && plug.host_voice_info->changed != nullptr) {
        schedule_host_call(plug, HostCall::voice_info_changed);
    }
}

} // namespace

bool on_host_main_thread(const my_plug_t& plug) noexcept {
    if (plug.main_thread.load() != std::this_thread::get_id()) {
        return false;
    }
    return plug.host_thread_check == nullptr || plug.host_thread_check->is_main_thread(plug.host);
}

void announce_params_reload(my_plug_t& plug) noexcept {
    const clap_host_params_t* params = plug.host_params;
    const bool can_rescan = params != nullptr && params->rescan != nullptr;
    if (host_params_unchanged(plug)) {
        // Allowed while active: only values and their texts are new.
        if (can_rescan) {
            params->rescan(plug.host, CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT);
        }
        return;
    }
    if (plug.activated) {
        // An active instance is rescanned once the host has deactivated it. The flag is set
        // first: a host may deactivate from inside request_restart.
        plug.rescan_pending = true;
        if (plug.host != nullptr && plug.host->request_restart != nullptr) {
            plug.host->request_restart(plug.host);
        }
        return;
    }
    plug.rescan_pending = false;
    rescan_whole_list(plug);
}

void rescan_whole_list(my_plug_t& plug) noexcept {
    // The host reads the list again while it rescans.
    rebuild_host_params(plug);
    if (plug.host_params != nullptr && plug.host_params->rescan != nullptr) {
        plug.host_params->rescan(plug.host, kRescanAll);
    }
}

std::int32_t QUORVAL_CALL engine_notify(std::int32_t type, void* record, void*, std::int64_t value,
                                        std::int32_t index, std::int32_t mode, float fvalue,
                                        void* user) {
    if (user == nullptr || type < NOTIFY_PARAMS_RELOADED || type > NOTIFY_VOICE_COUNT) {
        return 2;
    }
    my_plug_t& plug = *static_cast<my_plug_t*>(user);
    if (plug.closing) {
        return 0;
    }
    const Caller caller = caller_of(plug);
    // Only the low 32 bits of the value carry meaning.
    const auto low_value = static_cast<std::int32_t>(static_cast<std::uint64_t>(value));
    try {
        switch (type) {
        case NOTIFY_PARAMS_RELOADED:
            params_reloaded(plug, caller);
            break;
        case NOTIFY_PARAM_VALUE:
            if (low_value == 0) {
                param_value(plug, static_cast<const EngineParamInfo*>(record), index, mode == 1,
                            fvalue, caller);
            }
            break;
        case NOTIFY_EDITOR_RESIZE:
            editor_resize(plug, low_value, index);
            break;
        case NOTIFY_GESTURE_BEGIN:
            gesture_begin(plug, index, caller);
            break;
        case NOTIFY_GESTURE_END:
            gesture_end(plug, index, caller);
            break;
        case NOTIFY_VOICE_COUNT:
            voice_count(plug, index);
            break;
        default:
            // 8196 and 8197 are accepted and have no effect here.
            break;
        }
    } catch (...) {
        // Out of memory for the queue: the event is lost, the engine goes on.
    }
    return 0;
}
