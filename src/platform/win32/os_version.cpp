/*
 * Reads the OS version numbers and whether the process runs under WOW64, turning every failure
 * into false.
 */
#include "platform/os_version.h"

#include <windows.h>

namespace velmora::platform {

bool query_system_version(SystemVersion& version) noexcept {
    OSVERSIONINFOEXW info{};
    // GetVersionExW reads this size to tell which structure it was given, so the extended one
    // passes through the basic pointer type.
    info.dwOSVersionInfoSize = sizeof info;
#if defined(_MSC_VER)
#pragma warning(suppress : 4996)
#endif
    if (!GetVersionExW(reinterpret_cast<OSVERSIONINFOW*>(&info))) {
        return false;
    }
    version.major = info.dwMajorVersion;
    version.minor = info.dwMinorVersion;
    version.platform_id = info.dwPlatformId;
    return true;
}

bool query_wow64_process() noexcept {
    using IsWow64ProcessFunction = BOOL(WINAPI*)(HANDLE, PBOOL);
    const HMODULE kernel = GetModuleHandleW(L"kernel32");
    if (kernel == nullptr) {
        return false;
    }
    // Looked up at run time, so a kernel32 without IsWow64Process gives false.
    const auto is_wow64_process = reinterpret_cast<IsWow64ProcessFunction>(
        reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
    BOOL wow64 = FALSE;
    if (is_wow64_process == nullptr || !is_wow64_process(GetCurrentProcess(), &wow64)) {
        return false;
    }
    return wow64 != FALSE;
}

} // namespace velmora::platform
