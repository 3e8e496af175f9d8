/*
 * Puts registry fixtures in place for tests and builds the paths and registry text they use. On
 * Windows, export-format text is parsed into RegistryEntry keys, written through the registry API
 * in the 64-bit view, and deleted in reverse order when the ScopedRegistry goes away. On POSIX,
 * the text is written unchanged to a temporary file, and VELMORA_REGISTRY_FILE points at it until
 * the previous value is restored. The path helpers join a relative path to a build-time folder,
 * and engine_installation escapes an engine path into the installers' registry text.
 */
#include "engine/registry_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <unistd.h>
#endif

namespace {

// Only Windows changes the separators; on POSIX the path comes back as given.
std::string native_path(std::string path) {
#if defined(_WIN32)
    std::replace(path.begin(), path.end(), '/', '\\');
#endif
    return path;
}

#if defined(_WIN32)
// The first call asks for the length in UTF-16 units and the second fills the string. Empty input
// returns early because this API treats a zero source length as an error.
std::wstring widen(const std::string& text) {
    if (text.empty()) {
        return {};
    }
    const int units = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                          nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(),
                        units);
    return wide;
}

// A failing registry call is a fault of the test's surroundings (the wine prefix or its server),
// not of the code under test: the message names the call, the key and the system's error code.
void expect_registry_success(LSTATUS status, const char* call, const std::wstring& key) {
    EXPECT_EQ(status, ERROR_SUCCESS)
        << call << "(HKEY_LOCAL_MACHINE\\" << std::string(key.begin(), key.end())
        << ") failed with system error " << status
        << ": the test registry could not be changed";
}

// sizeof counts the terminating NUL, so sizeof machine_root - 1 is the 19 characters of the
// prefix.
constexpr char machine_root[] = "HKEY_LOCAL_MACHINE\\";

// Reads the text values of the registry export format: [HKEY_LOCAL_MACHINE\...] sections and
// "name"="text" lines with \\ and \" escapes. Comments and blank lines are skipped; anything
// else is a fault of the test's own text.
std::vector<RegistryEntry> parse_fixture(const std::string& content) {
    std::vector<RegistryEntry> entries;
    std::istringstream lines(content);
    std::string line;
    bool first = true;
    while (std::getline(lines, line)) {
        // getline splits on LF only, so a CR LF file leaves a '\r' that must go before the checks
        // below.
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        // The version line is checked but skipped either way, so a wrong header is reported and
        // the rest is still read.
        if (first) {
            first = false;
            EXPECT_EQ(line, "Windows Registry Editor Version 5.00");
            continue;
        }
        if (line.empty() || line[0] == ';') {
            continue;
        }
        // A malformed section, or one of another hive, ends parsing with a failure; the entries
        // read so far are still returned and written.
        if (line.front() == '[' && line.back() == ']') {
            const std::string path = line.substr(1, line.size() - 2);
            // rfind from position 0 checks for a prefix only.
            if (path.rfind(machine_root, 0) != 0) {
                ADD_FAILURE() << "registry fixture: only HKEY_LOCAL_MACHINE keys: " << line;
                return entries;
            }
            // "[HKEY_LOCAL_MACHINE\Software\X]" gives the key "Software\X".
            entries.push_back({widen(path.substr(sizeof machine_root - 1)), {}});
            continue;
        }
        // The name is the text between the leading quote and this first "=" separator.
        const std::size_t equals = line.find("\"=\"");
        // The shortest value line, ""="", is five characters. A value before any section has no
        // key to go to and is refused.
        if (entries.empty() || line.size() < 5 || line.front() != '"' || line.back() != '"' ||
            equals == std::string::npos) {
            ADD_FAILURE() << "registry fixture: not a text value line: " << line;
            return entries;
        }
        std::string text;
        // Copies the text between the separator and the closing quote, and a backslash passes on
        // the character after it. So C:\\Lyreon in the file gives C:\Lyreon, and \" gives a quote.
        // A backslash just before the closing quote is kept as it is.
        for (std::size_t i = equals + 3; i + 1 < line.size(); ++i) {
            if (line[i] == '\\' && i + 2 < line.size()) {
                ++i;
            }
            text += line[i];
        }
        // A value goes to the most recent section.
        entries.back().values.emplace_back(widen(line.substr(1, equals - 1)), widen(text));
    }
    return entries;
}

