/*
 * Wraps one platform critical section per Mutex: the constructor creates it or throws
 * std::bad_alloc, so lock, try_lock and unlock always reach a live section, and the destructor
 * deletes it once.
 */
#include "support/mutex.h"

#include "platform/critical_section.h"

#include <new>

namespace velmora {

Mutex::Mutex(const char* label) : name(label) {
    section = platform::create_critical_section();
    if (section == nullptr) {
        throw std::bad_alloc();
    }
    initialised = true;
}

Mutex::~Mutex() {
    if (initialised) {
        platform::delete_critical_section(section);
    }
}

void Mutex::lock() noexcept { platform::enter_critical_section(section); }

bool Mutex::try_lock() noexcept { return platform::try_enter_critical_section(section); }

void Mutex::unlock() noexcept { platform::leave_critical_section(section); }

} // namespace velmora
