#pragma once

#include <memory>

// A wake-up that one thread waits for and any thread gives without waiting: the notifier thread
// sleeps on it until there is something to deliver, and the audio thread wakes it with one
// system call that never blocks and never allocates. Wake-ups given while nobody waits are kept
// (at least one of them), so none is lost between a check and the wait. One file per system
// (wakeup_posix.cpp, wakeup_win32.cpp), chosen by the build.

namespace quorval {

class Wakeup {
public:
    virtual ~Wakeup() = default;

    // [main-thread] A new wake-up; null when the system refuses one.
    static std::unique_ptr<Wakeup> create() noexcept;

    // [thread-safe] Never waits.
    virtual void give() noexcept = 0;
    // Waits until a wake-up has been given since the last return from wait.
    virtual void wait() noexcept = 0;
};

} // namespace quorval
