/*
 * Supplies process, clock and processor facts on POSIX from /proc, the C library and CPUID; each
 * function stands alone and keeps no state.
 */
#include "platform/system.h"

#include "platform/text_conversion.h"

#include <time.h>
#include <unistd.h>

#include <array>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace velmora::platform {

std::size_t executable_path(char16_t* buffer, std::size_t capacity) noexcept {
    if (capacity == 0) {
        return 0;
    }
    buffer[0] = u'\0';
    // Room for any path of `capacity` UTF-16 units in UTF-8; a longer link target is cut by
    // readlink and then counts as unreadable.
    std::array<char, 3 * kExecutablePathCapacity + 1> target;
    // readlink writes no terminator and fills the whole buffer when it cuts a target short, so a
    // length equal to the buffer size is refused as unreadable.
    const ssize_t length = readlink("/proc/self/exe", target.data(), target.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
        return 0;
    }
    target[static_cast<std::size_t>(length)] = '\0';
    // Converting length + 1 bytes carries the terminator over, so the count includes it; 0 means
    // the path did not fit `capacity` units.
    const std::size_t units = convert_utf8_to_utf16(
        target.data(), static_cast<std::size_t>(length) + 1, buffer, capacity);
    if (units == 0) {
        buffer[0] = u'\0';
        return 0;
    }
    // The terminator leaves the count: a 10-unit path gives 11 from the conversion and 10 here.
    return units - 1;
}

std::uint32_t current_process_id() noexcept {
    return static_cast<std::uint32_t>(getpid());
}

std::uint32_t current_thread_id() noexcept {
    return static_cast<std::uint32_t>(gettid());
}

std::uint32_t millisecond_time() noexcept {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    // Whole seconds times 1000 plus the whole milliseconds in the nanoseconds; the cast keeps only
    // the low 32 bits, so the value wraps after about 49.7 days.
    const auto milliseconds = static_cast<std::uint64_t>(now.tv_sec) * 1000u +
                              static_cast<std::uint64_t>(now.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(milliseconds);
}

bool local_time(std::time_t time, std::tm& result) noexcept {
    return localtime_r(&time, &result) != nullptr;
}

bool cpuid_processor_tag(std::uint16_t& tag) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int eax = 0, ebx = 0, ecx = 0, edx = 0;
    if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) {
        return false;
    }
    // The upper 16 bits of EBX from leaf 1.
    tag = static_cast<std::uint16_t>(ebx >> 16);
    return true;
#else
    (void)tag;
    return false;
#endif
}

} // namespace velmora::platform
