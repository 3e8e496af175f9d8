#include "platform/text_conversion.h"

#include <cstdint>

// Stands in for the Windows UTF-8 code page calls with no flags, with the results measured for
// them: a lead byte and the continuation bytes read after it that cannot complete a character
// become one U+FFFD. The first continuation byte is read before its range is checked, so an
// overlong, surrogate or out-of-range sequence is replaced together with that byte.

namespace velmora::platform {

namespace {

// Appends one code point as UTF-16; false when it does not fit.
bool put_utf16(char32_t code_point, char16_t* buffer, std::size_t capacity,
               std::size_t& written) noexcept {
    if (code_point >= 0x10000) {
        if (capacity - written < 2) {
            return false;
        }
        code_point -= 0x10000;
        buffer[written++] = static_cast<char16_t>(0xD800 | (code_point >> 10));
        buffer[written++] = static_cast<char16_t>(0xDC00 | (code_point & 0x3FF));
        return true;
    }
    if (capacity - written < 1) {
        return false;
    }
    buffer[written++] = static_cast<char16_t>(code_point);
    return true;
}

// Appends one code point as UTF-8; false when it does not fit.
bool put_utf8(char32_t code_point, char* buffer, std::size_t capacity,
              std::size_t& written) noexcept {
    unsigned char bytes[4];
    std::size_t count = 0;
    if (code_point < 0x80) {
        bytes[count++] = static_cast<unsigned char>(code_point);
    } else if (code_point < 0x800) {
        bytes[count++] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
        bytes[count++] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
        bytes[count++] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
        bytes[count++] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[count++] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    } else {
        bytes[count++] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
        bytes[count++] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[count++] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[count++] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
    }
    if (capacity - written < count) {
        return false;
    }
    for (std::size_t i = 0; i < count; ++i) {
        buffer[written++] = static_cast<char>(bytes[i]);
    }
    return true;
}

bool is_continuation(unsigned char byte) noexcept {
    return (byte & 0xC0) == 0x80;
}

// The allowed range of the first continuation byte after `lead` (Unicode's well-formed table).
bool first_continuation_allowed(unsigned char lead, unsigned char byte) noexcept {
    switch (lead) {
    case 0xE0:
        return byte >= 0xA0;
    case 0xED:
        return byte < 0xA0;
    case 0xF0:
        return byte >= 0x90;
    case 0xF4:
        return byte < 0x90;
    default:
        return true;
    }
}

// Decodes the character starting at source[position] and moves position past the bytes it
// used. Malformed input gives U+FFFD.
char32_t decode_utf8(const unsigned char* source, std::size_t length,
                     std::size_t& position) noexcept {
    const unsigned char lead = source[position++];
    if (lead < 0x80) {
        return lead;
    }
    std::size_t needed = 0;
    char32_t code_point = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        needed = 1;
        code_point = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        needed = 2;
        code_point = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        needed = 3;
        code_point = lead & 0x07;
    } else {
        return 0xFFFD;
    }
    for (std::size_t i = 0; i < needed; ++i) {
        if (position >= length || !is_continuation(source[position])) {
            return 0xFFFD;
        }
        const unsigned char byte = source[position++];
        code_point = (code_point << 6) | (byte & 0x3F);
        if (i == 0 && !first_continuation_allowed(lead, byte)) {
            return 0xFFFD;
        }
    }
    return code_point;
}

} // namespace

std::size_t convert_utf8_to_utf16(const char* source, std::size_t length, char16_t* buffer,
                                  std::size_t capacity) noexcept {
    if (length == 0 || capacity == 0) {
        return 0;
    }
    const auto* bytes = reinterpret_cast<const unsigned char*>(source);
    std::size_t position = 0;
    std::size_t written = 0;
    while (position < length) {
        if (!put_utf16(decode_utf8(bytes, length, position), buffer, capacity, written)) {
            return 0;
        }
    }
    return written;
}

std::size_t convert_utf16_to_utf8(const char16_t* source, std::size_t length, char* buffer,
                                  std::size_t capacity) noexcept {
    if (length == 0 || capacity == 0) {
        return 0;
    }
    std::size_t written = 0;
    for (std::size_t position = 0; position < length;) {
        const char16_t unit = source[position++];
        char32_t code_point = unit;
        if (unit >= 0xD800 && unit <= 0xDFFF) {
            code_point = 0xFFFD;
            if (unit <= 0xDBFF && position < length && source[position] >= 0xDC00 &&
                source[position] <= 0xDFFF) {
                code_point = 0x10000 + ((char32_t(unit) - 0xD800) << 10) +
                             (char32_t(source[position]) - 0xDC00);
                ++position;
            }
        }
        if (!put_utf8(code_point, buffer, capacity, written)) {
            return 0;
        }
    }
    return written;
}

} // namespace velmora::platform
