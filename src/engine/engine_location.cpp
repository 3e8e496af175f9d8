#include "engine/engine_location.h"

#include "engine/signature_check.h"
#include "platform/message_box.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "support/build_variant.h"

#include <utility>

namespace velmora {

namespace {

constexpr char16_t kEngineKey[] = u"Software\\Velmora Sonics, Inc\\Quorval";
constexpr std::uint32_t kMessageBoxOk = 0x0; // MB_OK

// What the registry-view probe found; shared by every instance of the process.
struct RegistryView {
    bool wow64_capable = false;
    bool wow64_process = false;
};

RegistryView probe_registry_view() noexcept {
    RegistryView view;
    platform::SystemVersion version;
    if (platform::query_system_version(version) &&
        version.platform_id == platform::kPlatformWin32Nt &&
        (version.major > 5 || (version.major == 5 && version.minor > 0))) {
        view.wow64_capable = true;
        view.wow64_process = platform::query_wow64_process();
    }
    return view;
}

// The queries of the running system, about one held file.
class SystemSignatureQueries final : public SignatureQueries {
public:
    explicit SystemSignatureQueries(const platform::LibraryFile& held) noexcept : file(held) {}

    bool systemVersion(platform::SystemVersion& version) noexcept override {
        return platform::query_system_version(version);
    }
    platform::FileSignatureInfo fileSignature(const std::u16string&) noexcept override {
        return platform::query_file_signature(file);
    }
    platform::TrustVerdict verifyTrust(const std::u16string&) noexcept override {
        return platform::verify_file_trust(file);
    }

private:
    const platform::LibraryFile& file;
};

} // namespace

void adjustRegistryAccess(std::uint32_t& access) {
    // The first call probes; concurrent first calls wait for it.
    static const RegistryView view = probe_registry_view();
    if (view.wow64_capable && view.wow64_process) {
        access |= platform::kKeyWow64_64Key;
    }
}

RegistryLookup lookupEngineLibrary() {
    RegistryLookup lookup;
    lookup.key = kEngineKey;
    lookup.value_name = engine_path_value_name();
    lookup.access = platform::kKeyRead;
    adjustRegistryAccess(lookup.access);
    lookup.found = platform::read_machine_registry_text(lookup.key, lookup.value_name,
                                                        lookup.access, lookup.text);
    if (!lookup.found) {
        lookup.text.clear();
    }
    return lookup;
}

std::u16string findEngineLibrary() {
    RegistryLookup lookup = lookupEngineLibrary();
    if (!lookup.found) {
        platform::show_message_box(kEngineMissingText, kEngineMissingCaption,
                                   kMessageBoxOk | platform::kMessageBoxSetForeground |
                                       platform::kMessageBoxTaskModal);
        return {};
    }
    return std::move(lookup.text);
}

bool verifyEngineSignature(const platform::LibraryFile& file, char16_t* message) {
    SystemSignatureQueries queries(file);
    return checkEngineSignature(file.path(), message, queries);
}

bool verifyEngineSignature(const platform::LibraryFile& file, char16_t* message,
                           SignatureReport& report) {
    SystemSignatureQueries queries(file);
    return checkEngineSignature(file.path(), message, queries, &report);
}

bool verifyEngineSignature(const std::u16string& path, char16_t* message) {
    platform::LibraryFile file;
    // A file that cannot be opened is still checked: the queries then find no signature.
    file.open(path);
    return verifyEngineSignature(file, message);
}

} // namespace velmora
