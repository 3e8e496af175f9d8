/*
 * Loads the built plug-in module through the platform loader and initializes its CLAP entry with
 * the module's own path. It then has reopen_song save and reopen a song twenty times through the
 * factory, while a scoped registry points at a signed engine. After deinit and unloading, the test
 * reads back the module's log file. The log must end in '@', and every "E:" line in it is a
 * failure.
 */
#include "engine/registry_fixture.h"
#include "fixtures/build_files.h"
#include "fixtures/reopen_scenario.h"
#include "platform/library.h"
#include "support/paths.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

// The real module with the signed reference engine in a host with real hosts' habits: a song is
// saved and reopened twenty times. Afterwards the module is unloaded and its log read back.

namespace {

#ifdef _WIN32
// The engine file name differs only in each platform's library extension.
constexpr const char* kEngineFile = "signed/reference-engine.dll";
#else
constexpr const char* kEngineFile = "signed/reference-engine.so";
#endif

} // namespace

using Reopen = SupportFolderTest;

TEST_F(Reopen, ASavedSongReopensTwentyTimesPlayingTheSameWithoutAnErrorLine) {
    const std::u16string folder = joined({app_data(), u"Velmora Sonics, Inc"});
    // The log folder under app data is removed after the test, so each run starts with no log.
    remove_after_test(folder);
    // Kept alive for the whole test so the module can find the engine during every reopen.
    const ScopedRegistry registry(engine_installation(test_pki_path(kEngineFile)));

    const std::u16string module_path = build_file_path(VELMORA_PLUGIN_MODULE);
    std::uint32_t error = 0;
    void* module = velmora::platform::load_library(module_path, &error);
    ASSERT_NE(module, nullptr) << "error " << error;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module, "clap_entry"));
    // init receives the module path converted from UTF-16 to UTF-8.
    ASSERT_TRUE(entry->init(velmora::utf16_to_utf8(module_path).c_str()));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));

    const ReopenFigures figures = reopen_song(factory, 20);
    // The module is shut down and unloaded before the log is read, so its writing has ended.
    entry->deinit();
    velmora::platform::free_library(module);
    EXPECT_EQ(figures.good_reopens, 20);

    const std::string log = read_bytes(
        fs_path(joined({folder, u"Bravuna Lyreon",
                        u"Bravuna Lyreon_CLAP_" + velmora::host_base_name() + u".log"})));
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), '@');
    std::string rest;
    int error_lines = 0;
    for (const std::string& line : split_lines(log, rest)) {
        if (line.starts_with("E:")) {
            ++error_lines;
            // Each error line is reported on its own, so every one shows, not just the first.
            ADD_FAILURE() << line;
        }
    }
    std::printf("log: %zu bytes, %d error lines\n", log.size(), error_lines);
}
