// The installers under wine, run as a user or an IT department runs them: silent installs in either
// order, a host loading the plug-in from the CLAP folder the installer filled, uninstall, upgrade,
// downgrade, an upgrade while a host holds the plug-in, repair; the version resources and the
// signatures read back through the Win32 API. scripts/package-test.sh runs each case in a wine
// prefix of its own, made fresh for it, so every case starts on a machine that never saw the
// product.

#include "windows/box_watcher.h"

#include <gtest/gtest.h>
#include <msi.h>
#include <msiquery.h>
#include <shlobj.h>
#include <softpub.h>
#include <windows.h>
#include <wintrust.h>

#include "plugin/clap_api.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// ---- Where things are -----------------------------------------------------------------------

std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}
std::string narrow(const std::wstring& text) {
    std::string out;
    for (wchar_t c : text) {
        out += static_cast<char>(c < 0x80 ? c : '?');
    }
    return out;
}

// A file of the build tree as a Windows path under wine (drive Z: is the host's /).
std::wstring build_file(const char* path) {
    std::wstring text = L"Z:" + wide(path);
    std::replace(text.begin(), text.end(), L'/', L'\\');
    return text;
}

std::wstring expand(const wchar_t* text) {
    wchar_t buffer[MAX_PATH] = {};
    ExpandEnvironmentStringsW(text, buffer, MAX_PATH);
    return buffer;
}

const std::wstring kVersion = wide(VELMORA_VERSION);
const std::wstring kOlderVersion = wide(VELMORA_OLDER_VERSION);
const std::wstring kPluginMsi = build_file(VELMORA_PLUGIN_MSI);
const std::wstring kEngineMsi = build_file(VELMORA_ENGINE_MSI);
const std::wstring kOlderPluginMsi = build_file(VELMORA_OLDER_PLUGIN_MSI);
const std::wstring kOlderEngineMsi = build_file(VELMORA_OLDER_ENGINE_MSI);

const std::wstring kClapFolder = expand(L"%CommonProgramFiles%\\CLAP\\Velmora Sonics");
const std::wstring kClap = kClapFolder + L"\\Bravuna Lyreon.clap";
const std::wstring kProductFolder = expand(L"%ProgramFiles%\\Velmora Sonics\\Bravuna Lyreon\\");
const std::wstring kDoctor = kProductFolder + L"lyreon-doctor.exe";
const std::wstring kEngine =
    expand(L"%ProgramFiles%\\Velmora Sonics\\Quorval Engine\\QuorvalEngine.dll");
const std::wstring kProductKey = L"Software\\Velmora Sonics, Inc\\Bravuna Lyreon";
const std::wstring kEngineKey = L"Software\\Velmora Sonics, Inc\\Quorval";
const std::wstring kUninstallKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";

std::string read_file(const fs::path& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Whether two files hold the same bytes (a failure names them instead of printing megabytes).
bool same_file(const fs::path& a, const fs::path& b) {
    const std::string first = read_file(a);
    return !first.empty() && first == read_file(b);
}

// ---- Running installers ---------------------------------------------------------------------

constexpr DWORD kNotRun = 0xFFFFFFFF;

// Runs a command line and waits until it has ended, with its full 32-bit exit code; with `output`,
// its standard output goes there. A step that outlives the limit (a hang in wine, not a slow
// machine: the steps take a second) is ended and fails the test.
DWORD run(std::wstring command, HANDLE output = nullptr) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    if (output != nullptr) {
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdOutput = output;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, output != nullptr, 0, nullptr,
                        nullptr, &startup, &process)) {
        ADD_FAILURE() << "cannot start " << narrow(command) << ": error " << GetLastError();
        return kNotRun;
    }
    CloseHandle(process.hThread);
    const auto start = std::chrono::steady_clock::now();
    DWORD code = kNotRun;
    if (WaitForSingleObject(process.hProcess, 240000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, kNotRun);
        ADD_FAILURE() << narrow(command) << " did not end within four minutes";
    }
    CloseHandle(process.hProcess);
    // A figure to watch, not a limit.
    std::printf("%s: exit %lu after %.2f s\n", narrow(command).c_str(),
                static_cast<unsigned long>(code),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    return code;
}

// A command's exit code, its standard output written to the file `output`.
DWORD run_to_file(const std::wstring& command, const fs::path& output) {
    SECURITY_ATTRIBUTES inherited{sizeof inherited, nullptr, TRUE};
    const HANDLE file = CreateFileW(output.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherited,
                                    CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        ADD_FAILURE() << "cannot write " << output.string();
        return kNotRun;
    }
    const DWORD code = run(command, file);
    CloseHandle(file);
    return code;
}

struct MsiRun {
    DWORD code;
    std::string log;
};

// msiexec with the given arguments, silent, with a verbose log kept in the build tree.
MsiRun msiexec(const std::wstring& arguments) {
    static int count = 0;
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::wstring log = build_file(VELMORA_PACKAGE_LOG_DIR) + L"\\" + wide(test->name()) +
                             L"-" + std::to_wstring(++count) + L".log";
    const DWORD code = run(L"msiexec.exe " + arguments + L" /qn /l*v \"" + log + L"\"");
    return {code, read_file(log)};
}

// Installs a package silently; anything but success shows the end of its log.
void install(const std::wstring& msi, const std::wstring& properties = L"") {
    const MsiRun result = msiexec(L"/i \"" + msi + L"\" " + properties);
    ASSERT_EQ(result.code, 0u) << narrow(msi) << "\n"
                               << result.log.substr(
                                      result.log.size() > 3000 ? result.log.size() - 3000 : 0);
}

// ---- The registry ---------------------------------------------------------------------------

HKEY open_key(const std::wstring& key, REGSAM view) {
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ | view, &handle) != 0) {
        return nullptr;
    }
    return handle;
}

std::optional<std::wstring> registry_text(const std::wstring& key, const wchar_t* name,
                                          REGSAM view = KEY_WOW64_64KEY) {
    HKEY handle = open_key(key, view);
    if (handle == nullptr) {
        return std::nullopt;
    }
    wchar_t buffer[2048] = {};
    DWORD size = sizeof buffer - sizeof(wchar_t);
    DWORD type = 0;
    const LSTATUS status =
        RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size);
    RegCloseKey(handle);
    if (status != 0 || (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)) {
        return std::nullopt;
    }
    return std::wstring(buffer); // up to the first terminator
}

void delete_registry_value(const std::wstring& key, const wchar_t* name) {
    HKEY handle = nullptr;
    ASSERT_EQ(
        RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_SET_VALUE | KEY_WOW64_64KEY, &handle),
        0);
    EXPECT_EQ(RegDeleteValueW(handle, name), 0) << narrow(name);
    RegCloseKey(handle);
}

