/*
 * Thin Win32 wrappers for the executable's path, process and thread ids, a millisecond clock,
 * local time conversion and a CPUID-derived processor tag.
 */
#include "platform/system.h"

#include <windows.h>

#include <mmsystem.h>

#if defined(_M_X64) || defined(__x86_64__)
#include <intrin.h>
#endif

namespace velmora::platform {

// Returns the path length in units without terminator, or 0 with an emptied buffer.
std::size_t executable_path(char16_t* buffer, std::size_t capacity) noexcept {
    if (capacity == 0) {
        return 0;
    }
    buffer[0] = u'\0';
    // Example: with capacity 10 and a 12-unit path the call returns 10, which the next test
    // rejects.
    const DWORD length = GetModuleFileNameW(nullptr, reinterpret_cast<wchar_t*>(buffer),
                                            static_cast<DWORD>(capacity));
    // A path that does not fit comes back cut to the capacity; it is no path at all.
    if (length == 0 || length >= capacity) {
        buffer[0] = u'\0';
        return 0;
    }
    return length;
}

std::uint32_t current_process_id() noexcept {
    return GetCurrentProcessId();
}

std::uint32_t current_thread_id() noexcept {
    return GetCurrentThreadId();
}

std::uint32_t millisecond_time() noexcept {
    // Milliseconds since Windows started; the 32-bit count wraps after about 49.7 days.
    return timeGetTime();
}

bool local_time(std::time_t time, std::tm& result) noexcept {
    // The Microsoft localtime_s takes the result first and returns 0 on success.
    return localtime_s(&result, &time) == 0;
}

bool cpuid_processor_tag(std::uint16_t& tag) noexcept {
#if defined(_M_X64) || defined(__x86_64__)
    int registers[4] = {};
    __cpuid(registers, 1);
    // Keeps the upper 16 bits of EBX from CPUID leaf 1.
    tag = static_cast<std::uint16_t>(static_cast<std::uint32_t>(registers[1]) >> 16);
    return true;
#else
    (void)tag;
    return false;
#endif
}

} // namespace velmora::platform
