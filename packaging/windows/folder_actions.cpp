// The installers' custom actions: the folders an installation made above its own folders go again
// when it is uninstalled, when they are empty.
//
// Windows Installer removes a package's folders when they are empty, and the folders its
// Directory table names with a RemoveFolder entry. A folder chosen on the command line or in the
// setup (INSTALLDIR="D:\Audio\Plugins\Bravuna Lyreon") may have made further folders above it,
// which nothing would remove. So, for each folder property that FolderActionsTargets names
// (separated by ';': "INSTALLDIR;CLAPDIR"):
// - at install, RecordExistingParents finds the deepest folder above the folder that exists
//   before anything is installed, and keeps it in the private property <folder>_ExistingParent,
//   which the package writes into the registry (<folder>_Previous holds the folder the installed
//   version used, from the registry too);
// - at uninstall, PrepareParentRemoval hands each folder and its recorded folder to the deferred
//   RemoveMadeParents, which removes the empty folders between the two, deepest first, with the
//   installer's rights.
// A folder that holds anything stays, and so does every folder that existed before.
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>
#include <vector>

namespace {

std::wstring property(MSIHANDLE install, const wchar_t* name) {
    DWORD length = 0;
    wchar_t empty[1] = {};
    if (MsiGetPropertyW(install, name, empty, &length) != ERROR_MORE_DATA) {
        return {};
    }
    std::wstring value(length, L'\0');
    ++length;
    if (MsiGetPropertyW(install, name, value.data(), &length) != ERROR_SUCCESS) {
        return {};
    }
    value.resize(length);
    return value;
}

// A line in the installer's log.
void log_line(MSIHANDLE install, const std::wstring& text) {
    PMSIHANDLE record = MsiCreateRecord(0);
    MsiRecordSetStringW(record, 0, (L"Folder actions: " + text).c_str());
    MsiProcessMessage(install, INSTALLMESSAGE_INFO, record);
}

// The length of the root of a full path ("C:\", "\\server\share"); 0 for any other path.
std::size_t root_length(const std::wstring& path) {
    if (path.size() >= 3 && path[1] == L':' && path[2] == L'\\') {
        return 3;
    }
    if (path.rfind(L"\\\\", 0) == 0) {
        const std::size_t server_end = path.find(L'\\', 2);
        if (server_end == std::wstring::npos || server_end == 2) {
            return 0;
        }
        const std::size_t share_end = path.find(L'\\', server_end + 1);
        return share_end == std::wstring::npos ? path.size() : share_end;
    }
    return 0;
}

// The full path without trailing separators (but a drive's root keeps its own); empty when the
// path is not a full one.
std::wstring normalized(std::wstring path) {
    const std::size_t root = root_length(path);
    if (root == 0) {
        return {};
    }
    while (path.size() > root && path.back() == L'\\') {
        path.pop_back();
    }
    return path;
}

// The folder above `path`, or empty at the root.
std::wstring parent(const std::wstring& path) {
    const std::size_t root = root_length(path);
    if (path.size() <= root) {
        return {};
    }
    const std::size_t separator = path.rfind(L'\\');
    if (separator == std::wstring::npos || separator < root - 1) {
        return {};
    }
    return path.substr(0, separator < root ? root : separator);
}

bool same_path(const std::wstring& a, const std::wstring& b) {
    return CompareStringOrdinal(a.c_str(), static_cast<int>(a.size()), b.c_str(),
                                static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// True when `below` lies inside `above` (and is not `above` itself).
bool lies_below(const std::wstring& below, const std::wstring& above) {
    if (above.empty() || below.size() <= above.size() ||
        !same_path(below.substr(0, above.size()), above)) {
        return false;
    }
    return above.back() == L'\\' || below[above.size()] == L'\\';
}

bool folder_exists(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// The folder properties that FolderActionsTargets names.
std::vector<std::wstring> targets(MSIHANDLE install) {
    std::vector<std::wstring> names;
    const std::wstring list = property(install, L"FolderActionsTargets");
    for (std::size_t start = 0; start < list.size();) {
        std::size_t end = list.find(L';', start);
        if (end == std::wstring::npos) {
            end = list.size();
        }
        if (end > start) {
            names.push_back(list.substr(start, end - start));
        }
        start = end + 1;
    }
    return names;
}

std::wstring folder_of(MSIHANDLE install, const std::wstring& target, const wchar_t* suffix) {
    return normalized(property(install, (target + suffix).c_str()));
}

// The deepest folder above `folder` that exists now, or the recorded one when it still holds.
std::wstring existing_parent(MSIHANDLE install, const std::wstring& target,
                             const std::wstring& folder) {
    std::wstring existing = parent(folder);
    while (!existing.empty() && !folder_exists(existing)) {
        const std::wstring above = parent(existing);
        if (above.empty()) {
            break;
        }
        existing = above;
    }
    // An upgrade or a repair in the same folder finds the folders that the first installation
    // made: what that one recorded stays true.
    const std::wstring recorded = folder_of(install, target, L"_ExistingParent");
    const std::wstring previous = folder_of(install, target, L"_Previous");
    if (!recorded.empty() && same_path(previous, folder) && lies_below(existing, recorded)) {
        existing = recorded;
    }
    return existing;
}

// Records, for each folder, the deepest folder above it that exists before the installation.
void record_existing_parents(MSIHANDLE install) {
    for (const std::wstring& target : targets(install)) {
        const std::wstring folder = folder_of(install, target, L"");
        if (folder.empty()) {
            continue;
        }
        const std::wstring existing = existing_parent(install, target, folder);
        MsiSetPropertyW(install, (target + L"_ExistingParent").c_str(), existing.c_str());
        log_line(install, target + L": the folders below " + existing +
                              L" that are empty at uninstall go");
    }
}

// One "<folder>|<recorded folder>" line per folder, for the deferred action.
void prepare_parent_removal(MSIHANDLE install) {
    std::wstring data;
    for (const std::wstring& target : targets(install)) {
        const std::wstring folder = folder_of(install, target, L"");
        const std::wstring recorded = folder_of(install, target, L"_ExistingParent");
        if (lies_below(folder, recorded)) {
            data += folder + L"|" + recorded + L"\n";
        }
    }
    MsiSetPropertyW(install, L"RemoveMadeParents", data.c_str());
}

// A folder that cannot be removed is in use or holds something: it stays.
void remove_made_parents(MSIHANDLE install) {
    const std::wstring data = property(install, L"CustomActionData");
    for (std::size_t start = 0; start < data.size();) {
        std::size_t end = data.find(L'\n', start);
        if (end == std::wstring::npos) {
            end = data.size();
        }
        const std::wstring line = data.substr(start, end - start);
        start = end + 1;
        const std::size_t bar = line.find(L'|');
        if (bar == std::wstring::npos) {
            continue;
        }
        const std::wstring existing = line.substr(bar + 1);
        for (std::wstring folder = line.substr(0, bar); lies_below(folder, existing);
             folder = parent(folder)) {
            if (RemoveDirectoryW(folder.c_str())) {
                log_line(install, L"removed " + folder);
            } else if (const DWORD error = GetLastError();
                       error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
                log_line(install, L"kept " + folder);
                break;
            }
        }
    }
}

// Runs an action's body. Nothing escapes into Windows Installer: a failure (out of memory) only
// leaves folders behind, which is no reason to fail an installation.
template <typename Body> UINT guarded(Body body) noexcept {
    try {
        body();
    } catch (...) {
    }
    return ERROR_SUCCESS;
}

} // namespace

// Immediate, at install, upgrade and repair, once the folders are final.
extern "C" __declspec(dllexport) UINT __stdcall RecordExistingParents(MSIHANDLE install) {
    return guarded([install] { record_existing_parents(install); });
}

// Immediate, at uninstall: the deferred action's data.
extern "C" __declspec(dllexport) UINT __stdcall PrepareParentRemoval(MSIHANDLE install) {
    return guarded([install] { prepare_parent_removal(install); });
}

// Deferred, at uninstall, after the files and folders are removed.
extern "C" __declspec(dllexport) UINT __stdcall RemoveMadeParents(MSIHANDLE install) {
    return guarded([install] { remove_made_parents(install); });
}
