/*
 * Reads a text value under HKEY_LOCAL_MACHINE into a UTF-16 string and names that hive; the
 * registry file it reports is default-constructed.
 */
#include "platform/registry.h"

#include <windows.h>

#include <algorithm>

namespace velmora::platform {

bool read_machine_registry_text(const std::u16string& key, const std::u16string& value,
                                std::uint32_t access, std::u16string& text) noexcept {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, reinterpret_cast<const wchar_t*>(key.c_str()), 0, access,
                      &handle) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t buffer[260];
    // The size is in bytes both ways: the query overwrites it with the data's byte count, and data
    // larger than the buffer fails.
    DWORD size = sizeof buffer;
    const LSTATUS status =
        RegQueryValueExW(handle, reinterpret_cast<const wchar_t*>(value.c_str()), nullptr, nullptr,
                         reinterpret_cast<BYTE*>(buffer), &size);
    // Closed before the status is checked, so the key is released on every path after a successful
    // open.
    RegCloseKey(handle);
    if (status != ERROR_SUCCESS) {
        return false;
    }
    // Registry data need not end with a terminator: look only at the units that were returned.
    const DWORD units = std::min<DWORD>(size, sizeof buffer) / sizeof(wchar_t);
    // Example: a stored five-unit text with its terminator returns 12 bytes, so units is 6 and the
    // scan stops at length 5.
    DWORD length = 0;
    while (length < units && buffer[length] != L'\0') {
        ++length;
    }
    // assign may throw bad_alloc; inside this noexcept function it becomes false.
    try {
        text.assign(reinterpret_cast<const char16_t*>(buffer), length);
    } catch (...) {
        return false;
    }
    return true;
}

std::u16string machine_registry_location() {
    return u"HKEY_LOCAL_MACHINE";
}

MachineRegistryFile machine_registry_file() {
    return {};
}

} // namespace velmora::platform
