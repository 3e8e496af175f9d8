#include "plugin/callbacks.h"
#include "plugin/plugin.h"

// What the engine announces on its own threads: parameter edits and gestures from its editor,
// a full parameter reload, an editor resize, a new voice count. Parameter events go into the
// instance's notify_queue for the host's output events (drained by process or the params flush);
// everything else becomes a call on the host's interfaces. The engine delivers one notification
// at a time per instance, so gesture_param needs no lock; notify_queue is only touched under
// lock, and the flush request is made while it is held (the lock is re-entrant, so a host that
// flushes from inside request_flush on the same thread does not deadlock).

namespace {

constexpr std::int32_t kNoGesture = -1;
constexpr std::uint32_t kRescanAll = CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL;

// [engine-thread] Appends one parameter event and asks the host to flush.
void queue_event(my_plug_t& plug, std::uint32_t kind, std::int32_t slot, float value) {
    const velmora::MutexGuard hold(plug.lock);
    plug.notify_queue.push_back({kind, static_cast<std::uint32_t>(slot), value});
    if (plug.host_params != nullptr && plug.host_params->request_flush != nullptr) {
        plug.host_params->request_flush(plug.host);
    }
}

void queue_gesture_begin(my_plug_t& plug, std::int32_t slot) {
    queue_event(plug, CLAP_EVENT_PARAM_GESTURE_BEGIN, slot, 0.0f);
}

void queue_gesture_end(my_plug_t& plug, std::int32_t slot) {
    queue_event(plug, CLAP_EVENT_PARAM_GESTURE_END, slot, 0.0f);
}

void params_reloaded(my_plug_t& plug) {
    if (plug.host_state != nullptr && plug.host_state->mark_dirty != nullptr) {
        plug.host_state->mark_dirty(plug.host);
    }
    if (plug.gesture_param != kNoGesture) {
        queue_gesture_end(plug, plug.gesture_param);
        plug.gesture_param = kNoGesture;
    }
    if (plug.host_params == nullptr) {
        return;
    }
    if (plug.active) {
        // An active instance is rescanned once the host has deactivated it.
        if (plug.host->request_restart != nullptr) {
            plug.host->request_restart(plug.host);
        }
        plug.rescan_pending = true;
    } else if (plug.host_params->rescan != nullptr) {
        plug.host_params->rescan(plug.host, kRescanAll);
    }
}

// A value the engine changed: gesture begin, value and gesture end for the host, unless the
// change is quiet. A two-state slot is reported as 0.0 at its reference value and 1.0 elsewhere.
void param_value(my_plug_t& plug, const EngineParamInfo* info, std::int32_t slot, bool quiet,
                 float value) {
    if (info != nullptr && info->value_kind == ENGINE_VALUE_KIND_TWO_STATE) {
        value = value == info->display_offset ? 0.0f : 1.0f;
    }
    if (plug.gesture_param != slot || slot == kNoGesture) {
        if (plug.gesture_param != kNoGesture) {
            if (!quiet) {
                queue_gesture_end(plug, plug.gesture_param);
            }
            plug.gesture_param = kNoGesture;
        }
        if (!quiet) {
            queue_gesture_begin(plug, slot);
        }
        plug.gesture_param = slot;
    }
    if (!quiet) {
        queue_event(plug, CLAP_EVENT_PARAM_VALUE, slot, value);
    }
    if (plug.gesture_param != kNoGesture) {
        if (!quiet) {
            queue_gesture_end(plug, slot);
        }
        plug.gesture_param = kNoGesture;
    }
}

void gesture_begin(my_plug_t& plug, std::int32_t slot) {
    if (plug.gesture_param == slot && slot != kNoGesture) {
        return;
    }
    if (plug.gesture_param != kNoGesture) {
        queue_gesture_end(plug, plug.gesture_param);
    }
    queue_gesture_begin(plug, slot);
    plug.gesture_param = slot;
}

void gesture_end(my_plug_t& plug, std::int32_t slot) {
    if (plug.gesture_param == slot) {
        queue_gesture_end(plug, slot);
        plug.gesture_param = kNoGesture;
    }
}

void editor_resize(my_plug_t& plug, std::int32_t width, std::int32_t height) {
    if (plug.host_gui != nullptr && plug.host_gui->request_resize != nullptr) {
        plug.host_gui->request_resize(plug.host, static_cast<std::uint32_t>(width),
                                      static_cast<std::uint32_t>(height));
    }
}

void voice_count(my_plug_t& plug, std::int32_t count) {
    plug.voice_count = static_cast<std::uint32_t>(count);
    if (plug.host_voice_info != nullptr && plug.host_voice_info->changed != nullptr) {
        plug.host_voice_info->changed(plug.host);
    }
}

} // namespace

std::int32_t QUORVAL_CALL engine_notify(std::int32_t type, void* record, void*,
                                        std::int64_t value, std::int32_t index, std::int32_t mode,
                                        float fvalue, void* user) {
    if (user == nullptr || type < NOTIFY_PARAMS_RELOADED || type > NOTIFY_VOICE_COUNT) {
        return 2;
    }
    my_plug_t& plug = *static_cast<my_plug_t*>(user);
    // Only the low 32 bits of the value carry meaning.
    const auto low_value = static_cast<std::int32_t>(static_cast<std::uint64_t>(value));
    try {
        switch (type) {
        case NOTIFY_PARAMS_RELOADED:
            params_reloaded(plug);
            break;
        case NOTIFY_PARAM_VALUE:
            if (low_value == 0) {
                param_value(plug, static_cast<const EngineParamInfo*>(record), index, mode == 1,
                            fvalue);
            }
            break;
        case NOTIFY_EDITOR_RESIZE:
            editor_resize(plug, low_value, index);
            break;
        case NOTIFY_GESTURE_BEGIN:
            gesture_begin(plug, index);
            break;
        case NOTIFY_GESTURE_END:
            gesture_end(plug, index);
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
