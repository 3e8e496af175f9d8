// The log folder stays bounded: every test opens the log through ConsoleLogger::open, the path
// the plug-in's own log opening takes, over a folder of earlier logs.
#include "support/log_folder.h"

#include "platform/files.h"
#include "platform/system.h"
#include "support/log.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using velmora::g_pluginStream;
using velmora::log_folder::Kind;

namespace {

constexpr const char* kHostLog = "Bravuna Lyreon_CLAP_host.log";

// A file of `size` bytes written `minutes_ago`.
void make_file(const fs::path& path, std::size_t size, int minutes_ago) {
    write_bytes(path, std::string(size, 'x'));
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::minutes(minutes_ago));
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::size_t count_kind(const fs::path& folder, Kind kind) {
    const auto names = names_in(folder);
    return static_cast<std::size_t>(std::count_if(names.begin(), names.end(), [&](const auto& n) {
        return velmora::log_folder::kind_of(utf16_path(n), u"Bravuna Lyreon_CLAP_host") == kind;
    }));
}

class LogFolderTest : public SupportFolderTest {
protected:
    void SetUp() override {
        SupportFolderTest::SetUp();
        logs = temp / "logs";
        fs::create_directory(logs);
        saved_limits = velmora::log_detail::set_folder_limits({});
    }
    void TearDown() override {
        delete std::exchange(velmora::g_consoleLogger, nullptr);
        g_pluginStream = nullptr;
        velmora::log_detail::set_folder_limits(saved_limits);
        velmora::log_detail::set_size_limit(saved_size_limit);
        SupportFolderTest::TearDown();
    }

    std::u16string log_path() const { return utf16_path(logs / kHostLog); }

    // Opens the host's log as a new process of the host does, and keeps it open.
    velmora::ConsoleLogger& open_log() {
        auto* logger = new velmora::ConsoleLogger();
        delete std::exchange(velmora::g_consoleLogger, logger);
        EXPECT_TRUE(logger->open(log_path()));
        return *logger;
    }

    // The process dies with its log open: no closing banner, no "@", and the system drops
    // the lock.
    static void crash() {
        velmora::ConsoleLogger* logger = std::exchange(velmora::g_consoleLogger, nullptr);
        logger->stream.close();
        logger->lock.release();
        g_pluginStream = nullptr;
        delete logger;
    }

    // The log folder: nothing else in it.
    fs::path logs;
    velmora::log_folder::Limits saved_limits;
    std::uint64_t saved_size_limit = velmora::log_detail::set_size_limit(32ull * 1024 * 1024);
};

} // namespace

TEST(LogFolder, KindFromTheName) {
    const struct {
        const char16_t* name;
        Kind kind;
    } cases[] = {
        {u"Bravuna Lyreon_CLAP_host.log", Kind::log},
        {u"Bravuna Lyreon_CLAP_host_4242.log", Kind::process_log},
        {u"Bravuna Lyreon_CLAP_host.log_Mon Jul 14 09_05_01 2025.log", Kind::crash_backup},
        {u"Bravuna Lyreon_CLAP_host_4242.log_Mon Jul 14 09_05_01 2025.log", Kind::crash_backup},
        {u"Bravuna Lyreon_CLAP_host_.log", Kind::other},
        {u"Bravuna Lyreon_CLAP_host_42x.log", Kind::other},
        {u"Bravuna Lyreon_CLAP_hostile.log", Kind::other},
        {u"Bravuna Lyreon_CLAP_hostile.log_Mon Jul 14 09_05_01 2025.log", Kind::other},
        {u"Bravuna Lyreon_CLAP_host.log_.log", Kind::other},
        {u"Bravuna Lyreon_CLAP_host.txt", Kind::other},
        {u"Bravuna Lyreon_CLAP_host.log.txt", Kind::other},
        {u"Bravuna Lyreon_CLAP_host", Kind::other},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::log_folder::kind_of(c.name, u"Bravuna Lyreon_CLAP_host"), c.kind)
            << velmora::utf16_to_utf8(c.name);
    }
}

