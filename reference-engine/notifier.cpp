#include "notifier.h"

#include <chrono>

namespace quorval {

namespace {

constexpr auto kPollInterval = std::chrono::milliseconds(3);

} // namespace

bool NotifyRing::push(const NotifyItem& item) noexcept {
    const std::uint32_t write = head.load(std::memory_order_relaxed);
    if (write - tail.load(std::memory_order_acquire) >= kCapacity) {
        return false;
    }
    items[write & (kCapacity - 1)] = item;
    head.store(write + 1, std::memory_order_release);
    return true;
}

bool NotifyRing::pop(NotifyItem& item) noexcept {
    const std::uint32_t read = tail.load(std::memory_order_relaxed);
    if (read == head.load(std::memory_order_acquire)) {
        return false;
    }
    item = items[read & (kCapacity - 1)];
    tail.store(read + 1, std::memory_order_release);
    return true;
}

Notifier::~Notifier() {
    stop();
}

bool Notifier::start() noexcept {
    try {
        thread = std::thread([this] { run(); });
        return true;
    } catch (...) {
        return false;
    }
}

void Notifier::stop() noexcept {
    if (!thread.joinable()) {
        return;
    }
    {
        const std::lock_guard hold(wake_lock);
        stopping = true;
    }
    wake.notify_all();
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

void Notifier::push(std::int32_t type, std::int32_t index, float value) noexcept {
    ring.push({type, index, value});
}

void Notifier::requestReload() noexcept {
    reload_pending.store(true, std::memory_order_release);
}

void Notifier::run() noexcept {
    std::unique_lock hold(wake_lock);
    while (!stopping) {
        hold.unlock();
        deliverPending();
        hold.lock();
        wake.wait_for(hold, kPollInterval, [this] { return stopping; });
    }
    hold.unlock();
    deliverPending();
}

void Notifier::deliverPending() noexcept {
    NotifyItem item{};
    while (ring.pop(item)) {
        send(item.type, item.index, item.value);
    }
    if (reload_pending.exchange(false, std::memory_order_acq_rel)) {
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
