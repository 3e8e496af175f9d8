#include "platform/files.h"

#include <windows.h>

#include <shlobj.h>

namespace velmora::platform {

const char16_t kPathSeparator = u'\\';

namespace {

const wchar_t* wide(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Opens the file of that name itself, never what a reparse point there (a symbolic link, a
// junction, a mount point) leads to, and keeps the handle only for a plain file on a disk:
// anything else is closed again and refused with ERROR_CANT_ACCESS_FILE.
HANDLE open_plain_file(const std::u16string& path, DWORD access, DWORD share,
                       DWORD disposition) noexcept {
    const HANDLE file = CreateFileW(wide(path), access, share, nullptr, disposition,
                                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return file;
    }
    BY_HANDLE_FILE_INFORMATION information{};
    if (GetFileType(file) != FILE_TYPE_DISK || !GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        CloseHandle(file);
        SetLastError(ERROR_CANT_ACCESS_FILE);
        return INVALID_HANDLE_VALUE;
    }
    return file;
}

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// While a handle that shares no deletion is open, the file cannot be renamed, deleted or
// replaced: a stream that then opens it by name opens the file that was checked.
constexpr DWORD kShareNoDelete = FILE_SHARE_READ | FILE_SHARE_WRITE;

} // namespace

bool roaming_app_data_folder(char16_t* buffer) noexcept {
    return SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, SHGFP_TYPE_CURRENT,
                            reinterpret_cast<wchar_t*>(buffer)) == S_OK;
}

bool path_exists(const std::u16string& path) noexcept {
    return GetFileAttributesW(wide(path)) != INVALID_FILE_ATTRIBUTES;
}

bool create_folder(const std::u16string& path) noexcept {
    return CreateDirectoryW(wide(path), nullptr) != FALSE;
}

bool copy_file(const std::u16string& source, const std::u16string& target) noexcept {
    const HANDLE from = open_plain_file(source, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (from == INVALID_HANDLE_VALUE) {
        return false;
    }
    const HANDLE to = open_plain_file(target, GENERIC_WRITE | DELETE, FILE_SHARE_READ, OPEN_ALWAYS);
    if (to == INVALID_HANDLE_VALUE) {
        CloseHandle(from);
        return false;
    }
    bool copied = SetEndOfFile(to) != FALSE;
    char buffer[16 * 1024];
    while (copied) {
        DWORD read = 0;
        if (!ReadFile(from, buffer, sizeof buffer, &read, nullptr)) {
            copied = false;
        } else if (read == 0) {
            break;
        } else {
            DWORD written = 0;
            copied = WriteFile(to, buffer, read, &written, nullptr) && written == read;
        }
    }
    // The copy keeps the original's last write time, as the system's own copy does.
    FILETIME last_write{};
    if (copied && GetFileTime(from, nullptr, nullptr, &last_write)) {
        SetFileTime(to, nullptr, nullptr, &last_write);
    }
    if (!copied) {
        // No half copy stays behind under the name.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(to, FileDispositionInfo, &disposition, sizeof(disposition));
    }
    CloseHandle(to);
    CloseHandle(from);
    return copied;
}

bool file_size(const std::u16string& path, std::uint64_t& size) noexcept {
    const HANDLE file = open_plain_file(path, FILE_READ_ATTRIBUTES, kShareAll, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    LARGE_INTEGER length{};
    const bool known = GetFileSizeEx(file, &length) != FALSE;
    CloseHandle(file);
    if (known) {
        size = static_cast<std::uint64_t>(length.QuadPart);
    }
    return known;
}

// The C runtime opens files for shared reading and writing, as the log needs; it opens them by
// name, through any reparse point, so the name is held as a checked plain file meanwhile.
void open_text_for_writing(std::ofstream& stream, const std::u16string& path) {
    const HANDLE checked = open_plain_file(path, GENERIC_READ, kShareNoDelete, OPEN_ALWAYS);
    if (checked == INVALID_HANDLE_VALUE) {
        return;
    }
    stream.open(wide(path), std::ios::out | std::ios::trunc);
    CloseHandle(checked);
}

void open_binary_for_reading(std::ifstream& stream, const std::u16string& path) {
    const HANDLE checked = open_plain_file(path, GENERIC_READ, kShareNoDelete, OPEN_EXISTING);
    if (checked == INVALID_HANDLE_VALUE) {
        return;
    }
    stream.open(wide(path), std::ios::in | std::ios::binary);
    CloseHandle(checked);
}

namespace {

// The locked byte: far beyond the end of any log, so the lock never blocks reading or writing.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

// Tries the FileLock's byte of an open file without waiting.
bool try_lock(HANDLE file, bool& busy) noexcept {
    OVERLAPPED position{};
    position.OffsetHigh = kLockOffsetHigh;
    if (LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &position)) {
        busy = false;
        return true;
    }
    busy = GetLastError() == ERROR_LOCK_VIOLATION;
    return false;
}

std::uint64_t join(DWORD high, DWORD low) noexcept {
    return (static_cast<std::uint64_t>(high) << 32) | low;
}

} // namespace

std::vector<FolderFile> list_files(const std::u16string& folder) noexcept {
    std::vector<FolderFile> files;
    try {
        const std::u16string pattern = folder + u"\\*";
        WIN32_FIND_DATAW found{};
        const HANDLE search = FindFirstFileExW(wide(pattern), FindExInfoBasic, &found,
                                               FindExSearchNameMatch, nullptr, 0);
        if (search == INVALID_HANDLE_VALUE) {
            return files;
        }
        do {
            if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT |
                                           FILE_ATTRIBUTE_DEVICE)) != 0) {
                continue;
            }
            files.push_back(
                {reinterpret_cast<const char16_t*>(found.cFileName),
                 join(found.nFileSizeHigh, found.nFileSizeLow),
                 join(found.ftLastWriteTime.dwHighDateTime, found.ftLastWriteTime.dwLowDateTime)});
        } while (FindNextFileW(search, &found));
        FindClose(search);
    } catch (...) {
        files.clear();
    }
    return files;
}