std::optional<DWORD> registry_number(const std::wstring& key, const wchar_t* name) {
    HKEY handle = open_key(key, KEY_WOW64_64KEY);
    if (handle == nullptr) {
        return std::nullopt;
    }
    DWORD value = 0, size = sizeof value, type = 0;
    const LSTATUS status =
        RegQueryValueExW(handle, name, nullptr, &type, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(handle);
    return status == 0 && type == REG_DWORD ? std::optional<DWORD>(value) : std::nullopt;
}

std::vector<std::wstring> subkeys(HKEY handle) {
    std::vector<std::wstring> names;
    wchar_t name[256];
    for (DWORD i = 0;; ++i) {
        DWORD length = 256;
        if (RegEnumKeyExW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
            break;
        }
        names.emplace_back(name, length);
    }
    return names;
}

// The installed-programs entries that carry a display name.
struct ProgramEntry {
    std::wstring key; // the product code, for an MSI
    std::wstring version, publisher, uninstall, quiet_uninstall, location;
    std::optional<DWORD> size;
};

std::vector<ProgramEntry> installed_programs(const std::wstring& display_name) {
    std::vector<ProgramEntry> entries;
    HKEY handle = open_key(kUninstallKey, KEY_WOW64_64KEY);
    if (handle == nullptr) {
        return entries;
    }
    for (const std::wstring& name : subkeys(handle)) {
        const std::wstring key = kUninstallKey + L"\\" + name;
        const auto text = [&](const wchar_t* value) {
            return registry_text(key, value).value_or(L"");
        };
        if (text(L"DisplayName") == display_name) {
            entries.push_back({name, text(L"DisplayVersion"), text(L"Publisher"),
                               text(L"UninstallString"), text(L"QuietUninstallString"),
                               text(L"InstallLocation"), registry_number(key, L"EstimatedSize")});
        }
    }
    RegCloseKey(handle);
    return entries;
}

// ---- What the machine holds -----------------------------------------------------------------

// Every file and folder below the folders installers write to, and every registry key and value
// name below HKEY_LOCAL_MACHINE\Software (both views: the 32-bit one is its Wow6432Node).
using MachineState = std::set<std::wstring>;

// What the installers do not own: the root certificate store, which the signature checks fill from
// the system's certificates on first use; the COM and file-type classes, thousands of keys that
// the packages register none of (Windows Installer's own records below Classes\Installer are
// kept); and the empty containers Windows Installer makes for its records the first time it runs,
// which are there on every Windows machine.
bool belongs_to_the_system(const std::wstring& path) {
    const auto starts = [&](const std::wstring& prefix) {
        return path.size() >= prefix.size() && path.compare(0, prefix.size(), prefix) == 0;
    };
    for (const std::wstring root : {L"Software\\", L"Software\\Wow6432Node\\"}) {
        if (starts(root + L"Microsoft\\SystemCertificates") ||
            (starts(root + L"Classes\\") && !starts(root + L"Classes\\Installer"))) {
            return true;
        }
    }
    return false;
}

const std::set<std::wstring> kInstallerContainers = {
    L"key Software\\Classes\\Installer",
    L"key Software\\Classes\\Installer\\Features",
    L"key Software\\Classes\\Installer\\Products",
    L"key Software\\Classes\\Installer\\UpgradeCodes",
    L"key Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UpgradeCodes",
    L"key Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData",
    L"key Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18",
    L"key Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\"
    L"Components",
    L"key Software\\Microsoft\\Windows\\CurrentVersion\\Installer\\UserData\\S-1-5-18\\"
    L"Products",
};

void add_registry(MachineState& state, HKEY parent, const std::wstring& path) {
    if (belongs_to_the_system(path)) {
        return;
    }
    HKEY handle = nullptr;
    if (RegOpenKeyExW(parent, path.c_str(), 0, KEY_READ | KEY_WOW64_64KEY, &handle) != 0) {
        return;
    }
    state.insert(L"key " + path);
    wchar_t name[16384];
    for (DWORD i = 0;; ++i) {
        DWORD length = 16384;
        if (RegEnumValueW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
            break;
        }
        state.insert(L"value " + path + L" : " + std::wstring(name, length));
    }
    const std::vector<std::wstring> children = subkeys(handle);
    RegCloseKey(handle);
    for (const std::wstring& child : children) {
        add_registry(state, parent, path + L"\\" + child);
    }
}

MachineState machine_state() {
    MachineState state;
    for (const wchar_t* folder : {L"%ProgramFiles%", L"%ProgramFiles(x86)%", L"%ProgramData%",
                                  L"%SystemRoot%\\Installer"}) {
        std::error_code error;
        for (fs::recursive_directory_iterator it(expand(folder), error), end; it != end;
             it.increment(error)) {
            state.insert(L"file " + it->path().wstring());
        }
    }
    add_registry(state, HKEY_LOCAL_MACHINE, L"Software");
    for (const std::wstring& container : kInstallerContainers) {
        state.erase(container);
    }
    return state;
}

std::string difference(const MachineState& before, const MachineState& after) {
    std::string text;
    for (const std::wstring& entry : after) {
        if (before.count(entry) == 0) {
            text += "  left behind: " + narrow(entry) + "\n";
        }
    }
    for (const std::wstring& entry : before) {
        if (after.count(entry) == 0) {
            text += "  removed: " + narrow(entry) + "\n";
        }
    }
    return text;
}

// ---- A host that loads the installed plug-in ------------------------------------------------

const clap_host_t kHost{CLAP_VERSION_INIT,
                        nullptr,
                        "installer test host",
                        "Velmora Sonics, Inc",
                        "",
                        "1.0",
                        [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {}};

class Host {
public:
    explicit Host(const std::wstring& module) {
        module_ = LoadLibraryW(module.c_str());
        EXPECT_NE(module_, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
        if (module_ == nullptr) {
            return;
        }
        entry_ =
            reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module_, "clap_entry"));
        EXPECT_NE(entry_, nullptr);
        if (entry_ == nullptr || !entry_->init(narrow(module).c_str())) {
            entry_ = nullptr;
            return;
        }
        const auto* factory =
            static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        plugin_ =
            factory->create_plugin(factory, &kHost, factory->get_plugin_descriptor(factory, 0)->id);
    }
    ~Host() {
        if (plugin_ != nullptr) {
            plugin_->destroy(plugin_);
        }
        if (entry_ != nullptr) {
            entry_->deinit();
        }
        if (module_ != nullptr) {
            FreeLibrary(module_);
        }
    }
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;

    bool init() { return plugin_ != nullptr && plugin_->init(plugin_); }

    // Activates, plays a held chord for `blocks` blocks of 256 frames, releases it and
    // deactivates. Returns the peak level of what the plug-in rendered.
    float play(int blocks) {
        if (plugin_ == nullptr || !plugin_->activate(plugin_, 48000.0, 256, 256) ||
            !plugin_->start_processing(plugin_)) {
            ADD_FAILURE() << "the plug-in did not activate";
            return 0.0f;
        }
        std::vector<float> left(256), right(256);
        float* channels[2] = {left.data(), right.data()};
        clap_audio_buffer_t output{};
        output.data32 = channels;
        output.channel_count = 2;
        float peak = 0.0f;
        for (int block = 0; block < blocks; ++block) {
            std::vector<clap_event_note_t> notes;
            for (std::int16_t key : {60, 64, 67}) {
                if (block == 0 || block == blocks - 1) {
                    clap_event_note_t note{};
                    note.header = {sizeof note, 0, CLAP_CORE_EVENT_SPACE_ID,
                                   static_cast<std::uint16_t>(block == 0 ? CLAP_EVENT_NOTE_ON
                                                                         : CLAP_EVENT_NOTE_OFF),
                                   0};
                    note.note_id = key;
                    note.key = key;
                    note.velocity = 0.8;
                    notes.push_back(note);
                }
            }
            const clap_input_events_t in{
                &notes,
                [](const clap_input_events_t* list) {
                    return static_cast<std::uint32_t>(
                        static_cast<const std::vector<clap_event_note_t>*>(list->ctx)->size());
                },
                [](const clap_input_events_t* list, std::uint32_t index) {
                    return &(*static_cast<const std::vector<clap_event_note_t>*>(list->ctx))[index]
                                .header;
                }};
            const clap_output_events_t out{
                nullptr,
                [](const clap_output_events_t*, const clap_event_header_t*) { return true; }};
            clap_process_t process{};
            process.frames_count = 256;
            process.audio_outputs = &output;
            process.audio_outputs_count = 1;
            process.in_events = &in;
            process.out_events = &out;
            plugin_->process(plugin_, &process);
            for (float sample : left) {
                peak = std::max(peak, std::fabs(sample));
            }
        }
        plugin_->stop_processing(plugin_);
        plugin_->deactivate(plugin_);
        return peak;
    }

private:
    HMODULE module_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_t* plugin_ = nullptr;
};

// The plug-in's log of this test program, in the user's roaming folder.
fs::path plugin_log() {
    wchar_t folder[MAX_PATH] = {};
    SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder);
    return fs::path(folder) / L"Velmora Sonics, Inc" / L"Bravuna Lyreon" /
           L"Bravuna Lyreon_CLAP_installer_tests.log";
}

