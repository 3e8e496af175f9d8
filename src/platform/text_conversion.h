#pragma once

#include <cstddef>

// The system's UTF-8 code page conversion: MultiByteToWideChar / WideCharToMultiByte with code
// page 65001 and no flags on Windows, a converter with the same results on POSIX. Malformed
// input never fails: each malformed UTF-8 sequence and each unpaired surrogate becomes U+FFFD.

namespace velmora::platform {

// Converts `length` bytes at `source` into at most `capacity` UTF-16 units at `buffer`. A NUL
// inside `length` is converted like any other character. Returns the number of units written;
// 0 when the result does not fit or the call fails otherwise.
std::size_t convert_utf8_to_utf16(const char* source, std::size_t length, char16_t* buffer,
                                  std::size_t capacity) noexcept;

// Converts `length` UTF-16 units at `source` into at most `capacity` bytes at `buffer`, with the
// same rules as above.
std::size_t convert_utf16_to_utf8(const char16_t* source, std::size_t length, char* buffer,
                                  std::size_t capacity) noexcept;

} // namespace velmora::platform