// A host that crashes on every run, 20 times in a row: each opening copies the log the last run
// left open and the folder keeps only the 5 newest copies. (Crashes within one second give one
// backup name, so each copy is moved to a name of its own, as crashes seconds apart would give.)
TEST_F(LogFolderTest, CrashLoopKeepsTheFiveNewestBackups) {
    for (int run = 1; run <= 20; ++run) {
        open_log();
        velmora::log_info_line("run ", run);
        for (const auto& name : names_in(logs)) {
            if (name.rfind(std::string(kHostLog) + "_", 0) == 0 &&
                name.find("_Run ") == std::string::npos) {
                const std::string earlier =
                    (run - 1 < 10 ? "_Run 0" : "_Run ") + std::to_string(run - 1) + ".log";
                const fs::path moved = logs / (kHostLog + earlier);
                fs::rename(logs / name, moved);
                fs::last_write_time(moved, fs::file_time_type::clock::now() -
                                               std::chrono::minutes(60 - run));
            }
        }
        crash();
        EXPECT_LE(names_in(logs).size(), 6u) << "after run " << run;
    }
    open_log();
    const std::string log_text = read_bytes(logs / kHostLog);
    EXPECT_NE(log_text.find("log folder: deleted 1 older log(s) of "), std::string::npos);
    crash();
    std::vector<std::string> expected = {kHostLog};
    for (int run = 16; run <= 19; ++run) {
        expected.push_back(std::string(kHostLog) + "_Run " + std::to_string(run) + ".log");
    }
    auto names = names_in(logs);
    // The newest backup, of run 20, carries the time of this opening.
    ASSERT_EQ(names.size(), 6u);
    const auto fresh = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind(std::string(kHostLog) + "_", 0) == 0 &&
               name.find("_Run ") == std::string::npos;
    });
    ASSERT_NE(fresh, names.end());
    EXPECT_NE(read_bytes(logs / *fresh).find("run 20"), std::string::npos);
    names.erase(fresh);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_EQ(count_kind(logs, Kind::crash_backup), 5u);
}

// Per host name: the 5 newest per-process logs and crash backups stay, live ones among them and
// never deleted; other hosts' files are left to their own openings.
TEST_F(LogFolderTest, KeepsTheNewestPerProcessLogsAndBackupsOfTheHost) {
    const std::string stem = "Bravuna Lyreon_CLAP_host";
    for (int i = 1; i <= 8; ++i) {
        make_file(logs / (stem + "_" + std::to_string(100 + i) + ".log"), 100, i);
        make_file(logs / (stem + ".log_Backup " + std::to_string(i) + ".log"), 100, i);
        make_file(logs / (stem + "ile.log_Backup " + std::to_string(i) + ".log"), 100, 100 + i);
    }
    make_file(logs / (stem + "_101.log_Backup 0.log"), 100, 0);
    // Two live processes of the host, started long ago.
    velmora::platform::FileLock live_a;
    velmora::platform::FileLock live_b;
    make_file(logs / (stem + "_900.log"), 100, 300);
    make_file(logs / (stem + "_901.log"), 100, 300);
    ASSERT_EQ(live_a.lock(utf16_path(logs / (stem + "_900.log"))),
              velmora::platform::FileLock::Result::locked);
    ASSERT_EQ(live_b.lock(utf16_path(logs / (stem + "_901.log"))),
              velmora::platform::FileLock::Result::locked);

    open_log();
    std::vector<std::string> expected = {
        kHostLog,
        stem + "_101.log",
        stem + "_102.log",
        stem + "_103.log",
        stem + "_900.log",
        stem + "_901.log",
        stem + "_101.log_Backup 0.log",
        stem + ".log_Backup 1.log",
        stem + ".log_Backup 2.log",
        stem + ".log_Backup 3.log",
        stem + ".log_Backup 4.log",
    };
    for (int i = 1; i <= 8; ++i) {
        expected.push_back(stem + "ile.log_Backup " + std::to_string(i) + ".log");
    }
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names_in(logs), expected);

    // More live processes than the bound: all stay, and only dead ones make room.
    velmora::platform::FileLock more[4];
    for (int i = 0; i < 4; ++i) {
        const fs::path path = logs / (stem + "_" + std::to_string(910 + i) + ".log");
        make_file(path, 100, 400);
        ASSERT_EQ(more[i].lock(utf16_path(path)), velmora::platform::FileLock::Result::locked);
    }
    open_log();
    EXPECT_EQ(count_kind(logs, Kind::process_log), 6u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_TRUE(fs::exists(logs / (stem + "_" + std::to_string(910 + i) + ".log")));
    }
}

