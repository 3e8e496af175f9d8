#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Loading the engine library at run time: LoadLibraryExW / GetProcAddress / FreeLibrary on
// Windows, dlopen(RTLD_NOW | RTLD_LOCAL) / dlsym / dlclose on POSIX.

namespace velmora::platform {

using LibraryHandle = void*;

// The engine library's file, opened once and held from its first check to its load, so that
// the file whose digest and signature are checked is the file that is loaded. On Windows other
// openers may only read it while it is held: it cannot be written, deleted or renamed. POSIX
// has no such lock; there the checks read through the one descriptor, the load goes through
// that descriptor too, and `unchanged` tells whether anything touched the file meanwhile.
class LibraryFile {
public:
    LibraryFile() = default;
    ~LibraryFile();

    LibraryFile(const LibraryFile&) = delete;
    LibraryFile& operator=(const LibraryFile&) = delete;

    // Opens an existing regular file for reading. False when it is missing, is no regular file
    // or cannot be opened; the path is kept either way.
    bool open(const std::u16string& path) noexcept;
    bool is_open() const noexcept;
    const std::u16string& path() const noexcept { return path_; }

    // Reads up to `size` bytes at `offset`: the count read, 0 at the end, -1 on a read error.
    std::int64_t read_at(std::uint64_t offset, void* buffer, std::size_t size) const noexcept;

    // True while the path still names the opened file and its size and modification and change
    // times are those it had when it was opened.
    bool unchanged() const noexcept;

    // True when, for as long as this file stays open, any change to it shows in its identity, so
    // that a check of its contents stays true while the identity stays the same. On Windows the
    // held file cannot change at all. On POSIX it can be written in place; there every change
    // sets the status change time to the clock's time, which no unprivileged process can set
    // back, and this is true only when that time was already a clock tick of the file system
    // behind the time of opening (two seconds for file systems that keep whole seconds, 100 ms
    // for finer ones), so that no later change can land in the same tick.
    bool later_changes_show() const noexcept;

    // The system's handle: a file descriptor on POSIX, a HANDLE on Windows.
    std::intptr_t native_handle() const noexcept { return handle_; }

    // What names the file on its system, and what a write to it changes.
    struct Identity {
        std::uint64_t device = 0; // device id, or the volume serial number on Windows
        std::uint64_t file = 0;   // inode, or the file index on Windows
        std::uint64_t size = 0;
        std::int64_t modified = 0;
        std::int64_t changed = 0; // POSIX status change time; unused on Windows
        bool operator==(const Identity&) const = default;
    };
    const Identity& identity() const noexcept { return identity_; }

private:
    std::u16string path_;
    std::intptr_t handle_ = -1;
    Identity identity_;
#if !defined(_WIN32)
    std::int64_t opened_at_ = 0; // the real-time clock at opening, in nanoseconds
#endif
};

// The identity's modification time in seconds since 1970-01-01 00:00 UTC.
std::int64_t modified_unix_seconds(const LibraryFile::Identity& identity) noexcept;

// True for a path that names its file without depending on a current folder or drive: "/..." on
// POSIX; "X:\...", "X:/..." or "\\..." on Windows.
bool is_absolute_path(const std::u16string& path) noexcept;

// Loads the library; null on failure, with the system's error code (last error, or errno on
// POSIX) in *error.
LibraryHandle load_library(const std::u16string& path, std::uint32_t* error) noexcept;
// Loads the held file as a library: on POSIX through /proc/self/fd/N, on Windows by its path
// (which the held file keeps in place; a name without extension gets no ".dll" added).
LibraryHandle load_library(const LibraryFile& file, std::uint32_t* error) noexcept;
// True when the loaded library was mapped from `file`: same device and inode (POSIX, from the
// process's mappings), same volume and file index (Windows, the module's file).
bool library_is_file(LibraryHandle library, const LibraryFile& file) noexcept;
// The address of an export, or null.
void* find_symbol(LibraryHandle library, const char* name) noexcept;
void free_library(LibraryHandle library) noexcept;
// The loaded module's file name as 8-bit text, truncated to fit capacity - 1 bytes.
void module_file_name(LibraryHandle library, char* buffer, std::size_t capacity) noexcept;

} // namespace velmora::platform
