/*
 * Wraps a Windows critical section in a zeroed heap object that the caller manages through these
 * functions. create returns null when allocation fails, and delete accepts null. enter, try-enter
 * and leave need a created, non-null section.
 */
#include "platform/critical_section.h"

#include <windows.h>

#include <cstdlib>

namespace velmora::platform {

struct CriticalSection {
    CRITICAL_SECTION section;
};

CriticalSection* create_critical_section() noexcept {
    auto* cs = static_cast<CriticalSection*>(std::calloc(1, sizeof(CriticalSection)));
    if (cs != nullptr) {
        InitializeCriticalSection(&cs->section);
    }
    return cs;
}

void delete_critical_section(CriticalSection* cs) noexcept {
    if (cs != nullptr) {
        DeleteCriticalSection(&cs->section);
        std::free(cs);
    }
}

void enter_critical_section(CriticalSection* cs) noexcept { EnterCriticalSection(&cs->section); }

// True only when the section was taken; the caller must then leave it.
bool try_enter_critical_section(CriticalSection* cs) noexcept {
    return TryEnterCriticalSection(&cs->section) != FALSE;
}

void leave_critical_section(CriticalSection* cs) noexcept { LeaveCriticalSection(&cs->section); }

} // namespace velmora::platform
