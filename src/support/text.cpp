#include "support/text.h"

namespace velmora {

std::string utf16_to_utf8(const std::u16string& text) {
    std::string result;
    for (char16_t unit : text) {
        if (unit == 0) {
            break;
        }
        result.push_back(unit < 0x80 ? static_cast<char>(unit) : '?');
    }
    return result;
}

std::u16string utf8_to_utf16(const std::string& text) {
    std::u16string result;
    for (char byte : text) {
        if (byte == 0) {
            break;
        }
        result.push_back(static_cast<unsigned char>(byte));
    }
    return result;
}

} // namespace velmora
