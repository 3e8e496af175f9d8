#include "notifier.h"

namespace quorval {

Notifier::~Notifier() {
    stop();
}

bool Notifier::start() noexcept {
    wakeup = Wakeup::create();
    if (wakeup == nullptr) {
        return false;
    }
    try {
        thread = std::thread([this] { run(); });
        return true;
    } catch (...) {
        wakeup.reset();
        return false;
    }
}

void Notifier::stop() noexcept {
    if (!thread.joinable()) {
        return;
    }
    stopping.store(true);
    wakeup->give();
    thread.join();
}

bool Notifier::setCallback(const EngineNotifyRegistration& registration) noexcept {
    if (registration.version != 1 || registration.callback == nullptr) {
        return false;
    }
    const std::lock_guard hold(callback_lock);
    callback = registration.callback;
    callback_user = registration.user;
    return true;
}

bool Notifier::removeCallback(EngineNotifyFn function, void* user) noexcept {
    const std::lock_guard hold(callback_lock);
    if (callback == nullptr || function != callback || user != callback_user) {
        return false;
    }
    callback = nullptr;
    callback_user = nullptr;
    return true;
}

void Notifier::paramMoved(std::int32_t slot) noexcept {
    mark(slot, kBegin | kValue | kEnd);
}

void Notifier::voiceCount(std::uint32_t count) noexcept {
    voices.store(count);
    voices_due.store(true);
    wake();
}

void Notifier::editorNotification(std::int32_t type, std::int32_t slot) noexcept {
    switch (type) {
    case NOTIFY_GESTURE_BEGIN:
        mark(slot, kBegin);
        break;
    case NOTIFY_PARAM_VALUE:
        mark(slot, kValue);
        break;
    case NOTIFY_GESTURE_END:
        mark(slot, kEnd);
        break;
    default:
        break;
    }
}

void Notifier::requestReload() noexcept {
    reload_due.store(true);
    wake();
}

void Notifier::mark(std::int32_t slot, std::uint32_t what) noexcept {
    if (params.info(slot) == nullptr) {
        return;
    }
    due[static_cast<std::size_t>(slot)].fetch_or(what);
    wake();
}

// All sequentially consistent: a mark made after the notifier thread cleared `woken` gives a new
// wake-up, and a mark made before it is seen by the round that follows the clearing.
void Notifier::wake() noexcept {
    if (!woken.exchange(true) && wakeup != nullptr) {
        wakeup->give();
    }
}

void Notifier::run() noexcept {
    for (;;) {
        wakeup->wait();
        woken.store(false);
        // Read before delivering: once it is seen, everything marked before stop() is seen too.
        const bool last_round = stopping.load();
        deliverPending();
        if (last_round) {
            return;
        }
    }
}

// [notifier-thread] Slots in ascending order, each as gesture begin, its current value, gesture
// end (whichever of them are due), then the voice count, then the reload.
void Notifier::deliverPending() noexcept {
    for (std::size_t slot = 0; slot < due.size(); ++slot) {
        const std::uint32_t what = due[slot].exchange(0);
        if (what == 0) {
            continue;
        }
        const auto index = static_cast<std::int32_t>(slot);
        if ((what & kBegin) != 0) {
            send(NOTIFY_GESTURE_BEGIN, index, 0.0f);
        }
        if ((what & kValue) != 0) {
            send(NOTIFY_PARAM_VALUE, index, params.get(index));
        }
        if ((what & kEnd) != 0) {
            send(NOTIFY_GESTURE_END, index, 0.0f);
        }
    }
    if (voices_due.exchange(false)) {
        send(NOTIFY_VOICE_COUNT, static_cast<std::int32_t>(voices.load()), 0.0f);
    }
    if (reload_due.exchange(false)) {
        send(NOTIFY_PARAMS_RELOADED, 0, 0.0f);
    }
}

// [notifier-thread] Calls the registered function, if any, holding the registration lock.
void Notifier::send(std::int32_t type, std::int32_t index, float value) noexcept {
    const std::lock_guard hold(callback_lock);
    if (callback == nullptr) {
        return;
    }
    void* record = nullptr;
    if (type == NOTIFY_PARAM_VALUE) {
        record = const_cast<EngineParamInfo*>(params.info(index));
    }
    callback(type, record, nullptr, 0, index, 0, value, callback_user);
}

} // namespace quorval
