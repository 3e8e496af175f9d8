/*
 * Stands in for the Windows machine registry with one .reg text file, named by
 * VELMORA_REGISTRY_FILE or else a fixed default path. Each lookup reads the whole file again and
 * passes its content to find_registry_file_text. machine_registry_file checks the same file and
 * says in words why it cannot serve. machine_registry_location names the file for messages.
 */
#include "platform/registry.h"

#include "platform/posix/registry_file.h"
#include "platform/text_conversion.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

namespace velmora::platform {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/velmora/registry.reg";

std::string registry_file_name() {
    const char* named = std::getenv("VELMORA_REGISTRY_FILE");
    // An empty variable counts as unset and falls back to the default.
    return named != nullptr && named[0] != '\0' ? named : kDefaultRegistryFile;
}

} // namespace

// The registry stands in as one file, read anew on every lookup; the access mask has no meaning
// here.
bool read_machine_registry_text(const std::u16string& key, const std::u16string& value,
                                std::uint32_t, std::u16string& text) noexcept {
    try {
        std::ifstream file(registry_file_name(), std::ios::binary);
        if (!file) {
            return false;
        }
        const std::string content((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
        // Reading to the end sets only the end and fail flags, so bad() is what separates a real
        // read error from a normal end.
        if (file.bad()) {
            return false;
        }
        return find_registry_file_text(content, key, value, text);
    } catch (...) {
        return false;
    }
}

MachineRegistryFile machine_registry_file() {
    MachineRegistryFile file;
    const std::string name = registry_file_name();
    file.path.resize(name.size());
    // UTF-16 never needs more units than UTF-8 has bytes, so the byte count is room enough. The
    // string then shrinks to the converted length; for example, the two bytes of "é" become one
    // unit.
    file.path.resize(
        convert_utf8_to_utf16(name.data(), name.size(), file.path.data(), file.path.size()));
    std::error_code error_code;
    if (std::filesystem::is_directory(name, error_code)) {
        file.problem = "it is a folder";
        return file;
    }
    std::ifstream stream(name, std::ios::binary);
    if (!stream) {
        // errno is saved at once, before other calls can overwrite it.
        const int error = errno;
        file.problem = error == ENOENT ? "it does not exist"
                                       : std::string("it cannot be read: ") + std::strerror(error);
        return file;
    }
    const std::string content((std::istreambuf_iterator<char>(stream)),
                              std::istreambuf_iterator<char>());
    if (stream.bad()) {
        file.problem = "it cannot be read";
        return file;
    }
    const std::size_t stop = registry_file_stop_line(content);
    if (stop == 1) {
        file.problem = "its first line is not \"Windows Registry Editor Version 5.00\"";
    } else if (stop > 1) {
        file.problem =
            "line " + std::to_string(stop) + " is not well-formed: what follows it is not read";
    }
    return file;
}

std::u16string machine_registry_location() {
    const std::string name = registry_file_name();
    std::u16string wide(name.size(), u'\0');
    wide.resize(convert_utf8_to_utf16(name.data(), name.size(), wide.data(), wide.size()));
    return u"registry file " + wide;
}

} // namespace velmora::platform