DeleteResult delete_unused_file(const std::u16string& path) noexcept {
    // Asking for the right to delete fails with a sharing violation while any process has the
    // file open without allowing deletion, as a log's writer has.
    const HANDLE file = open_plain_file(path, GENERIC_READ | DELETE, kShareAll, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        return GetLastError() == ERROR_SHARING_VIOLATION ? DeleteResult::in_use
                                                         : DeleteResult::failed;
    }
    bool busy = false;
    if (!try_lock(file, busy)) {
        CloseHandle(file);
        return busy ? DeleteResult::in_use : DeleteResult::failed;
    }
    // The file goes when this handle, the last one, is closed; the lock ends with it.
    FILE_DISPOSITION_INFO disposition{};
    disposition.DeleteFile = TRUE;
    const bool deleted = SetFileInformationByHandle(file, FileDispositionInfo, &disposition,
                                                    sizeof(disposition)) != FALSE;
    CloseHandle(file);
    return deleted ? DeleteResult::deleted : DeleteResult::failed;
}

bool locked_elsewhere(const std::u16string& path) noexcept {
    const HANDLE file = open_plain_file(path, GENERIC_READ, kShareAll, OPEN_EXISTING);
    if (file == INVALID_HANDLE_VALUE) {
        return false;
    }
    bool busy = false;
    // The lock taken here ends when the handle is closed.
    try_lock(file, busy);
    CloseHandle(file);
    return busy;
}

FileLock::Result FileLock::lock(const std::u16string& path) noexcept {
    release();
    const HANDLE file = open_plain_file(path, GENERIC_READ, kShareAll, OPEN_ALWAYS);
    if (file == INVALID_HANDLE_VALUE) {
        return Result::unavailable;
    }
    bool busy = false;
    if (!try_lock(file, busy)) {
        CloseHandle(file);
        return busy ? Result::held_elsewhere : Result::unavailable;
    }
    handle_ = reinterpret_cast<std::intptr_t>(file);
    return Result::locked;
}

void FileLock::release() noexcept {
    if (handle_ != -1) {
        // Closing the handle ends its lock.
        CloseHandle(reinterpret_cast<HANDLE>(handle_));
        handle_ = -1;
    }
}

} // namespace velmora::platform
