#include "platform/module.h"

#include <windows.h>

namespace velmora::platform {

std::u16string own_module_path() noexcept {
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCWSTR>(&own_module_path), &module)) {
        return {};
    }
    // A truncated name is reported only through the last error, so it must start out clear.
    wchar_t path[MAX_PATH] = {};
    SetLastError(ERROR_SUCCESS);
    const DWORD length = GetModuleFileNameW(module, path, MAX_PATH);
    if (length == 0 || GetLastError() != ERROR_SUCCESS) {
        return {};
    }
    return std::u16string(reinterpret_cast<const char16_t*>(path), length);
}

} // namespace velmora::platform
