#pragma once

#include <string>
#include <string_view>

// The per-user folder that holds the plug-in's files, and the host executable's name. Both
// report failure with an empty result and never raise.

namespace velmora {

// [thread-safe] The roaming application data folder followed by `vendor` and `product_name`,
// creating those two folders when missing. Empty when the system has no application data folder
// or when the composed path would not fit 260 units with its terminator; nothing is created then.
std::u16string product_data_folder(const std::u16string& vendor,
                                   const std::u16string& product_name) noexcept;

// [thread-safe] The same folder's path without creating the vendor and product folders: for
// those who only look. (On POSIX the data folder above them is made when missing, as Windows
// always has its roaming folder.)
std::u16string product_data_folder_path(const std::u16string& vendor,
                                        const std::u16string& product_name) noexcept;

// [thread-safe] The host executable's file name without folder and last extension; empty when
// the executable path cannot be read.
std::u16string host_base_name() noexcept;

// The file name of `path` after its last separator, cut before its last ".".
std::u16string base_name(std::u16string_view path);

} // namespace velmora
