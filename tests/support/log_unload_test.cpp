#include "engine/registry_fixture.h"
#include "fixtures/build_files.h"
#include "fixtures/stub_host.h"
#include "platform/library.h"
#include "support/paths.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace fs = std::filesystem;

namespace {

// The installers' registry values: the product's install folder and the engine library, a copy
// of the scripted engine signed with the test PKI.
std::string installed_product_registry() {
#ifdef _WIN32
    const std::string engine = test_pki_path("signed/pinned.dll");
#else
    const std::string engine = test_pki_path("signed/pinned.so");
#endif
    std::string escaped;
    for (const char c : engine) {
        escaped += c == '\\' ? "\\\\" : std::string(1, c);
    }
    return "Windows Registry Editor Version 5.00\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\r\n"
           "\"base_dir\"=\"C:\\\\Lyreon\"\r\n\r\n"
           "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\r\n"
           "\"path_x64\"=\"" +
           escaped + "\"\r\n";
}

} // namespace

using LogUnload = SupportFolderTest;

// A host loads the plug-in module and initialises one instance, which opens the process log
// after keeping a copy of the log an earlier process left open. The host destroys the instance
// and unloads the module: the log ends with its closing banner and "@".
TEST_F(LogUnload, UnloadingThePluginModuleClosesTheLog) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
#ifdef _WIN32
    // The prefix's roaming folder: C:\users\<user>\AppData\Roaming.
    EXPECT_TRUE(app_data().ends_with(u"\\AppData\\Roaming"));
#endif
    const std::u16string folder =
        velmora::product_data_folder(u"Velmora Sonics, Inc", u"Bravuna Lyreon");
    ASSERT_EQ(folder, joined({app_data(), u"Velmora Sonics, Inc", u"Bravuna Lyreon"}));
    const fs::path log = fs_path(joined({folder, u"Bravuna Lyreon_CLAP_unit_tests.log"}));
    const std::string unclosed = "I:0x  10:  12:5:process()" + std::string(kLineEnd);
    write_bytes(log, unclosed);
    const ScopedRegistry registry(installed_product_registry());

    const std::u16string module_path = build_file_path(VELMORA_PLUGIN_MODULE);
    std::uint32_t error = 0;
    void* module = velmora::platform::load_library(module_path, &error);
    ASSERT_NE(module, nullptr) << "error " << error;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module, "clap_entry"));
    ASSERT_NE(entry, nullptr);
    ASSERT_TRUE(entry->init(velmora::utf16_to_utf8(module_path).c_str()));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    ASSERT_NE(factory, nullptr);
    StubHost host;
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, &host.host, factory->get_plugin_descriptor(factory, 0)->id);
    ASSERT_NE(plugin, nullptr);
    const bool initialised = plugin->init(plugin);
    const std::string open_bytes = read_bytes(log);
    plugin->destroy(plugin);
    entry->deinit();
    velmora::platform::free_library(module);

    EXPECT_TRUE(initialised);
    // While the module was loaded the log was open: its last byte was a line end.
    ASSERT_FALSE(open_bytes.empty());
    EXPECT_TRUE(open_bytes.ends_with(kLineEnd));

    const std::string bytes = read_bytes(log);
    std::string rest;
    const auto lines = split_lines(bytes, rest);
    EXPECT_EQ(rest, "@");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(std::string(79, '-')));
    EXPECT_NE(lines.back().find(" closed on: "), std::string::npos) << lines.back();
    // No line end on disk but the platform's.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(lines.size()));

    // Other test programs of the run share the folder under wine, each with its own log name.
    std::vector<fs::path> backups;
    for (const auto& entry_path : fs::directory_iterator(log.parent_path())) {
        if (entry_path.path() != log && entry_path.path().filename().string().starts_with(
                                            "Bravuna Lyreon_CLAP_unit_tests.log_")) {
            backups.push_back(entry_path.path());
        }
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_EQ(read_bytes(backups[0]), unclosed);
}
