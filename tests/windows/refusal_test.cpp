// The real module under wine, loaded as a Windows host loads it, with engines that must be
// refused. Each refusal shows the user its real message box (Xvfb gives wine a display) and no
// code of the refused engine runs: the test engine leaves a marker file when it is loaded.

#include "engine/registry_fixture.h"
#include "windows/box_watcher.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "plugin/clap_api.h"

#include <filesystem>
#include <string>
#include <vector>

namespace {

// Caption of the plug-in's own refusal boxes; the missing install key case expects another caption
// first.
const std::wstring kCaption = L"Velmora Sonics, Inc Bravuna Lyreon";

// Widens byte by byte, which gives the right text only for ASCII.
std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

// The module's Unix path on wine's Z: drive with every / turned into \, so /a/b.clap becomes
// Z:\a\b.clap.
std::wstring module_path() {
    std::wstring path = L"Z:" + wide(VELMORA_PLUGIN_MODULE);
    for (wchar_t& c : path) {
        c = c == L'/' ? L'\\' : c;
    }
    return path;
}

// Escapes backslash and double quote for a quoted .reg value, so C:\x becomes C:\\x.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        if (c == '\\' || c == '"') {
            out += '\\';
        }
        out += c;
    }
    return out;
}

// Registry text for the install folder; every case has it, so only the engine key differs between
// cases.
std::string install_folder_key() {
    return "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
           "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n";
}

std::string engine_key(const std::string& path) {
    return "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
           "\"path_x64\"=\"" +
           escaped(path) + "\"\r\n";
}

