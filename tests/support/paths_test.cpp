/*
 * Checks the path helpers: base_name strips the folder and one extension, host_base_name names the
 * running executable, and product_data_folder composes and creates app data, vendor and product
 * folders. The fixture gives each test its own vendor name and removes what it makes afterwards.
 * On POSIX the app data folder is chosen from XDG_DATA_HOME or HOME, and every case here sets
 * both.
 */
#include "support/paths.h"

#include "support/support_folders.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace fs = std::filesystem;

TEST(Paths, BaseNameCutsTheFolderAndTheLastExtension) {
    const struct {
        std::u16string path;
        std::u16string expected;
    } cases[] = {
        {joined({u"C:", u"Apps", u"host.exe"}), u"host"},
        {joined({u"C:", u"Apps", u"My.Host.exe"}), u"My.Host"},
        {joined({u"C:", u"Apps", u"host"}), u"host"},
        {joined({u"C:", u"app.d", u"host"}), u"host"},
        {u"My.Host.exe", u"My.Host"},
        {u"host", u"host"},
        {u"", u""},
    };
    // The "app.d" case shows that a dot in a folder name is not taken as the extension;
    // "My.Host.exe" loses only ".exe".
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::base_name(c.path), c.expected);
    }
}

TEST(Paths, HostBaseNameIsTheTestExecutable) {
    // This holds only while the test binary is built as unit_tests.
    EXPECT_EQ(velmora::host_base_name(), u"unit_tests");
}

using ProductDataFolder = SupportFolderTest;

TEST_F(ProductDataFolder, CreatesBothLevels) {
    // Neither the vendor nor the product level exists yet, because the fixture's vendor name is
    // new for each test.
    const std::u16string folder = velmora::product_data_folder(vendor, u"Bravuna Lyreon");
    EXPECT_EQ(folder, joined({app_data(), vendor, u"Bravuna Lyreon"}));
    EXPECT_TRUE(fs::is_directory(fs_path(folder)));
}

TEST_F(ProductDataFolder, CreatesOnlyTheMissingProductLevel) {
    const fs::path vendor_folder = fs_path(joined({app_data(), vendor}));
    fs::create_directory(vendor_folder);
    // The file in the vendor folder shows that the existing level is reused and not emptied or
    // recreated.
    write_bytes(vendor_folder / "kept.txt", "kept");

    const std::u16string folder = velmora::product_data_folder(vendor, u"Bravuna Lyreon");
    EXPECT_TRUE(fs::is_directory(fs_path(folder)));
    EXPECT_EQ(read_bytes(vendor_folder / "kept.txt"), "kept");
}

TEST_F(ProductDataFolder, LeavesAFileOfTheSameNameAlone) {
    fs::create_directory(fs_path(joined({app_data(), vendor})));
    const std::u16string expected = joined({app_data(), vendor, u"Bravuna Lyreon"});
    // A regular file sits where the product folder would go; the call still returns that path and
    // must not replace the file.
    write_bytes(fs_path(expected), "a file");

    EXPECT_EQ(velmora::product_data_folder(vendor, u"Bravuna Lyreon"), expected);
    EXPECT_EQ(read_bytes(fs_path(expected)), "a file");
}

// The composed folder and its terminator must fit 260 units; beyond that nothing is created.
TEST_F(ProductDataFolder, PathThatDoesNotFitGivesNoFolder) {
    // Counts app data, separator, vendor and separator. With used = 40, fits has 219 units, so the
    // path is 259 units plus the terminator, 260; too_long has 220 units and needs 261.
    const std::size_t used = app_data().size() + 1 + vendor.size() + 1;
    // Keeps the product name longer than ten units, so the case is about length and not about an
    // empty name.
    ASSERT_LT(used + 10, 259u);
    const std::u16string fits(259 - used, u'p');
    const std::u16string too_long(260 - used, u'p');

    EXPECT_EQ(velmora::product_data_folder(vendor, fits), joined({app_data(), vendor, fits}));

    // Removing the vendor level first lets the next check see that the rejected call creates no
    // level at all, not even the vendor's.
    fs::remove_all(fs_path(joined({app_data(), vendor})));
    EXPECT_EQ(velmora::product_data_folder(vendor, too_long), u"");
    EXPECT_FALSE(fs::exists(fs_path(joined({app_data(), vendor}))));
}

#ifndef _WIN32
// The POSIX stand-in for the roaming folder: $XDG_DATA_HOME when set and absolute, else
// $HOME/.local/share. Like the Windows folder it is always there: a missing one is made with
// the folders above it (a fresh XDG_DATA_HOME, a new account); only a file in its place, or no
// HOME either, gives no folder.
TEST_F(ProductDataFolder, PosixAppDataFolderChoice) {
    const fs::path data_home = temp / "appdata";
    const fs::path home = temp / "home";
    fs::create_directories(home / ".local" / "share");
    const fs::path missing = temp / "missing" / "data";
    const fs::path new_home = temp / "new-home";
    const fs::path file = temp / "a-file";
    write_bytes(file, "not a folder");

    const struct {
        const char* name;
        const char* data_home;
        const char* home;
        fs::path expected;
    } cases[] = {
        {"absolute data home", data_home.c_str(), home.c_str(), data_home},
        {"relative data home", "relative/share", home.c_str(), home / ".local" / "share"},
        {"no data home", nullptr, home.c_str(), home / ".local" / "share"},
        {"missing data home", missing.c_str(), home.c_str(), missing},
        {"new account", nullptr, new_home.c_str(), new_home / ".local" / "share"},
        {"file as data home", file.c_str(), home.c_str(), {}},
        {"neither", nullptr, nullptr, {}},
    };
    // HOME is restored by hand at the end; XDG_DATA_HOME is restored by the fixture's TearDown.
    const char* saved_home = std::getenv("HOME");
    const std::string home_text = saved_home != nullptr ? saved_home : "";
    for (const auto& c : cases) {
        // The conditional is used only for its side effect: set the variable when the case gives a
        // value, else remove it.
        c.data_home != nullptr ? setenv("XDG_DATA_HOME", c.data_home, 1)
                               : unsetenv("XDG_DATA_HOME");
        c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        // An empty expected path means no folder; otherwise the result is the chosen data folder
        // with the vendor V and product P below it.
        const std::u16string expected =
            c.expected.empty() ? u"" : joined({utf16_path(c.expected), u"V", u"P"});
        EXPECT_EQ(velmora::product_data_folder(u"V", u"P"), expected) << c.name;
        if (!c.expected.empty()) {
            EXPECT_TRUE(fs::is_directory(fs_path(expected))) << c.name;
        }
    }
    // The folders made for the stand-in are the user's own.
    for (const fs::path& made : {missing.parent_path(), missing, new_home / ".local"}) {
        // Masking with perms::all drops the special bits, so each made folder must be exactly rwx
        // for the owner and nothing for group or others.
        EXPECT_EQ(fs::status(made).permissions() & fs::perms::all, fs::perms::owner_all) << made;
    }
    saved_home != nullptr ? setenv("HOME", home_text.c_str(), 1) : unsetenv("HOME");
}
#endif
