#pragma once

#include <string>
#include <string_view>

// The POSIX registry stand-in's file: the Windows registry export format in UTF-8.
//
//   Windows Registry Editor Version 5.00
//
//   [HKEY_LOCAL_MACHINE\Software\Velmora Sonics, Inc\Quorval]
//   "path_x64"="C:\\Program Files\\Velmora\\Quorval Engine.dll"
//
// Text values are "name"="text" (or @="text" for the default value) with \\ and \" escapes.
// Other value types, "name"=- and [-key] sections are understood as an export writes them; a
// later entry overrides an earlier one. Key paths and value names match without regard to
// ASCII case. Reading stops at the first line that is not well-formed: what comes before it
// counts, what comes after it does not. A file without the version line holds nothing.

namespace velmora::platform {

// Looks up `value` of `key` (a path below HKEY_LOCAL_MACHINE) in the file's content. True with
// the text in `text` when the value is a text of at most 259 UTF-16 units.
bool find_registry_file_text(std::string_view content, const std::u16string& key,
                             const std::u16string& value, std::u16string& text);

// Where reading the content stops: 0 when it is read to its end, 1 when its first line is not
// the version line, else the number of the first line that is not well-formed.
std::size_t registry_file_stop_line(std::string_view content);

} // namespace velmora::platform
