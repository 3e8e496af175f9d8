#include "platform/files.h"

#include <windows.h>

#include <shlobj.h>
#include <sys/stat.h>

namespace velmora::platform {

const char16_t kPathSeparator = u'\\';

namespace {

const wchar_t* wide(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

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
    return CopyFileW(wide(source), wide(target), FALSE) != FALSE;
}

bool file_size(const std::u16string& path, std::uint64_t& size) noexcept {
    struct _stat64 status {};
    if (_wstat64(wide(path), &status) != 0) {
        return false;
    }
    size = static_cast<std::uint64_t>(status.st_size);
    return true;
}

// The C runtime opens files for shared reading and writing, as the log needs.
void open_text_for_writing(std::ofstream& stream, const std::u16string& path) {
    stream.open(wide(path), std::ios::out | std::ios::trunc);
}

void open_binary_for_reading(std::ifstream& stream, const std::u16string& path) {
    stream.open(wide(path), std::ios::in | std::ios::binary);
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
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ | DELETE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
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
    const HANDLE file = CreateFileW(wide(path), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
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
