#include "platform/module.h"

#include "support/text.h"

#include <dlfcn.h>

namespace velmora::platform {

namespace {

// The Windows buffer holds 260 units with the terminator; a longer name counts as unobtainable.
constexpr std::size_t kPathCapacity = 260;

} // namespace

std::u16string own_module_path() noexcept {
    Dl_info info{};
    if (dladdr(reinterpret_cast<void*>(&own_module_path), &info) == 0 ||
        info.dli_fname == nullptr) {
        return {};
    }
    try {
        std::u16string path = utf8_to_utf16(info.dli_fname);
        return path.size() < kPathCapacity ? path : std::u16string();
    } catch (...) {
        return {};
    }
}

} // namespace velmora::platform