// The whole folder: past the total the oldest files go first, of any host and kind. Every file
// counts at its size, a live one too; the opened log counts at the room it may grow to. The only
// crash backup of a host stays. Files of other products and other files are neither counted nor
// deleted.
TEST_F(LogFolderTest, TotalSizeCountsFilesAtTheirSizeAndDeletesTheOldestFirst) {
    velmora::log_detail::set_size_limit(10000);
    velmora::log_detail::set_folder_limits({5, 5, 100000});
    const std::string live_name = "Bravuna Lyreon_CLAP_live.log";
    make_file(logs / live_name, 1000, 60);
    make_file(logs / "Bravuna Lyreon_CLAP_a.log", 30000, 50);
    make_file(logs / "Bravuna Lyreon_CLAP_b.log_Mon Jul 14 09_05_01 2025.log", 30000, 45);
    make_file(logs / "Bravuna Lyreon_CLAP_b_12.log", 30000, 40);
    make_file(logs / "Bravuna Lyreon_CLAP_c_77.log", 30000, 30);
    make_file(logs / "Bravuna Lyreon_VST3_d.log", 20000, 10);
    make_file(logs / "Other Product_CLAP_host.log", 200000, 70);
    make_file(logs / "notes.txt", 500, 70);
    velmora::platform::FileLock live;
    ASSERT_EQ(live.lock(utf16_path(logs / live_name)), velmora::platform::FileLock::Result::locked);

    // Counted: 14096 (the opened log: 10000 of lines and 4096 for the note and the closing
    // banner) + 1000 (live) + 4 x 30000 + 20000 = 155096. a and b_12 go, the oldest that may; the
    // older backup stays as host b's newest.
    open_log();
    EXPECT_EQ(names_in(logs),
              (std::vector<std::string>{"Bravuna Lyreon_CLAP_b.log_Mon Jul 14 09_05_01 2025.log",
                                        "Bravuna Lyreon_CLAP_c_77.log", kHostLog, live_name,
                                        "Bravuna Lyreon_VST3_d.log", "Other Product_CLAP_host.log",
                                        "notes.txt"}));
    EXPECT_NE(read_bytes(logs / kHostLog).find("log folder: deleted 2 older log(s) of 60000 bytes"),
              std::string::npos);
}

// The crash a user reports: its host's previous process crashed with the shared log open while 8
// processes of the product log at once, more than the total holds. The backup this opening makes
// and the newest backup of every other host stay, so do the live logs; every other file goes, and
// only then may the folder pass the total.
TEST_F(LogFolderTest, KeepsTheFreshAndEachHostsNewestBackupPastTheTotal) {
    velmora::log_detail::set_size_limit(10000);
    velmora::log_detail::set_folder_limits({5, 5, 100000});
    const std::string stem = "Bravuna Lyreon_CLAP_host";
    velmora::platform::FileLock live[8];
    for (int i = 0; i < 8; ++i) {
        const fs::path path = logs / (stem + "_" + std::to_string(900 + i) + ".log");
        make_file(path, 20000, 5);
        ASSERT_EQ(live[i].lock(utf16_path(path)), velmora::platform::FileLock::Result::locked);
    }
    write_bytes(logs / kHostLog, "I:0x  10:  12:1:the line before the crash\n");
    make_file(logs / (stem + ".log_Backup old.log"), 5000, 500);
    const std::string other = "Bravuna Lyreon_CLAP_other";
    make_file(logs / (other + ".log_Backup 1.log"), 5000, 100);
    make_file(logs / (other + ".log_Backup 2.log"), 5000, 200);
    make_file(logs / (other + "_55.log_Backup 3.log"), 5000, 300);
    make_file(logs / (other + ".log"), 1000, 50);

    open_log();
    std::vector<std::string> expected = {kHostLog, other + ".log_Backup 1.log"};
    for (int i = 0; i < 8; ++i) {
        expected.push_back(stem + "_" + std::to_string(900 + i) + ".log");
    }
    auto names = names_in(logs);
    const auto fresh = std::find_if(names.begin(), names.end(), [](const std::string& name) {
        return name.rfind(std::string(kHostLog) + "_", 0) == 0 && name.find("Backup") == name.npos;
    });
    ASSERT_NE(fresh, names.end()) << "the crash backup of this opening was deleted";
    EXPECT_NE(read_bytes(logs / *fresh).find("the line before the crash"), std::string::npos);
    names.erase(fresh);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    EXPECT_NE(read_bytes(logs / kHostLog).find("log folder: deleted 4 older log(s) of 16000 bytes"),
              std::string::npos);
}

