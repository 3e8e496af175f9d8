#include "platform/library.h"

#include "support/text.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>

namespace velmora::platform {

namespace {

constexpr char kFdFolder[] = "/proc/self/fd/";

std::int64_t nanoseconds(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * 1000000000 + time.tv_nsec;
}

LibraryFile::Identity identity_of(const struct stat& status) {
    LibraryFile::Identity identity;
    identity.device = static_cast<std::uint64_t>(status.st_dev);
    identity.file = static_cast<std::uint64_t>(status.st_ino);
    identity.size = static_cast<std::uint64_t>(status.st_size);
    identity.modified = nanoseconds(status.st_mtim);
    identity.changed = nanoseconds(status.st_ctim);
    return identity;
}

std::string descriptor_path(std::intptr_t fd) { return kFdFolder + std::to_string(fd); }

struct FileClose {
    void operator()(std::FILE* file) const { std::fclose(file); }
};

// The device (major, minor) and inode of the file mapped at `address`, from the process's
// mappings. False when no file is mapped there.
bool mapped_file(std::uintptr_t address, unsigned& major_id, unsigned& minor_id,
                 std::uint64_t& inode) {
    const std::unique_ptr<std::FILE, FileClose> maps(std::fopen("/proc/self/maps", "re"));
    if (!maps) {
        return false;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, maps.get()) != nullptr) {
        std::uintptr_t start = 0, end = 0;
        unsigned long long offset = 0, node = 0;
        unsigned major_part = 0, minor_part = 0;
        char permissions[8] = {};
        if (std::sscanf(line, "%" SCNxPTR "-%" SCNxPTR " %7s %llx %x:%x %llu", &start, &end,
                        permissions, &offset, &major_part, &minor_part, &node) == 7 &&
            address >= start && address < end) {
            major_id = major_part;
            minor_id = minor_part;
            inode = node;
            return node != 0;
        }
        // A line longer than the buffer continues in the next read; skip its rest.
        while (std::strchr(line, '\n') == nullptr &&
               std::fgets(line, sizeof line, maps.get()) != nullptr) {
        }
    }
    return false;
}

} // namespace

LibraryFile::~LibraryFile() {
    if (handle_ >= 0) {
        ::close(static_cast<int>(handle_));
    }
}

bool LibraryFile::open(const std::u16string& path) noexcept {
    try {
        path_ = path;
        // Non-blocking, so that a FIFO at the path cannot hold the host up; no terminal becomes
        // the process's.
        const int fd = ::open(utf16_to_utf8(path).c_str(),
                              O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
        if (fd < 0) {
            return false;
        }
        struct stat status {};
        if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
            ::close(fd);
            return false;
        }
        timespec now{};
        clock_gettime(CLOCK_REALTIME, &now);
        handle_ = fd;
        identity_ = identity_of(status);
        opened_at_ = nanoseconds(now);
        return true;
    } catch (...) {
        return false;
    }
}

bool LibraryFile::is_open() const noexcept { return handle_ >= 0; }

std::int64_t LibraryFile::read_at(std::uint64_t offset, void* buffer,
                                  std::size_t size) const noexcept {
    if (handle_ < 0) {
        return -1;
    }
    for (;;) {
        const ssize_t count =
            pread(static_cast<int>(handle_), buffer, size, static_cast<off_t>(offset));
        if (count >= 0 || errno != EINTR) {
            return count;
        }
    }
}

bool LibraryFile::unchanged() const noexcept {
    if (handle_ < 0) {
        return false;
    }
    struct stat held {};
    struct stat named {};
    if (fstat(static_cast<int>(handle_), &held) != 0 || identity_of(held) != identity_) {
        return false;
    }
    try {
        if (stat(utf16_to_utf8(path_).c_str(), &named) != 0) {
            return false;
        }
    } catch (...) {
        return false;
    }
    return named.st_dev == held.st_dev && named.st_ino == held.st_ino;
}

bool LibraryFile::later_changes_show() const noexcept {
    // The kernel stamps a change with its coarse clock cut to the file system's granularity: a
    // status change time without a fraction of a second may come from a file system that keeps
    // whole seconds (or two, for FAT), one with a fraction from a fine one whose coarse clock
    // ticks every 10 ms at most.
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t tick = identity_.changed % kSecond == 0 ? 2 * kSecond : kSecond / 10;
    return handle_ >= 0 && opened_at_ - identity_.changed >= tick;
}

std::int64_t modified_unix_seconds(const LibraryFile::Identity& identity) noexcept {
    // Nanoseconds, floored so that a time before 1970 stays in its own second.
    constexpr std::int64_t kSecond = 1'000'000'000;
    const std::int64_t seconds = identity.modified / kSecond;
    return identity.modified % kSecond < 0 ? seconds - 1 : seconds;
}

bool is_absolute_path(const std::u16string& path) noexcept {
    return !path.empty() && path[0] == u'/';
}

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

LibraryHandle load_library(const LibraryFile& file, std::uint32_t* error) noexcept {
    if (!file.is_open()) {
        if (error != nullptr) {
            *error = EBADF;
        }
        return nullptr;
    }
    try {
        const std::string name = descriptor_path(file.native_handle());
        errno = 0;
        LibraryHandle library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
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

bool library_is_file(LibraryHandle library, const LibraryFile& file) noexcept {
    try {
        link_map* map = nullptr;
        if (library == nullptr || !file.is_open() ||
            dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_ld == nullptr) {
            return false;
        }
        // The dynamic section lies in a segment mapped from the library's file.
        unsigned major_id = 0, minor_id = 0;
        std::uint64_t inode = 0;
        if (!mapped_file(reinterpret_cast<std::uintptr_t>(map->l_ld), major_id, minor_id, inode)) {
            return false;
        }
        const auto device = static_cast<dev_t>(file.identity().device);
        return major_id == major(device) && minor_id == minor(device) &&
               inode == file.identity().file;
    } catch (...) {
        return false;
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
    if (dlinfo(library, RTLD_DI_LINKMAP, &map) != 0 || map == nullptr || map->l_name == nullptr) {
        return;
    }
    // A library loaded through a held descriptor is named after it; while the descriptor is
    // open, the file's own path is what it links to.
    if (std::strncmp(map->l_name, kFdFolder, sizeof kFdFolder - 1) == 0) {
        const ssize_t length = readlink(map->l_name, buffer, capacity - 1);
        if (length > 0) {
            buffer[length] = '\0';
            return;
        }
    }
    std::strncpy(buffer, map->l_name, capacity - 1);
    buffer[capacity - 1] = '\0';
}

} // namespace velmora::platform