// A host with no extensions and no-op callbacks.
const clap_host_t kHost{CLAP_VERSION_INIT, nullptr, "refusal host", "Velmora Sonics, Inc", "",
                        "1.0",
                        [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                        [](const clap_host_t*) {}, [](const clap_host_t*) {},
                        [](const clap_host_t*) {}};

// Loads the module, creates one instance and runs its init; the module is released afterwards.
bool init_through_the_module() {
    const HMODULE module = LoadLibraryW(module_path().c_str());
    EXPECT_NE(module, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
    if (module == nullptr) {
        return false;
    }
    const auto* entry =
        reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
    bool initialised = false;
    // An instance is made only when the entry exists and its init succeeds; the instance's init
    // result is the answer, and instance and entry are ended before the library is freed.
    if (entry != nullptr && entry->init(VELMORA_PLUGIN_MODULE)) {
        const auto* factory = static_cast<const clap_plugin_factory_t*>(
            entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
        const clap_plugin_t* plugin = factory->create_plugin(
            factory, &kHost, factory->get_plugin_descriptor(factory, 0)->id);
        initialised = plugin->init(plugin);
        plugin->destroy(plugin);
        entry->deinit();
    }
    FreeLibrary(module);
    return initialised;
}

struct RefusalCase {
    const char* name;
    const char* engine; // a file of the test PKI's signed/ folder, or null for no engine key
    std::vector<std::pair<std::wstring, std::wstring>> boxes; // caption, text; %s: the path
};

// Each case gets a marker path the test engine writes when loaded; it is removed before and after,
// so a leftover file cannot pass for a load.
class Refusal : public ::testing::TestWithParam<RefusalCase> {
protected:
    void SetUp() override {
        // The process id in the name keeps parallel test processes apart.
        marker_ = std::filesystem::temp_directory_path() /
                  ("lyreon-engine-loaded-" + std::to_string(GetCurrentProcessId()));
        std::filesystem::remove(marker_);
        SetEnvironmentVariableW(L"VELMORA_ENGINE_LOAD_MARKER", marker_.wstring().c_str());
    }
    void TearDown() override {
        SetEnvironmentVariableW(L"VELMORA_ENGINE_LOAD_MARKER", nullptr);
        std::filesystem::remove(marker_);
    }
    std::filesystem::path marker_;
};

// Replaces the first %s with the engine path; text without %s comes back unchanged.
std::wstring with_path(std::wstring text, const std::string& path) {
    const std::size_t at = text.find(L"%s");
    if (at != std::wstring::npos) {
        text.replace(at, 2, wide(path));
    }
    return text;
}

} // namespace

TEST_P(Refusal, ShowsItsMessageBoxAndRunsNoEngineCode) {
    const RefusalCase& refusal = GetParam();
    std::string registry = "Windows Registry Editor Version 5.00\r\n\r\n" + install_folder_key();
    std::string path;
    if (refusal.engine != nullptr) {
        path = test_pki_path(std::string("signed/") + refusal.engine);
        registry += engine_key(path);
    }
    // The registry text is in place only while scoped lives.
    const ScopedRegistry scoped(registry);
    std::vector<BoxWatcher::Box> boxes;
    {
        // The watcher lives through the whole init, and its boxes are taken before it ends.
        BoxWatcher watcher;
        EXPECT_FALSE(init_through_the_module());
        boxes = watcher.boxes();
    }
    // Counts must match before boxes are compared in order.
    ASSERT_EQ(boxes.size(), refusal.boxes.size())
        << "no box at all means wine had no display: the test run starts Xvfb";
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(boxes[i].caption, refusal.boxes[i].first) << "box " << i;
        EXPECT_EQ(boxes[i].text, with_path(refusal.boxes[i].second, path)) << "box " << i;
    }
    // The marker's absence shows no code of the refused engine ran.
    EXPECT_FALSE(std::filesystem::exists(marker_)) << "the refused engine's code ran";
}

// With no engine key two boxes are expected in order, and the second text ends after the colon
// because path stays empty; each name becomes the test's name through the last argument.
INSTANTIATE_TEST_SUITE_P(
    Engines, Refusal,
    ::testing::Values(
        RefusalCase{"NoEngineKey",
                    nullptr,
                    {{L"Quorval Engine",
                      L"Can't find Quorval Engine install directory, please reinstall product"},
                     {kCaption, L"The engine was not found: "}}},
        RefusalCase{"MissingFile", "missing.dll", {{kCaption, L"The engine was not found: %s"}}},
        RefusalCase{"Unsigned", "unsigned.dll", {{kCaption, L"The engine at %s is invalid"}}},
        RefusalCase{"ChangedAfterSigning",
                    "tampered.dll",
                    {{kCaption, L"The engine at %s is invalid"}}},
        RefusalCase{"UnpinnedSerial", "unpinned.dll", {{kCaption, L"The engine at %s is invalid"}}},
        RefusalCase{"SixteenByteSerial",
                    "long-serial.dll",
                    {{kCaption, L"The engine at %s is invalid"}}},
        RefusalCase{"UntrustedRoot",
                    "foreign-root.dll",
                    {{kCaption, L"The engine at %s is invalid"}}}),
    [](const ::testing::TestParamInfo<RefusalCase>& param) { return param.param.name; });

// The same module with the pinned, trusted test engine: no box, and the engine was loaded. This
// proves that the marker and the watcher see what they are meant to see.
TEST(RefusalControl, TrustedEngineLoadsWithoutABox) {
    // A name apart from the parameterised cases' markers, with the process id.
    const std::filesystem::path marker = std::filesystem::temp_directory_path() /
                                         ("lyreon-engine-loaded-control-" +
                                          std::to_string(GetCurrentProcessId()));
    std::filesystem::remove(marker);
    SetEnvironmentVariableW(L"VELMORA_ENGINE_LOAD_MARKER", marker.wstring().c_str());
    const ScopedRegistry scoped("Windows Registry Editor Version 5.00\r\n\r\n" +
                                install_folder_key() +
                                engine_key(test_pki_path("signed/pinned.dll")));
    BoxWatcher watcher;
    EXPECT_TRUE(init_through_the_module());
    // No box and a written marker together show the watcher and marker work when nothing is
    // refused.
    EXPECT_TRUE(watcher.boxes().empty());
    EXPECT_TRUE(std::filesystem::exists(marker));
    // Cleared and removed by hand, since this test has no fixture.
    SetEnvironmentVariableW(L"VELMORA_ENGINE_LOAD_MARKER", nullptr);
    std::filesystem::remove(marker);
}