// Nothing a live writer holds is deleted. The lock says so on every system; on Windows an open
// stream forbids deletion by itself, while on POSIX an unlocked file goes even while open.
TEST_F(LogFolderTest, DeletesNoFileALiveWriterHolds) {
    const fs::path locked = logs / "locked.log";
    const fs::path open = logs / "open.log";
    const fs::path unused = logs / "unused.log";
    make_file(locked, 10, 0);
    make_file(open, 10, 0);
    make_file(unused, 10, 0);
    velmora::platform::FileLock lock;
    ASSERT_EQ(lock.lock(utf16_path(locked)), velmora::platform::FileLock::Result::locked);
    std::ofstream writer;
    velmora::platform::open_text_for_writing(writer, utf16_path(open));
    ASSERT_TRUE(writer.is_open());

    using velmora::platform::DeleteResult;
    EXPECT_TRUE(velmora::platform::locked_elsewhere(utf16_path(locked)));
    EXPECT_FALSE(velmora::platform::locked_elsewhere(utf16_path(unused)));
    EXPECT_FALSE(velmora::platform::locked_elsewhere(utf16_path(logs / "missing.log")));
    EXPECT_FALSE(fs::exists(logs / "missing.log"));
    EXPECT_EQ(velmora::platform::delete_unused_file(utf16_path(locked)), DeleteResult::in_use);
    EXPECT_EQ(velmora::platform::delete_unused_file(utf16_path(unused)), DeleteResult::deleted);
    EXPECT_EQ(velmora::platform::delete_unused_file(utf16_path(unused)), DeleteResult::failed);
#ifdef _WIN32
    EXPECT_EQ(velmora::platform::delete_unused_file(utf16_path(open)), DeleteResult::in_use);
    EXPECT_TRUE(fs::exists(open));
#else
    EXPECT_EQ(velmora::platform::delete_unused_file(utf16_path(open)), DeleteResult::deleted);
    EXPECT_FALSE(fs::exists(open));
#endif
    EXPECT_TRUE(fs::exists(locked));
    writer.close();

    // The listing: regular files with their sizes, no folders.
    fs::create_directory(logs / "folder.log");
    std::map<std::u16string, std::uint64_t> listed;
    for (const auto& file : velmora::platform::list_files(utf16_path(logs))) {
        listed[file.name] = file.size;
    }
    std::map<std::u16string, std::uint64_t> expected = {{u"locked.log", 10}};
#ifdef _WIN32
    expected[u"open.log"] = 0;
#endif
    EXPECT_EQ(listed, expected);
    EXPECT_TRUE(velmora::platform::list_files(utf16_path(logs / "missing")).empty());
}

// The log's calls take only plain files: a folder, or a link (to a file of someone else's), under
// a log's name is neither opened, locked, copied, measured nor deleted, and what a link leads to
// stays as it was.
TEST_F(LogFolderTest, TakesOnlyPlainFiles) {
    namespace platform = velmora::platform;
    const fs::path elsewhere = temp / "elsewhere.txt";
    write_bytes(elsewhere, "not a log");
    std::vector<fs::path> names = {logs / "folder.log"};
    fs::create_directory(names[0]);
    std::error_code error;
    fs::create_symlink(elsewhere, logs / "link.log", error);
    if (!error) {
        names.push_back(logs / "link.log");
    } else {
        // Wine makes no symbolic links: there the folder alone is tried.
        std::cout << "no symbolic link: " << error.message() << "\n";
    }
    const std::u16string plain = utf16_path(logs / "plain.log");
    write_bytes(logs / "plain.log", "plain");
    for (const fs::path& name : names) {
        SCOPED_TRACE(name.filename().string());
        const std::u16string path = utf16_path(name);
        std::uint64_t size = 0;
        EXPECT_FALSE(platform::file_size(path, size));
        std::ofstream writer;
        platform::open_text_for_writing(writer, path);
        EXPECT_FALSE(writer.is_open());
        std::ifstream reader;
        platform::open_binary_for_reading(reader, path);
        EXPECT_FALSE(reader.is_open());
        platform::FileLock lock;
        EXPECT_EQ(lock.lock(path), platform::FileLock::Result::unavailable);
        EXPECT_FALSE(platform::locked_elsewhere(path));
        EXPECT_EQ(platform::delete_unused_file(path), platform::DeleteResult::failed);
        EXPECT_FALSE(platform::copy_file(path, utf16_path(logs / "copy.log")));
        EXPECT_FALSE(platform::copy_file(plain, path));
        EXPECT_TRUE(fs::exists(fs::symlink_status(name)));
    }
    EXPECT_FALSE(fs::exists(logs / "copy.log"));
    EXPECT_EQ(read_bytes(elsewhere), "not a log");

    // A log opened where its name is a link writes nothing there and through it.
    if (names.size() > 1) {
        fs::rename(logs / "link.log", logs / kHostLog);
        auto* logger = new velmora::ConsoleLogger();
        delete std::exchange(velmora::g_consoleLogger, logger);
        EXPECT_FALSE(logger->open(log_path()));
        velmora::log_info_line("a line");
        EXPECT_EQ(read_bytes(elsewhere), "not a log");
    }
    // A plain file is copied whole.
    EXPECT_TRUE(platform::copy_file(plain, utf16_path(logs / "copy.log")));
    EXPECT_EQ(read_bytes(logs / "copy.log"), "plain");
}
