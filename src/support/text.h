#pragma once

#include <string>

// The only conversions between the plug-in's UTF-8 texts and the UTF-16 texts of Windows.
// Neither raises: a failed conversion yields its fixed failure text ("VLMSConv_ERROR1" to
// "VLMSConv_ERROR4") in place of the result. Both read the input up to its first NUL.

namespace velmora {

// [thread-safe]
std::string utf16_to_utf8(const std::u16string& text);
// [thread-safe]
std::u16string utf8_to_utf16(const std::string& text);

} // namespace velmora
