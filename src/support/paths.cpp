#include "support/paths.h"

#include "platform/files.h"
#include "platform/system.h"

namespace velmora {

namespace {

// Creates one level of the product folder unless something of that name is already there. A
// failing creation (for instance another process won the race) is left for the caller to meet
// when it opens a file there.
void create_folder_when_missing(const std::u16string& path) noexcept {
    if (!platform::path_exists(path)) {
        platform::create_folder(path);
    }
}

} // namespace

std::u16string product_data_folder_path(const std::u16string& vendor,
                                        const std::u16string& product_name) noexcept {
    try {
        char16_t app_data[platform::kMaxPath] = {};
        if (!platform::roaming_app_data_folder(app_data)) {
            return {};
        }
        std::u16string folder = std::u16string(app_data) + platform::kPathSeparator + vendor +
                                platform::kPathSeparator + product_name;
        // The folder path lives in a MAX_PATH buffer on Windows; a longer one is no folder.
        return folder.size() < platform::kMaxPath ? folder : std::u16string();
    } catch (...) {
        return {};
    }
}

std::u16string product_data_folder(const std::u16string& vendor,
                                   const std::u16string& product_name) noexcept {
    try {
        const std::u16string product_folder = product_data_folder_path(vendor, product_name);
        if (product_folder.empty()) {
            return {};
        }
        const std::size_t vendor_end =
            product_folder.size() - product_name.size() - 1; // before the last separator
        create_folder_when_missing(product_folder.substr(0, vendor_end));
        create_folder_when_missing(product_folder);
        return product_folder;
    } catch (...) {
        return {};
    }
}

std::u16string host_base_name() noexcept {
    try {
        char16_t path[platform::kExecutablePathCapacity] = {};
        const std::size_t length =
            platform::executable_path(path, platform::kExecutablePathCapacity);
        return base_name(std::u16string_view(path, length));
    } catch (...) {
        return {};
    }
}

std::u16string base_name(std::u16string_view path) {
    const std::size_t separator = path.rfind(platform::kPathSeparator);
    std::u16string_view name =
        separator == std::u16string_view::npos ? path : path.substr(separator + 1);
    const std::size_t dot = name.rfind(u'.');
    if (dot != std::u16string_view::npos) {
        name = name.substr(0, dot);
    }
    return std::u16string(name);
}

} // namespace velmora
