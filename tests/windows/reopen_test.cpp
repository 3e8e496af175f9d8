// A song saved and reopened twenty times in a host with real hosts' habits, with the real module
// loaded by LoadLibraryW and the signed Windows reference engine; then the log the module left.

#include "engine/registry_fixture.h"
#include "fixtures/reopen_scenario.h"
#include "windows/host_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>

TEST(WindowsReopen, ASavedSongReopensTwentyTimesPlayingTheSameWithoutAnErrorLine) {
    // Registry entries pointing at the signed reference engine for the whole test.
    const ScopedRegistry registry(
        installed_product_registry(test_pki_path("signed/reference-engine.dll")));
    HMODULE module = LoadLibraryW(plugin_module_path().c_str());
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
    const auto* entry =
        reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(VELMORA_PLUGIN_MODULE));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    // Twenty save-and-reopen cycles through the factory; the figures are checked after the module
    // is released.
    const ReopenFigures figures = reopen_song(factory, 20);
    // deinit and FreeLibrary come before the log is read, so the module has finished writing it.
    entry->deinit();
    FreeLibrary(module);
    EXPECT_EQ(figures.good_reopens, 20);

    wchar_t folder[MAX_PATH] = {};
    ASSERT_EQ(SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, folder), S_OK);
    const std::filesystem::path path = std::filesystem::path(folder) / L"Velmora Sonics, Inc" /
                                       L"Bravuna Lyreon" /
                                       L"Bravuna Lyreon_CLAP_windows_host_tests.log";
    std::ifstream file(path, std::ios::binary);
    const std::string log((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    ASSERT_FALSE(log.empty()) << path;
    // The log must end in '@'.
    EXPECT_EQ(log.back(), '@');
    int error_lines = 0;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        // rfind at position 0 tests for the prefix E:; every such line counts and is reported as
        // its own failure.
        if (line.rfind("E:", 0) == 0) {
            ++error_lines;
            ADD_FAILURE() << line;
        }
    }
    std::printf("log: %zu bytes, %d error lines\n", log.size(), error_lines);
}