// ---- Version resources and signatures -------------------------------------------------------

struct VersionResource {
    std::array<WORD, 4> version{};
    std::wstring company, product, description, copyright, file_version;
};

std::optional<VersionResource> version_resource(const std::wstring& path) {
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path.c_str(), &ignored);
    if (size == 0) {
        return std::nullopt;
    }
    std::vector<BYTE> data(size);
    if (!GetFileVersionInfoW(path.c_str(), 0, size, data.data())) {
        return std::nullopt;
    }
    VersionResource resource;
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT length = 0;
    if (VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) &&
        fixed != nullptr) {
        resource.version = {HIWORD(fixed->dwFileVersionMS), LOWORD(fixed->dwFileVersionMS),
                            HIWORD(fixed->dwFileVersionLS), LOWORD(fixed->dwFileVersionLS)};
    }
    const auto text = [&](const wchar_t* name) {
        wchar_t* value = nullptr;
        UINT characters = 0;
        const std::wstring query = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
        if (!VerQueryValueW(data.data(), query.c_str(), reinterpret_cast<void**>(&value),
                            &characters) ||
            value == nullptr) {
            return std::wstring();
        }
        return std::wstring(value);
    };
    resource.company = text(L"CompanyName");
    resource.product = text(L"ProductName");
    resource.description = text(L"FileDescription");
    resource.copyright = text(L"LegalCopyright");
    resource.file_version = text(L"FileVersion");
    return resource;
}

// WinVerifyTrust's verdict on a file's Authenticode signature, chain included, and what the
// check saw, for the message of a failed expectation: the time it checked the certificates at
// (the signature's signing time, when it carries one) and each certificate of the chain with its
// validity and its trust errors.
struct SignatureCheck {
    LONG verdict = 0;
    std::string seen;
};

std::string utc_text(const FILETIME& time) {
    SYSTEMTIME utc{};
    FileTimeToSystemTime(&time, &utc);
    char text[32];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%03u UTC", utc.wYear,
                  utc.wMonth, utc.wDay, utc.wHour, utc.wMinute, utc.wSecond, utc.wMilliseconds);
    return text;
}

std::string chain_text(CRYPT_PROVIDER_DATA* provider) {
    const CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0);
    if (signer == nullptr) {
        return "; no signer";
    }
    std::string text = "; checked as of " + utc_text(signer->sftVerifyAsOf);
    if (signer->pChainContext == nullptr || signer->pChainContext->cChain == 0) {
        return text + "; no chain";
    }
    const CERT_SIMPLE_CHAIN* chain = signer->pChainContext->rgpChain[0];
    for (DWORD i = 0; i < chain->cElement; ++i) {
        const CERT_CHAIN_ELEMENT* element = chain->rgpElement[i];
        char name[128] = {};
        CertGetNameStringA(element->pCertContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name,
                           sizeof name);
        char errors[16];
        std::snprintf(errors, sizeof errors, "0x%08lX", element->TrustStatus.dwErrorStatus);
        const CERT_INFO* info = element->pCertContext->pCertInfo;
        text += std::string("; ") + name + ", valid " + utc_text(info->NotBefore) + " to " +
                utc_text(info->NotAfter) + ", trust errors " + errors;
    }
    return text;
}

SignatureCheck check_signature(const std::wstring& path) {
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = path.c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    SignatureCheck check;
    check.verdict = WinVerifyTrust(nullptr, &action, &data);
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    char verdict[16];
    std::snprintf(verdict, sizeof verdict, "0x%08lX", static_cast<unsigned long>(check.verdict));
    check.seen = narrow(path) + ": " + verdict + " at " + utc_text(now);
    if (CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData)) {
        check.seen += chain_text(provider);
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &data);
    return check;
}

std::string product_xml_version() {
    const std::string text = read_file(kProductFolder + L"Product.xml");
    const std::size_t at = text.find(" version=\"", text.find("<Product"));
    if (at == std::string::npos) {
        return "";
    }
    return text.substr(at + 10, text.find('"', at + 10) - at - 10);
}

// A plug-in of another maker in the shared CLAP folder: ours must leave it alone.
const std::wstring kOtherClap = expand(L"%CommonProgramFiles%\\CLAP\\Other Maker\\Other.clap");
void place_another_makers_plugin() {
    fs::create_directories(fs::path(kOtherClap).parent_path());
    std::ofstream(fs::path(kOtherClap)) << "another maker's plug-in";
}

