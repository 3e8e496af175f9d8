#pragma once

#include <cstdint>
#include <string>

// Loading the engine library at run time: LoadLibraryExW / GetProcAddress / FreeLibrary on
// Windows, dlopen(RTLD_NOW | RTLD_LOCAL) / dlsym / dlclose on POSIX.

namespace velmora::platform {

using LibraryHandle = void*;

// Loads the library; null on failure, with the system's error code (last error, or errno on
// POSIX) in *error.
LibraryHandle load_library(const std::u16string& path, std::uint32_t* error) noexcept;
// The address of an export, or null.
void* find_symbol(LibraryHandle library, const char* name) noexcept;
void free_library(LibraryHandle library) noexcept;
// The loaded module's file name as 8-bit text, truncated to fit capacity - 1 bytes.
void module_file_name(LibraryHandle library, char* buffer, std::size_t capacity) noexcept;

} // namespace velmora::platform
