#pragma once

#include "params.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

// Notifications leave the engine on a thread of its own, never on the audio thread: the audio
// thread puts what is due into a lock-free single-producer ring, the instance's notifier thread
// polls it every few milliseconds and calls the registered function. The registration is
// guarded by a lock that only the notifier thread and the main thread take, and the notifier
// holds it for the whole call, so once the function is removed it is never called again.

namespace quorval {

struct NotifyItem {
    std::int32_t type;
    std::int32_t index;
    float value;
};

// One producer (the audio thread), one consumer (the notifier thread); a full ring drops.
class NotifyRing {
public:
    bool push(const NotifyItem& item) noexcept;
    bool pop(NotifyItem& item) noexcept;

private:
    static constexpr std::uint32_t kCapacity = 1024; // a power of two
    std::array<NotifyItem, kCapacity> items{};
    std::atomic<std::uint32_t> head{0}; // next slot to write, owned by the producer
    std::atomic<std::uint32_t> tail{0}; // next slot to read, owned by the consumer
};

class Notifier {
public:
    explicit Notifier(const ParamStore& store) noexcept : params(store) {}
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // [main-thread] Starts the notifier thread; false when the system refuses a thread.
    bool start() noexcept;
    // [main-thread] Delivers what is still queued (to the function registered at that moment)
    // and ends the thread.
    void stop() noexcept;

    // [main-thread] Keeps the function and user pointer; false unless the record is version 1
    // with a function.
    bool setCallback(const EngineNotifyRegistration& registration) noexcept;
    // [main-thread] Forgets the function when it and the user pointer are the registered ones;
    // from the return on it is not called again.
    bool removeCallback(EngineNotifyFn function, void* user) noexcept;

    // [audio-thread] Queues one notification; never waits.
    void push(std::int32_t type, std::int32_t index, float value) noexcept;
    // [thread-safe] Asks for one NOTIFY_PARAMS_RELOADED.
    void requestReload() noexcept;

private:
    void run() noexcept;
    void deliverPending() noexcept;
    void send(std::int32_t type, std::int32_t index, float value) noexcept;

    const ParamStore& params;
    NotifyRing ring;
    std::atomic<bool> reload_pending{false};

    std::mutex callback_lock; // [main-thread] and the notifier thread
    EngineNotifyFn callback = nullptr;
    void* callback_user = nullptr;

    std::mutex wake_lock;
    std::condition_variable wake;
    bool stopping = false; // guarded by wake_lock
    std::thread thread;
};

} // namespace quorval
