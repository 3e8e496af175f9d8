#pragma once

#include "platform/library.h"

#include <string>

namespace velmora {

// The SHA-256 digest of a file as "0x" and 64 lower-case hexadecimal digits; empty when the file
// cannot be opened or read completely, or is empty. Reads the file in pieces.
std::string engine_file_digest_text(const std::u16string& path);
// The same, read through an already opened file.
std::string engine_file_digest_text(const platform::LibraryFile& file);

} // namespace velmora
