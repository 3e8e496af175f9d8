#pragma once

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

// Folders and files named by UTF-16 paths: the real Windows calls, or their POSIX stand-ins on
// paths converted to UTF-8.
//
// The calls on log files below (copy, size, the two opens, the listing, deletion and the lock)
// take only a plain file: they open the name itself, never what a link there leads to (Windows:
// FILE_FLAG_OPEN_REPARSE_POINT, then the attributes; POSIX: O_NOFOLLOW, then the file type), and
// refuse a folder, a reparse point or symbolic link, a device or a pipe as if it could not be
// opened.

namespace velmora::platform {

// The separator between the names of a path: "\" on Windows, "/" on POSIX.
extern const char16_t kPathSeparator;

// Capacity of the roaming application data folder buffer, terminator included (MAX_PATH).
inline constexpr std::size_t kMaxPath = 260;

// Writes the current user's roaming application data folder, NUL-terminated, into `buffer` of
// kMaxPath units (SHGetFolderPathW with CSIDL_APPDATA). False, with nothing usable in the
// buffer, when the system has no such folder. On POSIX: $XDG_DATA_HOME when it is set and
// absolute, else $HOME/.local/share, created with the folders above it when missing (Windows
// always has this folder); false when it cannot be made or is not a folder.
bool roaming_app_data_folder(char16_t* buffer) noexcept;

// True when a file or folder of that name exists (its attributes can be read).
bool path_exists(const std::u16string& path) noexcept;

// Creates one folder with default security; false when it could not be created.
bool create_folder(const std::u16string& path) noexcept;

// Copies a plain file, replacing the plain file `target` when it exists (on Windows keeping the
// source's last write time, as the system's copy does); false when the copy failed, and then no
// part of it stays under `target`.
bool copy_file(const std::u16string& source, const std::u16string& target) noexcept;

// The size of an existing plain file; false when it cannot be read or is no plain file.
bool file_size(const std::u16string& path, std::uint64_t& size) noexcept;

// Opens `path` for writing in text mode (CR LF line ends on Windows), creating or truncating
// it; other processes may read and write it meanwhile. The stream is unusable on failure.
void open_text_for_writing(std::ofstream& stream, const std::u16string& path);

// Opens `path` for reading bytes unchanged. The stream is unusable on failure.
void open_binary_for_reading(std::ifstream& stream, const std::u16string& path);

// One regular file of a folder listing.
struct FolderFile {
    std::u16string name; // without the folder
    std::uint64_t size = 0;
    // The last write time in the system's own units: only for comparing files of one listing.
    std::uint64_t modified = 0;
};

// The regular files directly in `folder` (no folders, links not followed); empty when the
// folder cannot be read. Files that vanish while the listing is made are left out.
std::vector<FolderFile> list_files(const std::u16string& folder) noexcept;

enum class DeleteResult { deleted, in_use, failed };

// Deletes a file unless a live process writes it: `in_use` when another holder has the file's
// FileLock, and on Windows also when a process has the file open without allowing its deletion
// (as the C runtime's streams open it). The lock is taken for the deletion itself, so a process
// that starts writing the file meanwhile finds it taken and writes elsewhere. A missing file is
// `failed`. On POSIX a file that is open elsewhere but not locked is deleted all the same (its
// writer keeps writing to the unnamed file), which is why every log writer holds the lock.
DeleteResult delete_unused_file(const std::u16string& path) noexcept;

// True when another holder has the FileLock of an existing file (never creates the file).
bool locked_elsewhere(const std::u16string& path) noexcept;

// An exclusive lock that marks a file as being written by a live process: flock on POSIX,
// LockFileEx on Windows (on one byte far beyond the end of any log, so that it never stands in
// the way of reading or writing the file). The system drops it when the process ends, however
// it ends. Held until `release` or destruction.
class FileLock {
public:
    enum class Result { locked, held_elsewhere, unavailable };

    FileLock() = default;
    ~FileLock() { release(); }

    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the file (creating it when missing) and locks it without waiting. `held_elsewhere`
    // when another holder has it locked; `unavailable` when the file cannot be opened or locked
    // at all.
    Result lock(const std::u16string& path) noexcept;
    void release() noexcept;

private:
    std::intptr_t handle_ = -1;
};

} // namespace velmora::platform
