#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

// Process and processor facts for the log and the paths: the executable's path, the thread id,
// the millisecond clock, the local time and the CPUID processor tag.

namespace velmora::platform {

// Capacity of the executable path buffer, terminator included: hosts live in deep folders too.
inline constexpr std::size_t kExecutablePathCapacity = 2048;

// Writes the host executable's full path, NUL-terminated, into `buffer` of `capacity` units and
// returns its length; 0 with an empty buffer when it cannot be had whole.
std::size_t executable_path(char16_t* buffer, std::size_t capacity) noexcept;

// [thread-safe] The process's id.
std::uint32_t current_process_id() noexcept;

// [thread-safe] The calling thread's id.
std::uint32_t current_thread_id() noexcept;

// [thread-safe] Milliseconds of a monotonic clock (timeGetTime on Windows); wraps around.
std::uint32_t millisecond_time() noexcept;

// [thread-safe] The local time of `time`; false when it cannot be had.
bool local_time(std::time_t time, std::tm& result) noexcept;

// The processor tag from CPUID leaf 1 (EBX bits 16 to 31); false without CPUID.
bool cpuid_processor_tag(std::uint16_t& tag) noexcept;

} // namespace velmora::platform
