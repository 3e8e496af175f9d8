#pragma once

#include <cstdint>
#include <string>

// Reading the installers' values below HKEY_LOCAL_MACHINE. On POSIX the registry is stood in for
// by one file in the registry export format (see registry.cpp there).

namespace velmora::platform {

inline constexpr std::uint32_t kKeyRead = 0x20019;       // KEY_READ
inline constexpr std::uint32_t kKeyWow64_64Key = 0x0100; // KEY_WOW64_64KEY
inline constexpr std::uint32_t kKeyWow64_32Key = 0x0200; // KEY_WOW64_32KEY

// Reads `value` of `key` (a path below HKEY_LOCAL_MACHINE) opened with `access` into a 520-byte
// buffer and takes its data as UTF-16 text up to the first zero unit. False when the key or
// value is missing or unreadable, or when the data does not fit the buffer.
bool read_machine_registry_text(const std::u16string& key, const std::u16string& value,
                                std::uint32_t access, std::u16string& text) noexcept;

// Where the machine's registry values are read from, for people: "HKEY_LOCAL_MACHINE" on
// Windows, "registry file <path>" for the POSIX stand-in.
std::u16string machine_registry_location();

// The file the POSIX stand-in reads the values from, and why none can be read from it at all
// ("it does not exist", "it cannot be read: <reason>", "its first line is not \"Windows Registry
// Editor Version 5.00\"") or, when reading stops early, where ("line 7 is not well-formed: what
// follows it is not read"). Both empty on Windows, and `problem` empty for a sound file.
struct MachineRegistryFile {
    std::u16string path;
    std::string problem;
};
MachineRegistryFile machine_registry_file();

} // namespace velmora::platform
