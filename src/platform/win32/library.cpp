/*
 * Opens a library file on Windows and keeps it open, shared for reading only, so that later checks
 * and the load meet the same file. open records the file's identity: volume serial, file index,
 * size and last-write time. unchanged compares that identity with both the open handle and
 * whatever the path names now. load_library guards a name that has no extension, and
 * library_is_file compares the loaded module's file with the held one by volume and index.
 */
#include "platform/library.h"

#include <windows.h>

#include <vector>

namespace velmora::platform {

namespace {

const wchar_t* wide(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

HANDLE handle_of(std::intptr_t handle) noexcept { return reinterpret_cast<HANDLE>(handle); }

std::int64_t file_time(const FILETIME& time) noexcept {
    return static_cast<std::int64_t>(static_cast<std::uint64_t>(time.dwHighDateTime) << 32 |
                                     time.dwLowDateTime);
}

// changed is set to 0 because no such time is read here, so it never makes two identities read
// this way differ.
bool identity_of(HANDLE file, LibraryFile::Identity& identity) noexcept {
    BY_HANDLE_FILE_INFORMATION information{};
    if (!GetFileInformationByHandle(file, &information)) {
        return false;
    }
    identity.device = information.dwVolumeSerialNumber;
    identity.file = static_cast<std::uint64_t>(information.nFileIndexHigh) << 32 |
                    information.nFileIndexLow;
    identity.size = static_cast<std::uint64_t>(information.nFileSizeHigh) << 32 |
                    information.nFileSizeLow;
    identity.modified = file_time(information.ftLastWriteTime);
    identity.changed = 0;
    return true;
}

// The identity of the file a path names now. Opened for its attributes only, which no sharing
// mode forbids.
bool identity_at(const wchar_t* path, LibraryFile::Identity& identity) noexcept {
    // Backup semantics lets a folder be opened too, so a folder at the path still yields an
    // identity.
    const HANDLE file = CreateFileW(path, FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    const bool known = identity_of(file, identity);
    CloseHandle(file);
    return known;
}

} // namespace

LibraryFile::~LibraryFile() {
    if (handle_ != -1) {
        CloseHandle(handle_of(handle_));
    }
}

bool LibraryFile::open(const std::u16string& path) noexcept {
    try {
        // Copying the path can throw; the failure becomes false before any handle exists.
        path_ = path;
    } catch (...) {
        return false;
    }
    // Shared for reading only: until it is closed nobody can write, delete or rename the file,
    // so every later step that names it by its path (the signature queries, the load) meets
    // this same file.
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    Identity identity;
    BY_HANDLE_FILE_INFORMATION information{};
    // Refuses anything but a disk file that is not a folder, and any file whose identity cannot be
    // read; the handle is closed on each refusal.
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ||
        !identity_of(file, identity)) {
        CloseHandle(file);
        return false;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    identity_ = identity;
    return true;
}

bool LibraryFile::is_open() const noexcept { return handle_ != -1; }

std::int64_t LibraryFile::read_at(std::uint64_t offset, void* buffer,
                                  std::size_t size) const noexcept {
    if (handle_ == -1) {
        return -1;
    }
    OVERLAPPED position{};
    position.Offset = static_cast<DWORD>(offset);
    position.OffsetHigh = static_cast<DWORD>(offset >> 32);
    // ReadFile takes a DWORD count, so one call reads at most 0x40000000 bytes and a larger
    // request returns fewer.
    const DWORD wanted = size > 0x40000000 ? 0x40000000 : static_cast<DWORD>(size);
    DWORD count = 0;
    if (!ReadFile(handle_of(handle_), buffer, wanted, &count, &position)) {
        // A read that starts at or beyond the end fails with ERROR_HANDLE_EOF and returns 0 bytes;
        // any other failure returns -1.
        return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    }
    return count;
}

bool LibraryFile::unchanged() const noexcept {
    Identity held;
    Identity named;
    // The held handle and the path must both still show the identity recorded by open. A new
    // last-write time alone makes either differ.
    return handle_ != -1 && identity_of(handle_of(handle_), held) && held == identity_ &&
           identity_at(wide(path_), named) && named == identity_;
}

// Held shared for reading only, the file cannot be written, truncated, renamed or deleted while
// it is open; its last-write time may still be set (FILE_WRITE_ATTRIBUTES is no sharing right),
// which only makes it look like another file.
bool LibraryFile::later_changes_show() const noexcept {
    return handle_ != -1;
}

std::int64_t modified_unix_seconds(const LibraryFile::Identity& identity) noexcept {
    // FILETIME counts 100-nanosecond intervals since 1601-01-01 UTC.
    constexpr std::int64_t kUnixEpoch = 116'444'736'000'000'000;
    constexpr std::int64_t kSecond = 10'000'000;
    // Example: a modified value of 116444736000000000 + 25000000 gives 2; the division truncates
    // toward zero.
    return (identity.modified - kUnixEpoch) / kSecond;
}

bool is_absolute_path(const std::u16string& path) noexcept {
    const auto separator = [](char16_t unit) { return unit == u'\\' || unit == u'/'; };
    if (path.size() >= 2 && separator(path[0]) && separator(path[1])) {
        return true; // \\server\share\... and \\?\...
    }
    const bool letter = path.size() >= 3 && ((path[0] >= u'A' && path[0] <= u'Z') ||
                                             (path[0] >= u'a' && path[0] <= u'z'));
    // A drive letter counts only with a separator after the colon: C:\x is absolute, and C:x is
    // relative to that drive's current folder.
    return letter && path[1] == u':' && separator(path[2]);
}

LibraryHandle load_library(const std::u16string& path, std::uint32_t* error) noexcept {
    HMODULE library = LoadLibraryExW(wide(path), nullptr, 0);
    if (library == nullptr && error != nullptr) {
        *error = GetLastError();
    }
    return library;
}

LibraryHandle load_library(const LibraryFile& file, std::uint32_t* error) noexcept {
    try {
        // LoadLibraryExW adds ".dll" to a file name without extension, which would load another
        // file than the one checked; a trailing "." stops it.
        std::u16string path = file.path();
        const std::size_t name = path.find_last_of(u"\\/");
        const std::size_t dot = path.find_last_of(u'.');
        // A dot counts only inside the last path element. C:\v1.2\engine becomes C:\v1.2\engine.
        // because its dot lies before the last separator, while C:\lib\engine.dll stays as it is.
        if (dot == std::u16string::npos || (name != std::u16string::npos && dot < name)) {
            path += u'.';
        }
        return load_library(path, error);
    } catch (...) {
        // Only the string copy can throw here, and it is reported as ERROR_NOT_ENOUGH_MEMORY.
        if (error != nullptr) {
            *error = ERROR_NOT_ENOUGH_MEMORY;
        }
        return nullptr;
    }
}

bool library_is_file(LibraryHandle library, const LibraryFile& file) noexcept {
    try {
        // 32768 units hold the longest path the system allows.
        std::vector<wchar_t> name(32768);
        const DWORD length = GetModuleFileNameW(static_cast<HMODULE>(library), name.data(),
                                                static_cast<DWORD>(name.size()));
        // A length equal to the buffer size means the name was cut off.
        if (length == 0 || length >= name.size()) {
            return false;
        }
        LibraryFile::Identity loaded;
        // Only the volume and file index are compared, not the size or the times.
        return identity_at(name.data(), loaded) && loaded.device == file.identity().device &&
               loaded.file == file.identity().file;
    } catch (...) {
        return false;
    }
}

void* find_symbol(LibraryHandle library, const char* name) noexcept {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(library), name));
}

void free_library(LibraryHandle library) noexcept { FreeLibrary(static_cast<HMODULE>(library)); }

void module_file_name(LibraryHandle library, char* buffer, std::size_t capacity) noexcept {
    if (capacity == 0) {
        return;
    }
    // Starts empty, so a call that writes nothing leaves an empty string.
    buffer[0] = '\0';
    GetModuleFileNameA(static_cast<HMODULE>(library), buffer, static_cast<DWORD>(capacity));
    // Forces a terminator, since a cut name can fill the whole buffer.
    buffer[capacity - 1] = '\0';
}

} // namespace velmora::platform
