#include "platform/files.h"

#include "platform/text_conversion.h"
#include "support/text.h"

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

bool copy_file(const std::u16string& source, const std::u16string& target) noexcept {
    try {
        std::error_code error;
        return std::filesystem::copy_file(utf16_to_utf8(source), utf16_to_utf8(target),
                                          std::filesystem::copy_options::overwrite_existing, error);
    } catch (...) {
        return false;
    }
}

bool file_size(const std::u16string& path, std::uint64_t& size) noexcept {
    try {
        struct stat status {};
        if (stat(utf16_to_utf8(path).c_str(), &status) != 0) {
            return false;
        }
        size = static_cast<std::uint64_t>(status.st_size);
        return true;
    } catch (...) {
        return false;
    }
}

void open_text_for_writing(std::ofstream& stream, const std::u16string& path) {
    stream.open(utf16_to_utf8(path), std::ios::out | std::ios::trunc);
}

void open_binary_for_reading(std::ifstream& stream, const std::u16string& path) {
    stream.open(utf16_to_utf8(path), std::ios::in | std::ios::binary);
}

FileLock::Result FileLock::lock(const std::u16string& path) noexcept {
    release();
    try {
        const int fd = ::open(utf16_to_utf8(path).c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0666);
        if (fd < 0) {
            return Result::unavailable;
        }
        if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const bool busy = errno == EWOULDBLOCK;
            ::close(fd);
            return busy ? Result::held_elsewhere : Result::unavailable;
        }
        handle_ = fd;
        return Result::locked;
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
