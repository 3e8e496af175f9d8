#pragma once

#include "engine/signature_check.h"
#include "platform/library.h"

#include <cstddef>
#include <cstdint>
#include <memory>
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

// A check that decides whether a held engine file may be loaded (verifyEngineSignature, or a
// test's own).
using EngineSignatureCheck = bool (*)(const platform::LibraryFile& file, char16_t* message);

// The accepted check of an engine file that is loaded and held, shared by every instance that
// loaded the library from it (see engine_location.cpp for why it may be shared).
struct KeptEngineCheck;

// [any thread] True, with the kept digest text, when `check` accepted a file at the path and with
// the identity of `file` (device or volume, inode or file index, size, modification and change
// times) that is still loaded and held.
bool findKeptEngineCheck(const platform::LibraryFile& file, EngineSignatureCheck check,
                         std::string& digest);
// [any thread] Called once the library has been loaded from `file`, which `check` accepted (now
// or, through findKeptEngineCheck, earlier) and whose digest text is `digest`: the caller becomes
// a user of the kept check of that file, made with `file` (which then moves into it and stays
// open) when there is none yet. Null, keeping nothing, when the digest is empty or the file's
// later changes might not show in its identity.
KeptEngineCheck* keepEngineCheck(std::unique_ptr<platform::LibraryFile>& file,
                                 EngineSignatureCheck check, const std::string& digest);
// [any thread] Ends one use, after the library has been released; the last one closes the held
// file and the check is gone. Null does nothing.
void releaseEngineCheck(KeptEngineCheck* kept) noexcept;
// [any thread] How many checks are kept now.
std::size_t keptEngineCheckCount() noexcept;

} // namespace velmora
