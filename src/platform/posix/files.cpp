#include "platform/files.h"

#include "platform/text_conversion.h"
#include "support/text.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

namespace velmora::platform {

const char16_t kPathSeparator = u'/';

namespace {

// Creates the folder and every missing folder above it, private to the user as the XDG base
// directory rules ask. True when the folder exists afterwards.
bool make_folders(const std::string& folder) {
    struct stat status {};
    if (stat(folder.c_str(), &status) == 0) {
        return S_ISDIR(status.st_mode);
    }
    const std::size_t parent_end = folder.find_last_of('/');
    if (parent_end != std::string::npos && parent_end > 0 &&
        !make_folders(folder.substr(0, parent_end))) {
        return false;
    }
    // Another process may create it meanwhile; the folder exists either way.
    return mkdir(folder.c_str(), 0700) == 0 || errno == EEXIST;
}

} // namespace

bool roaming_app_data_folder(char16_t* buffer) noexcept {
    try {
        std::string folder;
        const char* data_home = std::getenv("XDG_DATA_HOME");
        const char* home = std::getenv("HOME");
        if (data_home != nullptr && data_home[0] == '/') {
            folder = data_home;
        } else if (home != nullptr && home[0] != '\0') {
            folder = std::string(home) + "/.local/share";
        } else {
            return false;
        }
        while (folder.size() > 1 && folder.back() == '/') {
            folder.pop_back();
        }
        // Windows always has the user's roaming folder; its stand-in is made when missing (a new
        // account, a fresh XDG_DATA_HOME), so that the plug-in's folders can go below it.
        if (!make_folders(folder)) {
            return false;
        }
        return convert_utf8_to_utf16(folder.c_str(), folder.size() + 1, buffer, kMaxPath) != 0;
    } catch (...) {
        return false;
    }
}

bool path_exists(const std::u16string& path) noexcept {
    try {
        struct stat status {};
        return stat(utf16_to_utf8(path).c_str(), &status) == 0;
    } catch (...) {
        return false;
    }
}

bool create_folder(const std::u16string& path) noexcept {
    try {
        return mkdir(utf16_to_utf8(path).c_str(), 0777) == 0;
    } catch (...) {
        return false;
    }
}

namespace {

// Opens the file of that name itself, never what a symbolic link there leads to, and keeps the
// descriptor only for a regular file: -1 otherwise. Never waits (a named pipe does not block).
int open_plain_file(const std::string& path, int flags) {
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666);
    if (fd < 0) {
        return -1;
    }
    struct stat status {};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool write_all(int fd, const char* bytes, std::size_t size) {
    while (size > 0) {
        const ssize_t written = ::write(fd, bytes, size);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return false;
        }
        bytes += written;
        size -= static_cast<std::size_t>(written);
    }
    return true;
}

} // namespace

bool copy_file(const std::u16string& source, const std::u16string& target) noexcept {
    try {
        const int from = open_plain_file(utf16_to_utf8(source), O_RDONLY);
        if (from < 0) {
            return false;
        }
        const std::string target_name = utf16_to_utf8(target);
        const int to = open_plain_file(target_name, O_WRONLY | O_CREAT);
        if (to < 0) {
            ::close(from);
            return false;
        }
        bool copied = ftruncate(to, 0) == 0;
        char buffer[16 * 1024];
        while (copied) {
            const ssize_t read = ::read(from, buffer, sizeof buffer);
            if (read < 0 && errno == EINTR) {
                continue;
            }
            if (read <= 0) {
                copied = read == 0;
                break;
            }
            copied = write_all(to, buffer, static_cast<std::size_t>(read));
        }
        copied = ::close(to) == 0 && copied;
        ::close(from);
        if (!copied) {
            // No half copy stays behind under the name.
            unlink(target_name.c_str());
        }
        return copied;
    } catch (...) {
        return false;
    }
}

bool file_size(const std::u16string& path, std::uint64_t& size) noexcept {
    try {
        struct stat status {};
        if (lstat(utf16_to_utf8(path).c_str(), &status) != 0 || !S_ISREG(status.st_mode)) {
            return false;
        }
        size = static_cast<std::uint64_t>(status.st_size);
        return true;
    } catch (...) {
        return false;
    }
}