// The message Windows Installer shows when a package's launch condition fails.
std::wstring launch_condition_message(const std::wstring& msi, const wchar_t* condition) {
    MSIHANDLE database = 0, view = 0, record = 0;
    std::wstring message;
    const std::wstring query =
        std::wstring(L"SELECT `Description` FROM `LaunchCondition` WHERE `Condition` = '") +
        condition + L"'";
    if (MsiOpenDatabaseW(msi.c_str(), MSIDBOPEN_READONLY, &database) == ERROR_SUCCESS &&
        MsiDatabaseOpenViewW(database, query.c_str(), &view) == ERROR_SUCCESS &&
        MsiViewExecute(view, 0) == ERROR_SUCCESS && MsiViewFetch(view, &record) == ERROR_SUCCESS) {
        wchar_t text[512] = {};
        DWORD length = 512;
        if (MsiRecordGetStringW(record, 1, text, &length) == ERROR_SUCCESS) {
            message = text;
        }
    }
    for (MSIHANDLE handle : {record, view, database}) {
        if (handle != 0) {
            MsiCloseHandle(handle);
        }
    }
    return message;
}

bool product_installed(const std::wstring& product_code) {
    return MsiQueryProductStateW(product_code.c_str()) == INSTALLSTATE_DEFAULT;
}

// ---- The musicians' setup -------------------------------------------------------------------

const std::wstring kSetup = build_file(VELMORA_SETUP);
const std::wstring kOlderSetup = build_file(VELMORA_OLDER_SETUP);

// The machine's state with the names Windows Installer gives its cached copies of the packages
// (random ones, new at every install) left out: two installs of the same packages compare equal.
std::multiset<std::wstring> comparable(const MachineState& state) {
    const std::wstring cache = L"file " + expand(L"%SystemRoot%\\Installer\\");
    std::multiset<std::wstring> entries;
    for (const std::wstring& entry : state) {
        const bool cached = entry.compare(0, cache.size(), cache) == 0 &&
                            entry.find(L'\\', cache.size()) == std::wstring::npos;
        entries.insert(cached ? cache + L"<a cached package>" : entry);
    }
    return entries;
}

std::string difference(const std::multiset<std::wstring>& before,
                       const std::multiset<std::wstring>& after) {
    return difference(MachineState(before.begin(), before.end()),
                      MachineState(after.begin(), after.end()));
}

// Every value of the product's and the engine's keys, with its text.
std::vector<std::wstring> product_values() {
    std::vector<std::wstring> values;
    for (const std::wstring& key : {kProductKey, kEngineKey}) {
        HKEY handle = open_key(key, KEY_WOW64_64KEY);
        if (handle == nullptr) {
            continue;
        }
        wchar_t name[256];
        for (DWORD i = 0;; ++i) {
            DWORD length = 256;
            if (RegEnumValueW(handle, i, name, &length, nullptr, nullptr, nullptr, nullptr) != 0) {
                break;
            }
            values.push_back(key + L" : " + name + L" = " +
                             registry_text(key, name).value_or(L"(not text)"));
        }
        RegCloseKey(handle);
    }
    std::sort(values.begin(), values.end());
    return values;
}

void uninstall_both() {
    for (const wchar_t* name : {L"Bravuna Lyreon", L"Quorval Reference Engine"}) {
        for (const ProgramEntry& entry : installed_programs(name)) {
            EXPECT_EQ(run(entry.quiet_uninstall), 0u);
        }
    }
}

// A window of the setup's process: its wizard (the dialog with a Back button) or a message box
// (the dialog with a message text), whichever is asked for; null while there is none.
HWND setup_window(DWORD process, bool message_box) {
    struct Search {
        DWORD process;
        int control;
        HWND found;
    } search{process, message_box ? 0xFFFF : 3, nullptr};
    EnumWindows(
        [](HWND window, LPARAM data) -> BOOL {
            auto* s = reinterpret_cast<Search*>(data);
            DWORD owner = 0;
            GetWindowThreadProcessId(window, &owner);
            wchar_t name[16] = {};
            GetClassNameW(window, name, 16);
            if (owner == s->process && IsWindowVisible(window) && std::wstring(name) == L"#32770" &&
                GetDlgItem(window, s->control) != nullptr) {
                s->found = window;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&search));
    return search.found;
}

// The texts of a window's visible controls, the inner page's included, one a line.
std::wstring window_texts(HWND window) {
    std::wstring texts;
    EnumChildWindows(
        window,
        [](HWND child, LPARAM data) -> BOOL {
            if (IsWindowVisible(child)) {
                wchar_t text[2048] = {};
                GetWindowTextW(child, text, 2048);
                *reinterpret_cast<std::wstring*>(data) += std::wstring(text) + L"\n";
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&texts));
    return texts;
}

// Waits (at most a minute: the steps take a second or two) for a window of the setup whose
// texts hold `title`; null when none came.
HWND wait_for(DWORD process, bool message_box, const std::wstring& title) {
    for (int i = 0; i < 600; ++i) {
        const HWND window = setup_window(process, message_box);
        if (window != nullptr && window_texts(window).find(title) != std::wstring::npos) {
            return window;
        }
        Sleep(100);
    }
    ADD_FAILURE() << "no setup " << (message_box ? "message" : "page") << " shows \""
                  << narrow(title) << "\"";
    return nullptr;
}

// The window as the screen shows it, into a 24-bit BMP file (the test script makes PNG files of
// them): the wizard's pages for the documentation.
void screenshot(HWND window, const std::string& name) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    Sleep(500);
    RECT rect{};
    GetWindowRect(window, &rect);
    const int width = rect.right - rect.left, height = rect.bottom - rect.top;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, width, height);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, rect.left, rect.top, SRCCOPY);
    SelectObject(memory, old);
    BITMAPINFOHEADER info{};
    info.biSize = sizeof info;
    info.biWidth = width;
    info.biHeight = height;
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    const DWORD row = (static_cast<DWORD>(width) * 3 + 3) & ~3u;
    std::vector<char> pixels(row * static_cast<DWORD>(height));
    GetDIBits(memory, bitmap, 0, static_cast<UINT>(height), pixels.data(),
              reinterpret_cast<BITMAPINFO*>(&info), DIB_RGB_COLORS);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42;
    file.bfOffBits = sizeof file + sizeof info;
    file.bfSize = file.bfOffBits + static_cast<DWORD>(pixels.size());
    const fs::path folder = fs::path(build_file(VELMORA_SCREENSHOT_DIR));
    fs::create_directories(folder);
    std::ofstream out(folder / (name + ".bmp"), std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info), sizeof info);
    out.write(pixels.data(), static_cast<std::streamsize>(pixels.size()));
}

