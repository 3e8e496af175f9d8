#pragma once

#include "params.h"
#include "wakeup.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>

// Notifications leave the engine on a thread of its own, never on the audio thread. What is due
// is kept per parameter slot, not as a queue: a move of a slot marks it, and the notifier thread
// tells the host gesture begin, the value the parameter holds at that moment, and gesture end.
// Moves of one slot that come faster than they leave merge into one, so a burst never loses the
// last value and begin and end always pair up. The voice count and the reload after a state load
// are kept the same way (the latest count, one reload). Whoever marks something wakes the
// notifier thread, which otherwise sleeps and costs nothing.
//
// The registration is guarded by a lock that only the notifier thread and the main thread take.
// The notifier reads the registration under the lock and calls the function after releasing it,
// so the function may call the engine, its registration operations included, and whatever the
// plug-in calls in the host from there waits for nothing of the engine's. Removal still
// guarantees that no call is made once it has returned; see removeCallback.

namespace quorval {

class Notifier {
public:
    explicit Notifier(const ParamStore& store) noexcept : params(store) {}
    ~Notifier();
    Notifier(const Notifier&) = delete;
    Notifier& operator=(const Notifier&) = delete;

    // [main-thread] Starts the notifier thread; false when the system refuses a thread.
    bool start() noexcept;
    // [main-thread] Delivers what is still due (to the function registered at that moment) and
    // ends the thread.
    void stop() noexcept;

    // [main-thread] Keeps the function and user pointer; false unless the record is version 1
    // with a function.
    bool setCallback(const EngineNotifyRegistration& registration) noexcept;
    // [main-thread] Forgets the function when it and the user pointer are the registered ones;
    // from the return on it is not called again (a call under way is waited for, unless it is
    // that very call removing its function).
    bool removeCallback(EngineNotifyFn function, void* user) noexcept;

    // [audio-thread] The parameter was moved as by the user: the host is told gesture begin,
    // value and gesture end. Never waits, never allocates.
    void paramMoved(std::int32_t slot) noexcept;
    // [audio-thread] The number of sounding voices changed; only the latest count is told.
    void voiceCount(std::uint32_t count) noexcept;
    // [main-thread] The editor's gesture begin, value or gesture end for a slot (the window's
    // thread). The value told is the one the parameter holds when it leaves.
    void editorNotification(std::int32_t type, std::int32_t slot) noexcept;
    // [thread-safe] Asks for one NOTIFY_PARAMS_RELOADED.
    void requestReload() noexcept;

private:
    // What is due for one slot, in the order it is told.
    enum Due : std::uint32_t { kBegin = 1, kValue = 2, kEnd = 4 };

    void mark(std::int32_t slot, std::uint32_t due) noexcept;
    void wake() noexcept;
    void run() noexcept;
    void deliverPending() noexcept;
    void send(std::int32_t type, std::int32_t index, float value) noexcept;

    const ParamStore& params;
    std::array<std::atomic<std::uint32_t>, ENGINE_SLOT_COUNT> due{};
    std::atomic<std::uint32_t> voices{0};
    std::atomic<bool> voices_due{false};
    std::atomic<bool> reload_due{false};

    // Set by whoever gives the wake-up, cleared by the notifier thread before it looks at what
    // is due: at most one wake-up per delivery round, however many marks.
    std::atomic<bool> woken{false};
    std::atomic<bool> stopping{false};
    std::unique_ptr<Wakeup> wakeup;
    std::thread thread;

    std::mutex callback_lock; // [main-thread] and the notifier thread
    std::condition_variable call_returned;
    EngineNotifyFn callback = nullptr;
    void* callback_user = nullptr;
    // Guarded by callback_lock: the notifier thread is inside a call of a registered function.
    bool calling = false;
};

} // namespace quorval
