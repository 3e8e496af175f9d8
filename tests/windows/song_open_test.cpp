// A host opening a song of sixteen instances: the real module loaded once by LoadLibraryW, then
// sixteen instances created and initialised in a row over the signed Windows reference engine.
// The figures are printed, not asserted: wine's timing is not the machine's.

#include "engine/registry_fixture.h"
#include "windows/box_watcher.h"
#include "windows/host_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "plugin/clap_api.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

namespace {

// A host with no extensions and no-op callbacks.
const clap_host_t kHost{CLAP_VERSION_INIT,
                        nullptr,
                        "song host",
                        "Velmora Sonics, Inc",
                        "",
                        "1.0",
                        [](const clap_host_t*, const char*) -> const void* { return nullptr; },
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {},
                        [](const clap_host_t*) {}};

// Widens byte by byte, right only for ASCII.
std::wstring wide(const std::string& text) {
    return std::wstring(text.begin(), text.end());
}

} // namespace

// The engine's file is held while an instance has the library loaded: it cannot be renamed away
// (so nothing else can take its path) until the last instance is gone. Then another file put at
// the path is checked afresh, and an unsigned one is refused with the usual box.
TEST(WindowsSongOpen, EngineIsHeldUntilTheLastInstanceAndCheckedAfreshAfter) {
    // A per-process folder, so the engine copy can be renamed and replaced without touching the
    // test PKI's files.
    const std::filesystem::path folder =
        std::filesystem::temp_directory_path() /
        ("lyreon-held-engine-" + std::to_string(GetCurrentProcessId()));
    std::filesystem::create_directories(folder);
    const std::wstring engine = (folder / "engine.dll").wstring();
    const std::wstring moved = (folder / "moved.dll").wstring();
    // The pinned engine is copied in, so the registry names a file this test may move.
    ASSERT_TRUE(CopyFileW(wide(test_pki_path("signed/pinned.dll")).c_str(), engine.c_str(), FALSE));
    // Narrowed wide char by wide char, so the temporary path must be ASCII.
    const ScopedRegistry registry(
        installed_product_registry(std::string(engine.begin(), engine.end())));
    const HMODULE module = LoadLibraryW(plugin_module_path().c_str());
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
    const auto* entry =
        reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
    ASSERT_TRUE(entry->init(VELMORA_PLUGIN_MODULE));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const auto create = [&] {
        return factory->create_plugin(factory, &kHost,
                                      factory->get_plugin_descriptor(factory, 0)->id);
    };

    // Two instances are created first; each init loads the engine.
    const clap_plugin_t* first = create();
    const clap_plugin_t* second = create();
    EXPECT_TRUE(first->init(first));
    EXPECT_TRUE(second->init(second));
    // A rename with no flags fails while an instance holds the engine, with
    // ERROR_SHARING_VIOLATION.
    EXPECT_FALSE(MoveFileExW(engine.c_str(), moved.c_str(), 0));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    first->destroy(first);
    // With the first instance gone, the second still holds the file.
    EXPECT_FALSE(MoveFileExW(engine.c_str(), moved.c_str(), 0)) << "held by the second instance";
    second->destroy(second);
    // Once the last instance is destroyed the rename succeeds and frees the path.
    EXPECT_TRUE(MoveFileExW(engine.c_str(), moved.c_str(), 0)) << "error " << GetLastError();
    // An unsigned engine now sits at the same path; a new instance must check it anew.
    ASSERT_TRUE(
        CopyFileW(wide(test_pki_path("signed/unsigned.dll")).c_str(), engine.c_str(), FALSE));

    std::vector<BoxWatcher::Box> boxes;
    {
        BoxWatcher watcher;
        const clap_plugin_t* third = create();
        // The third init must fail and show the invalid-engine box.
        EXPECT_FALSE(third->init(third));
        third->destroy(third);
        boxes = watcher.boxes();
    }
    ASSERT_EQ(boxes.size(), 1u) << "no box at all means wine had no display";
    // The message names the path exactly as the registry gave it.
    EXPECT_EQ(boxes[0].text, L"The engine at " + engine + L" is invalid");
    entry->deinit();
    FreeLibrary(module);
    // remove_all takes an error_code, so cleanup never throws.
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
}

TEST(WindowsSongOpen, SixteenInstancesInitInARowAndTheirTimesArePrinted) {
    constexpr int kInstances = 16;
    const ScopedRegistry registry(
        installed_product_registry(test_pki_path("signed/reference-engine.dll")));
    const HMODULE module = LoadLibraryW(plugin_module_path().c_str());
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
    const auto* entry =
        reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(VELMORA_PLUGIN_MODULE));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));

    std::vector<const clap_plugin_t*> plugins;
    std::vector<double> init_ms;
    for (int i = 0; i < kInstances; ++i) {
        const clap_plugin_t* plugin =
            factory->create_plugin(factory, &kHost, factory->get_plugin_descriptor(factory, 0)->id);
        ASSERT_NE(plugin, nullptr);
        plugins.push_back(plugin);
        // Only init is timed; create_plugin runs before the clock starts.
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(plugin->init(plugin)) << "instance " << i;
        init_ms.push_back(
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                .count());
    }
    for (const clap_plugin_t* plugin : plugins) {
        plugin->destroy(plugin);
    }
    entry->deinit();
    FreeLibrary(module);

    // The first init is left out: later holds the other 15 times.
    std::vector<double> later(init_ms.begin() + 1, init_ms.end());
    std::sort(later.begin(), later.end());
    // With 15 entries middle is 7, so the median is later[7]; an even count averages the two
    // middle ones.
    const std::size_t middle = later.size() / 2;
    const double median =
        later.size() % 2 == 1 ? later[middle] : (later[middle - 1] + later[middle]) / 2;
    double total = 0;
    for (double ms : init_ms) {
        total += ms;
    }
    // A ratio below 1 means later inits were quicker than the first.
    std::printf("song of %d instances under wine: first init %.1f ms, median of the other %zu "
                "%.1f ms (ratio %.3f), all inits %.1f ms\n",
                kInstances, init_ms.front(), later.size(), median, median / init_ms.front(), total);
}
