#include "platform/registry.h"

#include "platform/posix/registry_file.h"

#include <cstdlib>
#include <fstream>
#include <iterator>

namespace velmora::platform {

namespace {

constexpr const char* kDefaultRegistryFile = "/etc/velmora/registry.reg";

} // namespace

// The registry stands in as one file, read anew on every lookup; the access mask has no meaning
// here.
bool read_machine_registry_text(const std::u16string& key, const std::u16string& value,
                                std::uint32_t, std::u16string& text) noexcept {
    try {
        const char* named = std::getenv("VELMORA_REGISTRY_FILE");
        const std::string file_name =
            named != nullptr && named[0] != '\0' ? named : kDefaultRegistryFile;
        std::ifstream file(file_name, std::ios::binary);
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

} // namespace velmora::platform
