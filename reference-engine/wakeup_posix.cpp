#include "wakeup.h"

#include <semaphore.h>

#include <cerrno>
#include <new>

namespace quorval {

namespace {

// A process-private POSIX semaphore: sem_post is a non-blocking call that is even safe in a
// signal handler.
class SemaphoreWakeup final : public Wakeup {
public:
    bool init() noexcept { return ready = sem_init(&semaphore, 0, 0) == 0; }
    ~SemaphoreWakeup() override {
        if (ready) {
            sem_destroy(&semaphore);
        }
    }

    void give() noexcept override { sem_post(&semaphore); }
    void wait() noexcept override {
        while (sem_wait(&semaphore) != 0 && errno == EINTR) {
        }
    }

private:
    sem_t semaphore{};
    bool ready = false;
};

} // namespace

std::unique_ptr<Wakeup> Wakeup::create() noexcept {
    auto wakeup = std::unique_ptr<SemaphoreWakeup>(new (std::nothrow) SemaphoreWakeup());
    if (wakeup == nullptr || !wakeup->init()) {
        return nullptr;
    }
    return wakeup;
}

} // namespace quorval
