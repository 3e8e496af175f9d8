#pragma once

#include <cstdint>

// The system's version and the WOW64 query. The POSIX stand-in reports a current NT system and
// never WOW64, so that no decision meant for old Windows versions is taken there.

namespace velmora::platform {

inline constexpr std::uint32_t kPlatformWin32Nt = 2; // VER_PLATFORM_WIN32_NT

struct SystemVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t platform_id = 0;
};

// [thread-safe] GetVersionExW with the extended version structure. False when the query fails.
bool query_system_version(SystemVersion& version) noexcept;

// [thread-safe] IsWow64Process for the current process, looked up by name in kernel32 because
// older systems lack it. False when it is absent, when it fails, or when the process is not
// under WOW64.
bool query_wow64_process() noexcept;

} // namespace velmora::platform
