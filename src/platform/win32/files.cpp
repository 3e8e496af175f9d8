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

} // namespace velmora::platform
