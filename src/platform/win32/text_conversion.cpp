/*
 * Converts between UTF-8 and UTF-16 with the Windows code page functions, returning the units
 * written or 0 on any failure. Lengths are passed explicitly, so no terminator is written unless
 * the source holds one.
 */
#include "platform/text_conversion.h"

#include <windows.h>

#include <climits>

namespace velmora::platform {

namespace {

// The Windows calls take int counts; anything larger is a failure.
bool fits_int(std::size_t count) noexcept {
    // Example: a count of 2^31 exceeds INT_MAX, which is 2^31 minus 1, and is refused.
    return count <= static_cast<std::size_t>(INT_MAX);
}

} // namespace

std::size_t convert_utf8_to_utf16(const char* source, std::size_t length, char16_t* buffer,
                                  std::size_t capacity) noexcept {
    // A zero source count is an error to the Windows call, and a zero capacity would only ask it
    // for the needed size, so both return 0 here.
    if (length == 0 || capacity == 0 || !fits_int(length) || !fits_int(capacity)) {
        return 0;
    }
    const int written =
        MultiByteToWideChar(CP_UTF8, 0, source, static_cast<int>(length),
                            reinterpret_cast<wchar_t*>(buffer), static_cast<int>(capacity));
    // A buffer too small makes the call return 0, so no partial length is ever returned.
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

std::size_t convert_utf16_to_utf8(const char16_t* source, std::size_t length, char* buffer,
                                  std::size_t capacity) noexcept {
    if (length == 0 || capacity == 0 || !fits_int(length) || !fits_int(capacity)) {
        return 0;
    }
    const int written = WideCharToMultiByte(CP_UTF8, 0, reinterpret_cast<const wchar_t*>(source),
                                            static_cast<int>(length), buffer,
                                            static_cast<int>(capacity), nullptr, nullptr);
    return written > 0 ? static_cast<std::size_t>(written) : 0;
}

} // namespace velmora::platform
