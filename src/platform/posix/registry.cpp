#include "platform/registry.h"

#include "platform/posix/registry_file.h"
#include "platform/text_conversion.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora::platform {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/velmora/registry.reg";

std::string registry_file_name() {
    const char* named = std::getenv("VELMORA_REGISTRY_FILE");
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
        if (file.bad()) {
            return false;
        }
        return find_registry_file_text(content, key, value, text);
    } catch (...) {
        return false;
    }
}

std::u16string machine_registry_location() {
    const std::string name = registry_file_name();
    std::u16string wide(name.size(), u'\0');
    wide.resize(convert_utf8_to_utf16(name.data(), name.size(), wide.data(), wide.size()));
    return u"registry file " + wide;
}

} // namespace velmora::platform
