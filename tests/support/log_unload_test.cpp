#include "platform/library.h"
#include "support/paths.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

namespace fs = std::filesystem;

namespace {

using InitLog = void (*)(const char*, const char*);

// The probe library's path for the platform's loader (a Unix path under wine becomes Z:\...).
std::u16string probe_path() {
    std::string path = VELMORA_LOG_UNLOAD_PROBE;
#ifdef _WIN32
    if (!path.empty() && path[0] == '/') {
        path = "Z:" + path;
    }
    for (char& c : path) {
        c = c == '/' ? '\\' : c;
    }
#endif
    return velmora::utf8_to_utf16(path);
}

// Loads the probe library, opens the log in it, checks that the log is open and unloads it.
void open_log_and_unload(const char* vendor, const char* product_name, const fs::path& log) {
    std::uint32_t error = 0;
    void* library = velmora::platform::load_library(probe_path(), &error);
    ASSERT_NE(library, nullptr) << "error " << error;
    const auto init_log =
        reinterpret_cast<InitLog>(velmora::platform::find_symbol(library, "probe_init_log"));
    ASSERT_NE(init_log, nullptr);
    init_log(vendor, product_name);

    const std::string open_bytes = read_bytes(log);
    EXPECT_TRUE(open_bytes.ends_with(std::string("probe") + std::string(kLineEnd)));
    velmora::platform::free_library(library);
}

} // namespace

using LogUnload = SupportFolderTest;

TEST_F(LogUnload, UnloadingTheLibraryClosesTheLog) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
    const std::u16string folder = joined({app_data(), u"Velmora Sonics, Inc", u"Bravuna Lyreon"});
    const fs::path log = fs_path(joined({folder, u"Bravuna Lyreon_CLAP_unit_tests.log"}));

#ifdef _WIN32
    // The prefix's roaming folder: C:\users\<user>\AppData\Roaming.
    EXPECT_TRUE(app_data().ends_with(u"\\AppData\\Roaming"));
#endif
    open_log_and_unload("Velmora Sonics, Inc", "Bravuna Lyreon", log);

    const std::string bytes = read_bytes(log);
    std::string rest;
    const auto lines = split_lines(bytes, rest);
    EXPECT_EQ(rest, "@");
    ASSERT_GE(lines.size(), 2u);
    EXPECT_TRUE(lines[lines.size() - 2].ends_with(std::string(79, '-')));
    EXPECT_TRUE(std::regex_search(lines.back(), std::regex(" closed on: .*\\d\\d:\\d\\d:\\d\\d")))
        << lines.back();
    // No line end on disk but the platform's.
    EXPECT_EQ(std::count(bytes.begin(), bytes.end(), '\n'), static_cast<long>(lines.size()));
    EXPECT_EQ(std::distance(fs::directory_iterator(log.parent_path()), fs::directory_iterator()),
              1);
}

TEST_F(LogUnload, LogLeftOpenByAnEarlierProcessIsBackedUp) {
    const std::u16string folder = velmora::product_data_folder(vendor, u"Bravuna Lyreon");
    const fs::path log = fs_path(joined({folder, u"Bravuna Lyreon_CLAP_unit_tests.log"}));
    const std::string unclosed = "I:0x  10:  12:5:process()" + std::string(kLineEnd);
    write_bytes(log, unclosed);

    open_log_and_unload(velmora::utf16_to_utf8(vendor).c_str(), "Bravuna Lyreon", log);

    std::vector<fs::path> backups;
    for (const auto& entry : fs::directory_iterator(log.parent_path())) {
        if (entry.path() != log) {
            backups.push_back(entry.path());
        }
    }
    ASSERT_EQ(backups.size(), 1u);
    EXPECT_TRUE(backups[0].filename().string().starts_with("Bravuna Lyreon_CLAP_unit_tests.log_"));
    EXPECT_EQ(read_bytes(backups[0]), unclosed);
    EXPECT_TRUE(read_bytes(log).ends_with("@"));
}
