#include "platform/message_box.h"

#include "support/text.h"

#include <cstdio>

namespace velmora::platform {

void show_system_message_box(const std::u16string& text, const std::u16string& caption,
                             std::uint32_t) noexcept {
    try {
        const std::string line = utf16_to_utf8(caption) + ": " + utf16_to_utf8(text) + "\n";
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fflush(stderr);
    } catch (...) {
        // Without memory for the line there is nothing to show.
    }
}

} // namespace velmora::platform
