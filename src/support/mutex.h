#pragma once

#include <mutex>
#include <string>

namespace velmora {

namespace platform {
struct CriticalSection;
}

// The plug-in's lock: one critical section with a label. Re-entrant for the owning thread.
// Hold it through a scoped guard (MutexGuard, or std::unique_lock with std::try_to_lock on the
// audio thread) so that it is released on every way out.
class Mutex {
public:
    // Throws std::bad_alloc when the section cannot be allocated.
    explicit Mutex(const char* label);
    virtual ~Mutex();

    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;

    // [thread-safe] Blocks until the calling thread owns the lock.
    void lock() noexcept;
    // [thread-safe] True when the calling thread now owns the lock; never waits.
    bool try_lock() noexcept;
    // [thread-safe]
    void unlock() noexcept;

private:
    std::string name;
    bool initialised = false;
    platform::CriticalSection* section = nullptr;
};

using MutexGuard = std::lock_guard<Mutex>;

} // namespace velmora
