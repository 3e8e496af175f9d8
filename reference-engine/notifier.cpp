#include "notifier.h"

namespace quorval {

namespace {

// The notifier whose function the calling thread is inside, if any.
thread_local const Notifier* calling_notifier = nullptr;

} // namespace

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

// No call after the return: the notifier reads the registration and marks itself `calling` in
// one hold of the lock. A call that starts after the registration is cleared here finds none;
// one that read it before is under way and is waited for, without the lock held, so that it can
// finish whatever it does (call the engine, wait for the host). Only a call that removes its own
// function is not waited for: it is on this very thread and returns after this.
bool Notifier::removeCallback(EngineNotifyFn function, void* user) noexcept {
    std::unique_lock hold(callback_lock);
    if (callback == nullptr || function != callback || user != callback_user) {
        return false;
    }
    callback = nullptr;
    callback_user = nullptr;
    if (calling_notifier != this) {
        call_returned.wait(hold, [this] { return !calling; });
    }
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

// [notifier-thread] Calls the registered function, if any, without holding the registration
// lock (see removeCallback).
void Notifier::send(std::int32_t type, std::int32_t index, float value) noexcept {
    EngineNotifyFn function = nullptr;
    void* user = nullptr;
    {
        const std::lock_guard hold(callback_lock);
        if (callback == nullptr) {
            return;
        }
        function = callback;
        user = callback_user;
        calling = true;
    }
    void* record = nullptr;
    if (type == NOTIFY_PARAM_VALUE) {
        record = const_cast<EngineParamInfo*>(params.info(index));
    }
    calling_notifier = this;
    function(type, record, nullptr, 0, index, 0, value, user);
    calling_notifier = nullptr;
    {
        const std::lock_guard hold(callback_lock);
        calling = false;
    }
    call_returned.notify_all();
}

} // namespace quorval