// Presses a button of the wizard: 1 Next (I Agree, Install, Finish), 2 Cancel.
void press(HWND window, int button) {
    PostMessageW(window, WM_COMMAND, MAKEWPARAM(button, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(window, button)));
}

struct Started {
    HANDLE process = nullptr;
    DWORD id = 0;
};

Started start(std::wstring command) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                        &startup, &process)) {
        ADD_FAILURE() << "cannot start " << narrow(command);
        return {};
    }
    CloseHandle(process.hThread);
    return {process.hProcess, process.dwProcessId};
}

DWORD wait_exit(const Started& started) {
    DWORD code = kNotRun;
    if (started.process != nullptr &&
        WaitForSingleObject(started.process, 120000) == WAIT_OBJECT_0) {
        GetExitCodeProcess(started.process, &code);
    }
    if (code == kNotRun && started.process != nullptr) {
        TerminateProcess(started.process, kNotRun);
        ADD_FAILURE() << "the setup did not end";
    }
    if (started.process != nullptr) {
        CloseHandle(started.process);
    }
    return code;
}

} // namespace

// ---- The cases ------------------------------------------------------------------------------

// The engine's installer, then the plug-in's; a host loads the plug-in from the CLAP folder and
// plays; both are uninstalled with the commands their installed-programs entries give, and the
// machine is as it was before, but for the user's log.
TEST(Installers, InstallPlayAndUninstall) {
    place_another_makers_plugin();
    const MachineState before = machine_state();

    install(kEngineMsi);
    install(kPluginMsi);
    EXPECT_TRUE(fs::exists(kClap));
    EXPECT_TRUE(fs::exists(kProductFolder + L"Product.xml"));
    EXPECT_TRUE(fs::exists(kDoctor));
    EXPECT_TRUE(fs::exists(kEngine));
    EXPECT_EQ(product_xml_version(), VELMORA_VERSION);
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), kProductFolder);
    EXPECT_EQ(registry_text(kEngineKey, L"path_x64"), kEngine);
    // Only in the 64-bit view, the one the plug-in reads.
    EXPECT_EQ(registry_text(kProductKey, L"base_dir", KEY_WOW64_32KEY), std::nullopt);
    EXPECT_EQ(registry_text(kEngineKey, L"path_x64", KEY_WOW64_32KEY), std::nullopt);

    const auto plugin_entries = installed_programs(L"Bravuna Lyreon");
    const auto engine_entries = installed_programs(L"Quorval Reference Engine");
    ASSERT_EQ(plugin_entries.size(), 1u);
    ASSERT_EQ(engine_entries.size(), 1u);
    for (const ProgramEntry& entry : {plugin_entries[0], engine_entries[0]}) {
        EXPECT_EQ(entry.version, kVersion);
        EXPECT_EQ(entry.publisher, L"Velmora Sonics, Inc");
        // Windows computes the size when it registers the product; wine writes 0.
        EXPECT_TRUE(entry.size.has_value()) << "no EstimatedSize";
        EXPECT_EQ(entry.quiet_uninstall, L"MsiExec.exe /X" + entry.key + L" /qn");
        EXPECT_TRUE(product_installed(entry.key));
    }
    EXPECT_EQ(plugin_entries[0].location, kProductFolder);
    // The entries' icon and links, and the plug-in's Start menu entry for the diagnostic command.
    for (const ProgramEntry& entry : {plugin_entries[0], engine_entries[0]}) {
        const std::wstring key = kUninstallKey + L"\\" + entry.key;
        EXPECT_EQ(registry_text(key, L"HelpLink"), L"https://www.velmorasonics.com/support");
        EXPECT_EQ(registry_text(key, L"URLInfoAbout"), L"https://www.velmorasonics.com");
        // Windows writes DisplayIcon from it; wine keeps only the product's icon.
        wchar_t icon[MAX_PATH] = {};
        DWORD length = MAX_PATH;
        EXPECT_EQ(MsiGetProductInfoW(entry.key.c_str(), INSTALLPROPERTY_PRODUCTICON, icon, &length),
                  0u);
        EXPECT_TRUE(fs::exists(icon)) << "the product's icon: " << narrow(icon);
    }
    // The all-users Start menu on Windows; wine puts it into the user's.
    const fs::path menu = L"Bravuna Lyreon\\Bravuna Lyreon diagnostics.lnk";
    const fs::path windows_menu =
        expand(L"%ProgramData%\\Microsoft\\Windows\\Start Menu\\Programs");
    const fs::path wine_menu = expand(L"%APPDATA%\\Microsoft\\Windows\\Start Menu\\Programs");
    EXPECT_TRUE(fs::exists(windows_menu / menu) || fs::exists(wine_menu / menu));

    // The version resources and the signatures, as Windows reads them.
    for (const std::wstring& binary : {kClap, kDoctor, kEngine}) {
        const auto resource = version_resource(binary);
        ASSERT_TRUE(resource.has_value()) << narrow(binary);
        EXPECT_EQ(resource->version, (std::array<WORD, 4>{VELMORA_VERSION_NUMBERS}));
        EXPECT_EQ(resource->file_version, kVersion);
        EXPECT_EQ(resource->company, L"Velmora Sonics, Inc");
        EXPECT_EQ(resource->copyright.substr(0, 2), L"\x00A9 ");
        EXPECT_FALSE(resource->description.empty());
        const SignatureCheck check = check_signature(binary);
        EXPECT_EQ(check.verdict, 0) << check.seen;
    }
    EXPECT_EQ(version_resource(kClap)->product, L"Bravuna Lyreon");
    EXPECT_EQ(version_resource(kDoctor)->product, L"Bravuna Lyreon");
    EXPECT_EQ(version_resource(kEngine)->product, L"Quorval Reference Engine");
    for (const std::wstring& msi : {kPluginMsi, kEngineMsi}) {
        const SignatureCheck check = check_signature(msi);
        EXPECT_EQ(check.verdict, 0) << check.seen;
    }
    // The check can fail: the unsigned module of the build tree has no signature.
    EXPECT_EQ(check_signature(build_file(VELMORA_PLUGIN_MODULE)).verdict, TRUST_E_NOSIGNATURE);

    // The diagnostic command beside the product finds the installation good (exit 0), and
    // refuses an engine signed by a certificate the plug-in does not pin (exit 1). Both reports
    // are the docs' samples (package.doc_samples compares them), and so is Product.xml.
    const fs::path samples = build_file(VELMORA_DOC_SAMPLE_DIR);
    fs::create_directories(samples);
    EXPECT_EQ(run_to_file(L"\"" + kDoctor + L"\" --load", samples / L"windows-good.txt"), 0u);
    const fs::path engine_copy = samples / L"engine.dll";
    fs::copy_file(kEngine, engine_copy, fs::copy_options::overwrite_existing);
    fs::copy_file(build_file(VELMORA_UNPINNED_ENGINE), kEngine,
                  fs::copy_options::overwrite_existing);
    EXPECT_EQ(run_to_file(L"\"" + kDoctor + L"\"", samples / L"windows-refused.txt"), 1u);
    fs::copy_file(engine_copy, kEngine, fs::copy_options::overwrite_existing);
    fs::remove(engine_copy);
    fs::copy_file(kProductFolder + L"Product.xml", samples / L"product-xml.txt",
                  fs::copy_options::overwrite_existing);
    {
        Host host(kClap);
        ASSERT_TRUE(host.init());
        EXPECT_GT(host.play(40), 0.01f) << "the installed plug-in is silent";
    }
    const std::string log = read_file(plugin_log());
    EXPECT_NE(log.find("Engine path:"), std::string::npos);
    EXPECT_NE(log.find(narrow(kEngine)), std::string::npos)
        << "the log does not name the installed engine";

    // The silent uninstall commands of the installed-programs entries, waited for.
    EXPECT_EQ(run(plugin_entries[0].quiet_uninstall), 0u);
    EXPECT_FALSE(fs::exists(kClap));
    EXPECT_FALSE(fs::exists(kProductFolder));
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), std::nullopt);
    EXPECT_TRUE(installed_programs(L"Bravuna Lyreon").empty());
    EXPECT_EQ(registry_text(kEngineKey, L"path_x64"), kEngine)
        << "the engine is not ours to remove";
    EXPECT_TRUE(fs::exists(kEngine));

    EXPECT_FALSE(fs::exists((wine_menu / menu).parent_path())) << "the Start menu entry stayed";
    EXPECT_EQ(run(engine_entries[0].quiet_uninstall), 0u);
    EXPECT_TRUE(fs::exists(plugin_log())) << "the user's log must stay";
    const MachineState after = machine_state();
    EXPECT_EQ(before, after) << difference(before, after);
}

