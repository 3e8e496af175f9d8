#include "wakeup.h"

#include <windows.h>

#include <new>

namespace quorval {

namespace {

// An auto-reset event: SetEvent never waits, and a wake-up given while nobody waits stays set
// until the next wait takes it.
class EventWakeup final : public Wakeup {
public:
    bool init() noexcept {
        event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        return event != nullptr;
    }
    ~EventWakeup() override {
        if (event != nullptr) {
            CloseHandle(event);
        }
    }

    void give() noexcept override { SetEvent(event); }
    void wait() noexcept override { WaitForSingleObject(event, INFINITE); }

private:
    HANDLE event = nullptr;
};

} // namespace

std::unique_ptr<Wakeup> Wakeup::create() noexcept {
    auto wakeup = std::unique_ptr<EventWakeup>(new (std::nothrow) EventWakeup());
    if (wakeup == nullptr || !wakeup->init()) {
        return nullptr;
    }
    return wakeup;
}

} // namespace quorval
