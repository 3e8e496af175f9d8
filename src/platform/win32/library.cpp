#include "platform/library.h"

#include <windows.h>

namespace velmora::platform {

LibraryHandle load_library(const std::u16string& path, std::uint32_t* error) noexcept {
    HMODULE library =
        LoadLibraryExW(reinterpret_cast<const wchar_t*>(path.c_str()), nullptr, 0);
    if (library == nullptr && error != nullptr) {
        *error = GetLastError();
    }
    return library;
}

void* find_symbol(LibraryHandle library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void free_library(LibraryHandle library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

void module_file_name(LibraryHandle library, char* buffer, std::size_t capacity) noexcept {
    if (capacity == 0) {
        return;
    }
    buffer[0] = '\0';
    GetModuleFileNameA(static_cast<HMODULE>(library), buffer, static_cast<DWORD>(capacity));
    buffer[capacity - 1] = '\0';
}

} // namespace velmora::platform
