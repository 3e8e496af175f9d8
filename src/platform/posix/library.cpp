#include "platform/library.h"

#include "support/text.h"

#include <dlfcn.h>

#include <cerrno>
#include <cstring>
#include <link.h>

namespace velmora::platform {

LibraryHandle load_library(const std::u16string& path, std::uint32_t* error) noexcept {
    try {
        const std::string narrow = utf16_to_utf8(path);
        errno = 0;
        LibraryHandle library = dlopen(narrow.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (library == nullptr && error != nullptr) {
            *error = static_cast<std::uint32_t>(errno);
        }
        return library;
    } catch (...) {
        if (error != nullptr) {
            *error = ENOMEM;
        }
        return nullptr;
    }
}

void* find_symbol(LibraryHandle library, const char* name) noexcept {
    return dlsym(library, name);
}

void free_library(LibraryHandle library) noexcept { dlclose(library); }

void module_file_name(LibraryHandle library, char* buffer, std::size_t capacity) noexcept {
    if (capacity == 0) {
        return;
    }
    buffer[0] = '\0';
    link_map* map = nullptr;
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) == 0 && map != nullptr && map->l_name != nullptr) {
        std::strncpy(buffer, map->l_name, capacity - 1);
        buffer[capacity - 1] = '\0';
    }
}

} // namespace velmora::platform
