#include "engine/engine_location.h"

#include "engine/signature_check.h"
#include "platform/message_box.h"
#include "platform/os_version.h"
#include "platform/registry.h"
#include "support/build_variant.h"

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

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

// Why a kept check may stand for a later instance's check of the same file.
//
// A check is kept only for a file that was accepted, has been loaded, and stays open (held) in
// the kept check until the last instance that loaded the library from it has released it. A
// later instance opens the file the registry names and reuses the check only when the path is
// the same (the POSIX stand-in finds the signature beside it) and that file has the held file's
// identity: the same volume and file index (device and inode on POSIX), size and
// last-write time, and on POSIX the same status change time. Its own handle has been open since
// before that comparison, so between the check and the end of its load one handle or the other
// has held the file all the time.
//
// Windows: the held handle shares the file for reading only. Until it is closed nobody can open
// the file for writing, truncate, rename or delete it, and nobody had it open for writing when it
// was opened (that open would have failed). Its contents are therefore those that were checked,
// and the path cannot be made to name another file while it is held. (Under wine, Linux programs
// outside wine are not bound by the share mode; see POSIX.)
//
// POSIX: the held descriptor only keeps the file (its inode) alive, so that no other file can get
// its device and inode number while it is held: a file renamed or deleted away and replaced at
// the path is another file, and is checked afresh. Nothing stops anyone allowed to write the file
// from writing it in place (Linux has no mandatory locks, and a loaded library's file may be
// written); the same write would change the code of the library already loaded, which no check
// at a later init could undo, so the engine's installation must keep it writable by its
// administrator only. What the kept check relies on is that every write, truncation, rename, link
// or change of mode sets the file's status change time to the clock's time, and no unprivileged
// process can set it back: a file changed after its check no longer matches and is checked
// afresh. A change in the same clock tick as the file's previous change would keep the time, so
// a check is kept only for a file whose status change time was at least a tick of its file
// system old when it was opened (LibraryFile::later_changes_show). Left outside: root (who can
// set the clock back or write the disk directly), and network file systems whose server lets
// other machines write while this one shows cached status.
//
// What is kept is the verdict on these bytes at the moment of the check. What else the check
// read then (the trusted roots and revocation state on Windows; the detached signature file and
// the trust anchors of the POSIX stand-in) is not read again while the file is held.
//
// Kept checks live in the process only while some instance has the library loaded; the last
// release closes the held file, and the next instance checks whatever the path names then.
struct KeptEngineCheck {
    std::unique_ptr<platform::LibraryFile> file;
    EngineSignatureCheck check = nullptr;
    std::string digest;
    std::size_t users = 0;
};

namespace {

// Instances may init on different threads; the list is only touched under its lock, never while
// a file is read or checked.
struct KeptEngineChecks {
    std::mutex lock;
    std::vector<std::unique_ptr<KeptEngineCheck>> checks;

    // The kept check of the file with `file`'s identity; null for none. Under `lock`.
    KeptEngineCheck* find(const platform::LibraryFile& file, EngineSignatureCheck check) {
        const auto found = std::find_if(checks.begin(), checks.end(), [&](const auto& kept) {
            return kept->check == check && kept->file->is_open() &&
                   kept->file->identity() == file.identity() && kept->file->path() == file.path();
        });
        return found == checks.end() ? nullptr : found->get();
    }
};

KeptEngineChecks& kept_checks() {
    static KeptEngineChecks checks;
    return checks;
}

} // namespace

bool findKeptEngineCheck(const platform::LibraryFile& file, EngineSignatureCheck check,
                         std::string& digest) {
    if (!file.is_open()) {
        return false;
    }
    KeptEngineChecks& kept = kept_checks();
    const std::lock_guard<std::mutex> guard(kept.lock);
    const KeptEngineCheck* found = kept.find(file, check);
    if (found == nullptr) {
        return false;
    }
    digest = found->digest;
    return true;
}

KeptEngineCheck* keepEngineCheck(std::unique_ptr<platform::LibraryFile>& file,
                                 EngineSignatureCheck check, const std::string& digest) {
    if (file == nullptr || !file->is_open() || digest.empty()) {
        return nullptr;
    }
    KeptEngineChecks& kept = kept_checks();
    const std::lock_guard<std::mutex> guard(kept.lock);
    if (KeptEngineCheck* found = kept.find(*file, check)) {
        ++found->users;
        return found;
    }
    if (!file->later_changes_show()) {
        return nullptr;
    }
    auto made = std::make_unique<KeptEngineCheck>();
    made->file = std::move(file);
    made->check = check;
    made->digest = digest;
    made->users = 1;
    kept.checks.push_back(std::move(made));
    return kept.checks.back().get();
}

void releaseEngineCheck(KeptEngineCheck* check) noexcept {
    if (check == nullptr) {
        return;
    }
    std::unique_ptr<KeptEngineCheck> gone;
    {
        KeptEngineChecks& kept = kept_checks();
        const std::lock_guard<std::mutex> guard(kept.lock);
        if (--check->users > 0) {
            return;
        }
        const auto found =
            std::find_if(kept.checks.begin(), kept.checks.end(),
                         [&](const auto& candidate) { return candidate.get() == check; });
        if (found != kept.checks.end()) {
            gone = std::move(*found);
            kept.checks.erase(found);
        }
    }
    // The held file is closed outside the lock.
}

std::size_t keptEngineCheckCount() noexcept {
    KeptEngineChecks& kept = kept_checks();
    const std::lock_guard<std::mutex> guard(kept.lock);
    return kept.checks.size();
}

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
