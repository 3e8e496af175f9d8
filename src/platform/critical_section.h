#pragma once

// A re-entrant lock owned by one thread at a time: a Windows critical section, or its POSIX
// stand-in (a recursive mutex). Each successful enter or try-enter needs its own leave.

namespace velmora::platform {

struct CriticalSection;

// Allocates and initialises a section; null when no memory is left.
CriticalSection* create_critical_section() noexcept;
// Deletes and frees a section made by create_critical_section; null is ignored.
void delete_critical_section(CriticalSection* section) noexcept;

void enter_critical_section(CriticalSection* section) noexcept;
// True when the calling thread now owns the section; never waits.
bool try_enter_critical_section(CriticalSection* section) noexcept;
void leave_critical_section(CriticalSection* section) noexcept;

} // namespace velmora::platform
