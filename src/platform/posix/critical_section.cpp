/*
 * Wraps a recursive pthread mutex in a heap-allocated CriticalSection handle.
 * create_critical_section returns the initialized handle, or null if memory or mutex setup fails.
 * enter, try_enter and leave lock and unlock it. delete_critical_section destroys and frees it.
 * Each enter or successful try_enter needs a matching leave before the handle is deleted.
 */
#include "platform/critical_section.h"

#include <pthread.h>

#include <cstdlib>

namespace velmora::platform {

// A recursive mutex behaves like a critical section: the owner may enter again.
struct CriticalSection {
    pthread_mutex_t mutex;
};

CriticalSection* create_critical_section() noexcept {
    // The block comes from calloc, so delete_critical_section must release it with free, never
    // delete.
    auto* cs = static_cast<CriticalSection*>(std::calloc(1, sizeof(CriticalSection)));
    if (cs == nullptr) {
        return nullptr;
    }
    pthread_mutexattr_t attributes;
    pthread_mutexattr_init(&attributes);
    pthread_mutexattr_settype(&attributes, PTHREAD_MUTEX_RECURSIVE);
    const int result = pthread_mutex_init(&cs->mutex, &attributes);
    // The attributes are freed whether or not the init succeeded.
    pthread_mutexattr_destroy(&attributes);
    if (result != 0) {
        std::free(cs);
        return nullptr;
    }
    return cs;
}

void delete_critical_section(CriticalSection* cs) noexcept {
    if (cs != nullptr) {
        pthread_mutex_destroy(&cs->mutex);
        std::free(cs);
    }
}

void enter_critical_section(CriticalSection* cs) noexcept { pthread_mutex_lock(&cs->mutex); }

bool try_enter_critical_section(CriticalSection* cs) noexcept {
    // Succeeds again for the thread that already holds the lock, but fails at once for any other
    // thread rather than waiting.
    return pthread_mutex_trylock(&cs->mutex) == 0;
}

void leave_critical_section(CriticalSection* cs) noexcept { pthread_mutex_unlock(&cs->mutex); }

} // namespace velmora::platform
