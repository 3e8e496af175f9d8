#include "support/text.h"

#include "platform/text_conversion.h"

#include <memory>

namespace velmora {

namespace {

// Texts of this many units or bytes and more are converted through a heap buffer.
constexpr std::size_t kStackLimit = 1024;

// The heap buffer's capacity for an input of `length`: length + 2 rounded up to a multiple of 16.
std::size_t heap_capacity(std::size_t length) {
    return (length + 2 + 15) / 16 * 16;
}

template <typename Unit> std::size_t terminated_length(const std::basic_string<Unit>& text) {
    return std::char_traits<Unit>::length(text.c_str());
}

} // namespace

std::string utf16_to_utf8(const std::u16string& text) {
    const std::size_t length = text.size();
    if (length == 0) {
        return {};
    }
    // The source includes the terminator, so the result in the buffer is NUL-terminated.
    const std::size_t source_length = terminated_length(text) + 1;
    if (length < kStackLimit) {
        char buffer[4096];
        if (platform::convert_utf16_to_utf8(text.c_str(), source_length, buffer, sizeof(buffer)) ==
            0) {
            return "VLMSConv_ERROR1";
        }
        return std::string(buffer);
    }
    const std::size_t capacity = 4 * heap_capacity(length);
    const auto buffer = std::make_unique<char[]>(capacity);
    if (platform::convert_utf16_to_utf8(text.c_str(), source_length, buffer.get(), capacity) == 0) {
        return "VLMSConv_ERROR2";
    }
    return std::string(buffer.get());
}

std::u16string utf8_to_utf16(const std::string& text) {
    const std::size_t length = text.size();
    if (length == 0) {
        return {};
    }
    const std::size_t source_length = terminated_length(text) + 1;
    if (length < kStackLimit) {
        char16_t buffer[kStackLimit];
        if (platform::convert_utf8_to_utf16(text.c_str(), source_length, buffer, kStackLimit) ==
            0) {
            return u"VLMSConv_ERROR3";
        }
        return std::u16string(buffer);
    }
    const std::size_t capacity = heap_capacity(length);
    const auto buffer = std::make_unique<char16_t[]>(capacity);
    if (platform::convert_utf8_to_utf16(text.c_str(), source_length, buffer.get(), capacity) == 0) {
        return u"VLMSConv_ERROR4";
    }
    return std::u16string(buffer.get());
}

} // namespace velmora