// The stream opens the file by name: only after the name was found to be a regular file.
void open_text_for_writing(std::ofstream& stream, const std::u16string& path) {
    const std::string name = utf16_to_utf8(path);
    const int checked = open_plain_file(name, O_WRONLY | O_CREAT);
    if (checked < 0) {
        return;
    }
    ::close(checked);
    stream.open(name, std::ios::out | std::ios::trunc);
}

void open_binary_for_reading(std::ifstream& stream, const std::u16string& path) {
    const std::string name = utf16_to_utf8(path);
    const int checked = open_plain_file(name, O_RDONLY);
    if (checked < 0) {
        return;
    }
    ::close(checked);
    stream.open(name, std::ios::in | std::ios::binary);
}

std::vector<FolderFile> list_files(const std::u16string& folder) noexcept {
    std::vector<FolderFile> files;
    try {
        const std::string folder_path = utf16_to_utf8(folder);
        DIR* listing = opendir(folder_path.c_str());
        if (listing == nullptr) {
            return files;
        }
        const int folder_fd = dirfd(listing);
        while (const dirent* entry = readdir(listing)) {
            struct stat status {};
            if (fstatat(folder_fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
                !S_ISREG(status.st_mode)) {
                continue;
            }
            const std::string name = entry->d_name;
            files.push_back({utf8_to_utf16(name), static_cast<std::uint64_t>(status.st_size),
                             static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000u +
                                 static_cast<std::uint64_t>(status.st_mtim.tv_nsec)});
        }
        closedir(listing);
    } catch (...) {
        files.clear();
    }
    return files;
}

namespace {

// Opens an existing regular file and tries its lock without waiting: the descriptor with the
// lock, -1 with `busy` set when another holder has it, -1 otherwise.
int open_and_lock(const std::string& path, bool& busy) {
    busy = false;
    const int fd = open_plain_file(path, O_RDONLY);
    if (fd < 0) {
        return -1;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        busy = errno == EWOULDBLOCK;
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

DeleteResult delete_unused_file(const std::u16string& path) noexcept {
    try {
        const std::string name = utf16_to_utf8(path);
        bool busy = false;
        const int fd = open_and_lock(name, busy);
        if (fd < 0) {
            return busy ? DeleteResult::in_use : DeleteResult::failed;
        }
        // Only the file that is locked goes: not one that replaced it under its name meanwhile.
        struct stat locked {};
        struct stat named {};
        const bool same = fstat(fd, &locked) == 0 && lstat(name.c_str(), &named) == 0 &&
                          locked.st_dev == named.st_dev && locked.st_ino == named.st_ino;
        const bool deleted = same && unlink(name.c_str()) == 0;
        ::close(fd);
        return deleted ? DeleteResult::deleted : DeleteResult::failed;
    } catch (...) {
        return DeleteResult::failed;
    }
}

bool locked_elsewhere(const std::u16string& path) noexcept {
    try {
        bool busy = false;
        const int fd = open_and_lock(utf16_to_utf8(path), busy);
        if (fd >= 0) {
            ::close(fd);
        }
        return busy;
    } catch (...) {
        return false;
    }
}

FileLock::Result FileLock::lock(const std::u16string& path) noexcept {
    release();
    try {
        const std::string name = utf16_to_utf8(path);
        // A file deleted between the open and the lock (the log folder's pruning deletes under
        // the lock) leaves a lock on a nameless file: then the named file is tried again.
        for (int attempt = 0; attempt < 3; ++attempt) {
            const int fd = open_plain_file(name, O_RDONLY | O_CREAT);
            if (fd < 0) {
                return Result::unavailable;
            }
            if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
                const bool busy = errno == EWOULDBLOCK;
                ::close(fd);
                return busy ? Result::held_elsewhere : Result::unavailable;
            }
            struct stat locked {};
            struct stat named {};
            if (fstat(fd, &locked) == 0 && stat(name.c_str(), &named) == 0 &&
                locked.st_dev == named.st_dev && locked.st_ino == named.st_ino) {
                handle_ = fd;
                return Result::locked;
            }
            ::close(fd);
        }
        return Result::unavailable;
    } catch (...) {
        return Result::unavailable;
    }
}

void FileLock::release() noexcept {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
        handle_ = -1;
    }
}

} // namespace velmora::platform