// The plug-in installed before the engine: init fails with the boxes the user sees, and succeeds
// once the engine's installer has run, with no reinstall of the plug-in. Then a repair brings back
// a deleted .clap and a deleted base_dir.
TEST(Installers, PluginFirstThenEngineThenRepair) {
    install(kPluginMsi);
    std::vector<BoxWatcher::Box> boxes;
    {
        BoxWatcher watcher;
        Host host(kClap);
        EXPECT_FALSE(host.init());
        boxes = watcher.boxes();
    }
    ASSERT_EQ(boxes.size(), 2u) << "no box at all means wine had no display";
    EXPECT_EQ(boxes[0].caption, L"Quorval Engine");
    EXPECT_EQ(boxes[0].text,
              L"Can't find Quorval Engine install directory, please reinstall product");
    EXPECT_EQ(boxes[1].caption, L"Velmora Sonics, Inc Bravuna Lyreon");
    EXPECT_EQ(boxes[1].text, L"The engine was not found: ");

    install(kEngineMsi);
    {
        Host host(kClap);
        ASSERT_TRUE(host.init());
        EXPECT_GT(host.play(40), 0.01f);
    }

    // Repair, as wine runs it (Windows: msiexec /fa <package>).
    fs::remove(kClap);
    delete_registry_value(kProductKey, L"base_dir");
    install(kPluginMsi, L"REINSTALL=ALL REINSTALLMODE=vomus");
    EXPECT_TRUE(fs::exists(kClap));
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), kProductFolder);
    EXPECT_EQ(installed_programs(L"Bravuna Lyreon").size(), 1u);
    {
        Host host(kClap);
        EXPECT_TRUE(host.init());
    }
}

// An older version in a folder of the user's choosing, then this one over it: the new files in
// the same folder, one installed-programs entry, nothing of the older one left. Installing the
// older one again is refused with a message and changes nothing.
TEST(Installers, UpgradeKeepsTheFolderAndDowngradeIsRefused) {
    const MachineState before = machine_state();
    // Windows Installer gives a folder property its trailing backslash.
    const std::wstring folder = L"C:\\Audio Plugins\\Lyreon\\";
    install(kOlderPluginMsi, L"INSTALLDIR=\"C:\\Audio Plugins\\Lyreon\"");
    const auto older = installed_programs(L"Bravuna Lyreon");
    ASSERT_EQ(older.size(), 1u);
    EXPECT_EQ(older[0].version, kOlderVersion);
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder);
    EXPECT_TRUE(same_file(kClap, build_file(VELMORA_OLDER_STAGED_CLAP))) << "not the older .clap";

    install(kPluginMsi);
    const auto current = installed_programs(L"Bravuna Lyreon");
    ASSERT_EQ(current.size(), 1u);
    EXPECT_EQ(current[0].version, kVersion);
    EXPECT_NE(current[0].key, older[0].key);
    EXPECT_FALSE(product_installed(older[0].key));
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder) << "the chosen folder was lost";
    EXPECT_TRUE(same_file(kClap, build_file(VELMORA_STAGED_CLAP))) << "not the new .clap";
    EXPECT_NE(read_file(folder + L"Product.xml").find("version=\"" VELMORA_VERSION "\""),
              std::string::npos);

    const MsiRun downgrade = msiexec(L"/i \"" + kOlderPluginMsi + L"\"");
    EXPECT_EQ(downgrade.code, static_cast<DWORD>(ERROR_INSTALL_FAILURE));
    // Refused by the downgrade condition, whose message the user sees (a silent run only logs
    // the failed condition).
    EXPECT_NE(downgrade.log.find("WIX_DOWNGRADE_DETECTED = " + narrow(current[0].key)),
              std::string::npos);
    EXPECT_EQ(launch_condition_message(kOlderPluginMsi, L"NOT WIX_DOWNGRADE_DETECTED"),
              L"A newer version of Bravuna Lyreon is already installed. Uninstall it first to "
              L"install this version.");
    EXPECT_EQ(installed_programs(L"Bravuna Lyreon").size(), 1u);
    EXPECT_TRUE(same_file(kClap, build_file(VELMORA_STAGED_CLAP))) << "not the new .clap";

    EXPECT_EQ(run(current[0].quiet_uninstall), 0u);
    EXPECT_FALSE(fs::exists(folder));
    const MachineState after = machine_state();
    EXPECT_EQ(before, after) << difference(before, after);
}

