#pragma once

#include "engine/signature_check.h"
#include "platform/library.h"

#include <cstddef>
#include <cstdint>
#include <string>

// Where the engine library is, and whether its file really comes from the maker.

namespace velmora {

// The signature check's message buffer, in UTF-16 units (terminator included).
inline constexpr std::size_t kSignatureMessageCapacity = 2048;

// The message box that tells the user the engine is not registered.
inline constexpr char16_t kEngineMissingText[] =
    u"Can't find Quorval Engine install directory, please reinstall product";
inline constexpr char16_t kEngineMissingCaption[] = u"Quorval Engine";

// One read of an installer-written registry value below HKEY_LOCAL_MACHINE: where it was looked
// for, with which access mask (KEY_WOW64_64KEY in it names the 64-bit view), and what was found.
struct RegistryLookup {
    std::u16string key;
    std::u16string value_name;
    std::uint32_t access = 0;
    bool found = false;
    std::u16string text;
};

// [main-thread] Adds KEY_WOW64_64KEY to `access` for a 32-bit process on 64-bit Windows, so that
// both registry lookups read the 64-bit view. The probe runs once per process.
void adjustRegistryAccess(std::uint32_t& access);

// [main-thread] Reads the engine library's registry value, in the view the plug-in reads, without
// telling anyone.
RegistryLookup lookupEngineLibrary();

// [main-thread] The engine library's full path from the registry; empty (after telling the user
// with a message box) when it is not registered.
std::u16string findEngineLibrary();

// [main-thread] True when the held file may be loaded: its contents are read through `file`.
// `message` (kSignatureMessageCapacity units, zeroed by the caller) receives the explanation.
bool verifyEngineSignature(const platform::LibraryFile& file, char16_t* message);
// [main-thread] The same, filling `report` with what the check found.
bool verifyEngineSignature(const platform::LibraryFile& file, char16_t* message,
                           SignatureReport& report);
// [main-thread] The same for the file at `path`, opened for the check.
bool verifyEngineSignature(const std::u16string& path, char16_t* message);

} // namespace velmora
