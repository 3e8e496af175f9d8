#include "platform/os_version.h"

namespace velmora::platform {

// There is no Windows version to ask; the stand-in is a current system, so the check never takes
// the exceptions meant for systems older than version 6.
bool query_system_version(SystemVersion& version) noexcept {
    version.major = 10;
    version.minor = 0;
    version.platform_id = kPlatformWin32Nt;
    return true;
}

bool query_wow64_process() noexcept {
    return false;
}

} // namespace velmora::platform