// A host holds the older plug-in while the newer one is installed: Windows Installer replaces
// the file at the next restart and says so (3010), and the host keeps playing meanwhile.
TEST(Installers, UpgradeWhileAHostHoldsThePlugin) {
    install(kEngineMsi);
    install(kOlderPluginMsi);
    {
        Host host(kClap);
        ASSERT_TRUE(host.init());
        EXPECT_GT(host.play(20), 0.01f);
        const MsiRun upgrade = msiexec(L"/i \"" + kPluginMsi + L"\"");
        EXPECT_EQ(upgrade.code, static_cast<DWORD>(ERROR_SUCCESS_REBOOT_REQUIRED));
        EXPECT_GT(host.play(20), 0.01f) << "the host stopped working during the upgrade";
        const auto entries = installed_programs(L"Bravuna Lyreon");
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].version, kVersion);
        const auto pending = registry_text(L"System\\CurrentControlSet\\Control\\Session Manager",
                                           L"PendingFileRenameOperations");
        ASSERT_TRUE(pending.has_value()) << "nothing is scheduled for the restart";
        EXPECT_NE(pending->find(L"Bravuna Lyreon.clap"), std::wstring::npos);
    }
    // The restart applies the scheduled replacement.
    EXPECT_EQ(run(L"wineboot.exe -r"), 0u);
    EXPECT_TRUE(same_file(kClap, build_file(VELMORA_STAGED_CLAP))) << "not the new .clap";
    Host host(kClap);
    EXPECT_TRUE(host.init());
}

// An upgrade given another folder on the command line installs there, though the installed
// version remembers its own: the plug-in's folder and the engine's, and nothing is left in the
// folders they leave.
TEST(Installers, UpgradeToAFolderGivenOnTheCommandLine) {
    // An empty folder that was there before: it stays, unlike the folders the installers make.
    fs::create_directory(L"C:\\Audio");
    const MachineState before = machine_state();
    install(kOlderEngineMsi, L"ENGINEDIR=\"C:\\Audio\\Engines\\Quorval\"");
    install(kOlderPluginMsi, L"INSTALLDIR=\"C:\\Audio Plugins\\Lyreon\"");
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), L"C:\\Audio Plugins\\Lyreon\\");

    install(kEngineMsi, L"ENGINEDIR=\"C:\\Engines\\Quorval\"");
    install(kPluginMsi,
            L"INSTALLDIR=\"C:\\Plugins\\Bravuna Lyreon\" CLAPDIR=\"C:\\Hosts\\CLAP\\Velmora\"");
    const std::wstring folder = L"C:\\Plugins\\Bravuna Lyreon\\";
    const std::wstring clap = L"C:\\Hosts\\CLAP\\Velmora\\Bravuna Lyreon.clap";
    EXPECT_EQ(registry_text(kProductKey, L"clap_path"), clap);
    EXPECT_FALSE(fs::exists(kClap));
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder);
    EXPECT_EQ(registry_text(kEngineKey, L"path_x64"), L"C:\\Engines\\Quorval\\QuorvalEngine.dll");
    EXPECT_NE(read_file(folder + L"Product.xml").find("version=\"" VELMORA_VERSION "\""),
              std::string::npos);
    EXPECT_TRUE(fs::exists(L"C:\\Engines\\Quorval\\QuorvalEngine.dll"));
    // The older versions' folders went with them, and the empty folders made above them.
    EXPECT_FALSE(fs::exists(L"C:\\Audio Plugins"));
    EXPECT_FALSE(fs::exists(L"C:\\Audio\\Engines"));
    EXPECT_TRUE(fs::exists(L"C:\\Audio"));
    const auto entries = installed_programs(L"Bravuna Lyreon");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].location, folder);
    {
        Host host(clap);
        EXPECT_TRUE(host.init()) << "the plug-in does not find the moved engine";
    }
    // A repair keeps the plug-in's folder too.
    fs::remove(clap);
    install(kPluginMsi, L"REINSTALL=ALL REINSTALLMODE=vomus");
    EXPECT_TRUE(fs::exists(clap));
    EXPECT_FALSE(fs::exists(kClap));

    EXPECT_EQ(run(entries[0].quiet_uninstall), 0u);
    EXPECT_EQ(run(installed_programs(L"Quorval Reference Engine").at(0).quiet_uninstall), 0u);
    EXPECT_FALSE(fs::exists(L"C:\\Plugins"));
    EXPECT_FALSE(fs::exists(L"C:\\Hosts"));
    EXPECT_FALSE(fs::exists(L"C:\\Engines"));
    EXPECT_TRUE(fs::exists(L"C:\\Audio"));
    const MachineState after = machine_state();
    EXPECT_EQ(before, after) << difference(before, after);
}

// A repair keeps a chosen folder when base_dir, the value the plug-in reads, is gone: the
// installer remembers the folder in a value of its own. And when that one is gone instead, as
// after an older version that wrote only base_dir, base_dir still names the folder.
TEST(Installers, RepairAfterBaseDirWasDeleted) {
    const std::wstring folder = L"C:\\Audio Plugins\\Lyreon\\";
    install(kPluginMsi, L"INSTALLDIR=\"C:\\Audio Plugins\\Lyreon\"");
    for (const wchar_t* lost : {L"base_dir", L"install_dir"}) {
        SCOPED_TRACE(narrow(lost));
        delete_registry_value(kProductKey, lost);
        fs::remove(folder + L"Product.xml");
        install(kPluginMsi, L"REINSTALL=ALL REINSTALLMODE=vomus");
        EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder);
        EXPECT_EQ(registry_text(kProductKey, L"install_dir"), folder);
        EXPECT_TRUE(fs::exists(folder + L"Product.xml"));
        EXPECT_FALSE(fs::exists(kProductFolder)) << "the repair moved the product folder";
    }
    EXPECT_EQ(run(installed_programs(L"Bravuna Lyreon").at(0).quiet_uninstall), 0u);
    EXPECT_FALSE(fs::exists(folder));
}

