#pragma once

#include <string>

namespace velmora::platform {

// The full path of the library file that contains the plug-in's own code; empty when it cannot
// be had whole (260 UTF-16 units at most, terminator included).
std::u16string own_module_path() noexcept;

} // namespace velmora::platform