// A key that can't be created is reported and skipped; the keys after it are still written.
void write_entries(const std::vector<RegistryEntry>& entries) {
    for (const RegistryEntry& entry : entries) {
        HKEY key = nullptr;
        const LSTATUS created = RegCreateKeyExW(HKEY_LOCAL_MACHINE, entry.key.c_str(), 0, nullptr,
                                                0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr, &key,
                                                nullptr);
        expect_registry_success(created, "RegCreateKeyExW", entry.key);
        if (created != ERROR_SUCCESS) {
            continue;
        }
        for (const auto& [name, text] : entry.values) {
            // The byte count includes the terminating NUL, as REG_SZ text is stored: "q" is 4
            // bytes.
            const auto bytes = static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t));
            expect_registry_success(
                RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                               reinterpret_cast<const BYTE*>(text.c_str()), bytes),
                "RegSetValueExW", entry.key);
        }
        RegCloseKey(key);
    }
}

// Removes every key that the fixture named, with its sub-keys, so that the next test starts from
// the same registry. A key that is already gone is fine.
void remove_entries(const std::vector<RegistryEntry>& entries) {
    // Later keys go first. When a parent is named after its sub-key, its tree goes first and the
    // sub-key then reports ERROR_FILE_NOT_FOUND, which is skipped.
    for (auto entry = entries.rbegin(); entry != entries.rend(); ++entry) {
        HKEY key = nullptr;
        LSTATUS status = RegOpenKeyExW(HKEY_LOCAL_MACHINE, entry->key.c_str(), 0,
                                       KEY_ALL_ACCESS | KEY_WOW64_64KEY, &key);
        if (status == ERROR_FILE_NOT_FOUND) {
            continue;
        }
        expect_registry_success(status, "RegOpenKeyExW", entry->key);
        if (status != ERROR_SUCCESS) {
            continue;
        }
        // With no sub-key name, this empties the key of its values and sub-keys but leaves the key
        // itself, which the call below then removes.
        expect_registry_success(RegDeleteTreeW(key, nullptr), "RegDeleteTreeW", entry->key);
        RegCloseKey(key);
        status = RegDeleteKeyExW(HKEY_LOCAL_MACHINE, entry->key.c_str(), KEY_WOW64_64KEY, 0);
        if (status != ERROR_FILE_NOT_FOUND) {
            expect_registry_success(status, "RegDeleteKeyExW", entry->key);
        }
    }
}
#else
// Test processes run side by side: the name carries the process id.
std::string temporary_file_name() {
    // A count per process: with the process id and TempDir, every fixture file gets a name of its
    // own.
    static int count = 0;
    const unsigned long process = static_cast<unsigned long>(getpid());
    std::ostringstream name;
    name << testing::TempDir() << "lyreon-registry-" << process << "-" << ++count << ".reg";
    return name.str();
}

void write_file(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
    // ASSERT in a void helper only leaves this function; the constructor still sets the variable.
    ASSERT_TRUE(file.good()) << path;
}
#endif

} // namespace

ScopedRegistry::ScopedRegistry(const std::string& content) {
#if defined(_WIN32)
    entries_ = parse_fixture(content);
    write_entries(entries_);
#else
    file_ = temporary_file_name();
    write_file(file_, content);
    // The earlier value is kept so the destructor can put it back.
    if (const char* previous = std::getenv("VELMORA_REGISTRY_FILE")) {
        had_previous_ = true;
        previous_ = previous;
    }
    setenv("VELMORA_REGISTRY_FILE", file_.c_str(), 1);
#endif
}

ScopedRegistry::~ScopedRegistry() {
#if defined(_WIN32)
    remove_entries(entries_);
#else
    // Restores the variable as it was, or removes it, before deleting the fixture file.
    if (had_previous_) {
        setenv("VELMORA_REGISTRY_FILE", previous_.c_str(), 1);
    } else {
        unsetenv("VELMORA_REGISTRY_FILE");
    }
    std::remove(file_.c_str());
#endif
}

std::string read_test_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    // EXPECT rather than ASSERT: an unreadable file fails the test and returns an empty string.
    EXPECT_TRUE(file.good()) << path;
    return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
}

// VELMORA_TEST_SOURCE_DIR comes from the build as a macro; this joins it to the relative path.
std::string test_source_path(const std::string& relative) {
    return native_path(std::string(VELMORA_TEST_SOURCE_DIR) + "/" + relative);
}

std::string test_pki_path(const std::string& relative) {
    return native_path(std::string(VELMORA_TEST_PKI_DIR) + "/" + relative);
}

std::string signed_engine_installation() {
#ifdef _WIN32
    return engine_installation(test_pki_path("signed/pinned.dll"));
#else
    return engine_installation(test_pki_path("signed/pinned.so"));
#endif
}

// Doubles each backslash so that the fixture parser's unescaping gives the path back: C:\a becomes
// C:\\a.
std::string engine_installation(const std::string& engine) {
    std::string escaped;
    for (const char c : engine) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    // The base_dir value, and path_x64 as the engine path.
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
           "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
           "\"path_x64\"=\"" +
           escaped + "\"\r\n";
}