// The setup, silently (/S): it leaves the machine exactly as the two packages installed one after
// the other do, files, keys and values, and their uninstall leaves it as it was. A later version's
// setup upgrades in place, keeping a folder chosen with /D=; an older one is refused with the
// failing package's exit code, and its log says why.
TEST(Installers, SetupInstallsWhatThePackagesInstall) {
    const MachineState before = machine_state();
    install(kEngineMsi);
    install(kPluginMsi);
    const auto by_packages = comparable(machine_state());
    const auto values_by_packages = product_values();
    uninstall_both();
    EXPECT_EQ(machine_state(), before);

    EXPECT_EQ(run(L"\"" + kSetup + L"\" /S"), 0u);
    // msiexec read the packages from a folder of the setup's own under Windows' Temp folder, where
    // no program of the user's without elevation may change them, and the setup removed it.
    for (const wchar_t* name : {L"Quorval-Reference-Engine-", L"Bravuna-Lyreon-"}) {
        const std::string log = read_file(expand(L"%TEMP%\\") + name + kVersion + L"-install.log");
        const std::string key = "OriginalDatabase = ";
        const std::size_t at = log.find(key);
        ASSERT_NE(at, std::string::npos) << narrow(name);
        std::string package = log.substr(at + key.size(), log.find('\n', at) - at - key.size());
        if (!package.empty() && package.back() == '\r') {
            package.pop_back();
        }
        const std::string windows_temp = narrow(expand(L"%WINDIR%\\Temp\\"));
        EXPECT_EQ(_strnicmp(package.c_str(), windows_temp.c_str(), windows_temp.size()), 0)
            << package;
        EXPECT_FALSE(fs::exists(fs::path(package).parent_path())) << package;
    }
    const auto by_setup = comparable(machine_state());
    EXPECT_EQ(by_setup, by_packages) << difference(by_packages, by_setup);
    EXPECT_EQ(product_values(), values_by_packages);
    EXPECT_EQ(installed_programs(L"Bravuna Lyreon").size(), 1u);
    EXPECT_EQ(installed_programs(L"Quorval Reference Engine").size(), 1u);
    uninstall_both();
    const MachineState after_setup = machine_state();
    EXPECT_EQ(before, after_setup) << difference(before, after_setup);

    // The setup's own version resource and signature.
    const auto resource = version_resource(kSetup);
    ASSERT_TRUE(resource.has_value());
    EXPECT_EQ(resource->version, (std::array<WORD, 4>{VELMORA_VERSION_NUMBERS}));
    EXPECT_EQ(resource->company, L"Velmora Sonics, Inc");
    const SignatureCheck check = check_signature(kSetup);
    EXPECT_EQ(check.verdict, 0) << check.seen;

    // Upgrade in place: the older version into a chosen folder (/D= last, unquoted), then this one.
    const std::wstring folder = L"C:\\Audio Plugins\\Lyreon\\";
    const std::wstring clap = L"C:\\Audio Plugins\\CLAP\\Bravuna Lyreon.clap";
    EXPECT_EQ(run(L"\"" + kOlderSetup +
                  L"\" /S /CLAPDIR=\"C:\\Audio Plugins\\CLAP\" /D=C:\\Audio Plugins\\Lyreon"),
              0u);
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder);
    EXPECT_EQ(registry_text(kProductKey, L"clap_path"), clap);
    EXPECT_EQ(run(L"\"" + kSetup + L"\" /S"), 0u);
    EXPECT_EQ(registry_text(kProductKey, L"base_dir"), folder) << "the chosen folder was lost";
    EXPECT_EQ(registry_text(kProductKey, L"clap_path"), clap) << "the plug-in's folder was lost";
    EXPECT_FALSE(fs::exists(kClap));
    for (const wchar_t* name : {L"Bravuna Lyreon", L"Quorval Reference Engine"}) {
        const auto entries = installed_programs(name);
        ASSERT_EQ(entries.size(), 1u) << narrow(name);
        EXPECT_EQ(entries[0].version, kVersion);
    }

    // The older setup now fails at the engine's package, with its exit code; its log holds the
    // message the wizard shows.
    EXPECT_EQ(run(L"\"" + kOlderSetup + L"\" /S"), static_cast<DWORD>(ERROR_INSTALL_FAILURE));
    const std::string log = read_file(
        expand(L"%TEMP%\\Quorval-Reference-Engine-" VELMORA_WIDE_OLDER_VERSION L"-install.log"));
    EXPECT_NE(log.find("WIX_DOWNGRADE_DETECTED"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(installed_programs(L"Bravuna Lyreon").at(0).version, kVersion);

    uninstall_both();
    // The upgrade kept the record of the folders the first installation made above the chosen one.
    EXPECT_FALSE(fs::exists(L"C:\\Audio Plugins"));
    const MachineState after = machine_state();
    EXPECT_EQ(before, after) << difference(before, after);
}

// The wizard as a musician walks it (under Xvfb): welcome, licence, folder, progress, finish, each
// page's title checked and each page kept as a picture; the finish page says what went where.
// Then an older version's setup: the engine's package fails, and the wizard says so with the
// package's message and its log.
TEST(Installers, SetupWizard) {
    const Started setup = start(L"\"" + kSetup + L"\"");
    const struct {
        const char* picture;
        std::wstring title;
    } pages[] = {
        {"setup-1-welcome", L"Welcome to Bravuna Lyreon " + kVersion},
        {"setup-2-licence", L"License Agreement"},
        {"setup-3-folder", L"Choose Install Location"},
        {"setup-4-progress", L"Installation Complete"},
        {"setup-5-finish", L"Bravuna Lyreon is installed"},
    };
    for (const auto& page : pages) {
        const HWND window = wait_for(setup.id, false, page.title);
        ASSERT_NE(window, nullptr);
        screenshot(window, page.picture);
        if (std::string(page.picture) == "setup-5-finish") {
            const std::wstring texts = window_texts(window);
            EXPECT_NE(texts.find(L"Plug-in: " + kClap), std::wstring::npos) << narrow(texts);
            EXPECT_NE(texts.find(L"Engine: " + kEngine), std::wstring::npos);
            EXPECT_NE(texts.find(L"lyreon-doctor.exe"), std::wstring::npos);
        }
        press(window, 1);
    }
    EXPECT_EQ(wait_exit(setup), 0u);
    EXPECT_TRUE(fs::exists(kClap));
    EXPECT_EQ(registry_text(kEngineKey, L"path_x64"), kEngine);

    const Started older = start(L"\"" + kOlderSetup + L"\"");
    for (const wchar_t* title :
         {L"Welcome to Bravuna Lyreon", L"License Agreement", L"Choose Install Location"}) {
        const HWND window = wait_for(older.id, false, title);
        ASSERT_NE(window, nullptr);
        press(window, 1);
    }
    const HWND box = wait_for(older.id, true, L"could not be installed");
    ASSERT_NE(box, nullptr);
    screenshot(box, "setup-6-failure");
    const std::wstring text = window_texts(box);
    EXPECT_NE(text.find(L"Quorval Reference Engine could not be installed (exit code 1603)"),
              std::wstring::npos)
        << narrow(text);
    EXPECT_NE(text.find(L"A newer version of"), std::wstring::npos) << narrow(text);
    EXPECT_NE(text.find(L"-install.log"), std::wstring::npos) << narrow(text);
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    const HWND aborted = wait_for(older.id, false, L"Installation Aborted");
    ASSERT_NE(aborted, nullptr);
    press(aborted, 2);
    EXPECT_EQ(wait_exit(older), static_cast<DWORD>(ERROR_INSTALL_FAILURE));
    EXPECT_EQ(installed_programs(L"Bravuna Lyreon").at(0).version, kVersion);
}
