// The installers' custom actions: the folders an installation made above its own folder go again
// when it is uninstalled, when they are empty.
//
// Windows Installer removes a package's folder when it is empty, and the folders its Directory
// table names with a RemoveFolder entry. A folder chosen on the command line or in the setup
// (INSTALLDIR="D:\Audio\Plugins\Bravuna Lyreon") may have made further folders above it, which
// nothing would remove. So:
// - at install, RecordExistingParent finds the deepest folder above the package's folder that
//   exists before anything is installed, and keeps it in the private property ExistingParent,
//   which the package writes into the registry;
// - at uninstall, PrepareParentRemoval hands the package's folder and that recorded folder to the
//   deferred RemoveMadeParents, which removes the empty folders between the two, deepest first,
//   with the installer's rights.
// A folder that holds anything stays, and so does every folder that existed before. The property
// FolderActionsTarget names the package's folder property (INSTALLDIR, ENGINEDIR).
#include <windows.h>

#include <msi.h>
#include <msiquery.h>

#include <string>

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

std::wstring package_folder(MSIHANDLE install) {
    const std::wstring name = property(install, L"FolderActionsTarget");
    return name.empty() ? std::wstring() : normalized(property(install, name.c_str()));
}

} // namespace

// Immediate, at install, upgrade and repair, once the package's folder is final.
extern "C" __declspec(dllexport) UINT __stdcall RecordExistingParent(MSIHANDLE install) {
    const std::wstring folder = package_folder(install);
    if (folder.empty()) {
        return ERROR_SUCCESS;
    }
    std::wstring existing = parent(folder);
    while (!existing.empty() && !folder_exists(existing)) {
        const std::wstring above = parent(existing);
        if (above.empty()) {
            break;
        }
        existing = above;
    }
    // An upgrade or a repair in the same folder finds the folders that the first installation made:
    // what that one recorded stays true.
    const std::wstring recorded = normalized(property(install, L"ExistingParent"));
    const std::wstring previous = normalized(property(install, L"PreviousFolder"));
    if (!recorded.empty() && same_path(previous, folder) && lies_below(folder, recorded) &&
        lies_below(existing, recorded)) {
        existing = recorded;
    }
    MsiSetPropertyW(install, L"ExistingParent", existing.c_str());
    log_line(install, L"the folders below " + existing + L" that are empty at uninstall go");
    return ERROR_SUCCESS;
}

// Immediate, at uninstall: the deferred action's data.
extern "C" __declspec(dllexport) UINT __stdcall PrepareParentRemoval(MSIHANDLE install) {
    const std::wstring folder = package_folder(install);
    const std::wstring recorded = normalized(property(install, L"ExistingParent"));
    const std::wstring data = lies_below(folder, recorded) ? folder + L"|" + recorded : L"";
    MsiSetPropertyW(install, L"RemoveMadeParents", data.c_str());
    return ERROR_SUCCESS;
}

// Deferred, at uninstall, after the files and folders are removed. A failure to remove a folder
// is no failure of the uninstall: the folder is in use or holds something.
extern "C" __declspec(dllexport) UINT __stdcall RemoveMadeParents(MSIHANDLE install) {
    const std::wstring data = property(install, L"CustomActionData");
    const std::size_t bar = data.find(L'|');
    if (bar == std::wstring::npos) {
        return ERROR_SUCCESS;
    }
    const std::wstring existing = data.substr(bar + 1);
    for (std::wstring folder = data.substr(0, bar); lies_below(folder, existing);
         folder = parent(folder)) {
        if (RemoveDirectoryW(folder.c_str())) {
            log_line(install, L"removed " + folder);
        } else if (const DWORD error = GetLastError();
                   error != ERROR_FILE_NOT_FOUND && error != ERROR_PATH_NOT_FOUND) {
            log_line(install, L"kept " + folder);
            break;
        }
    }
    return ERROR_SUCCESS;
}
