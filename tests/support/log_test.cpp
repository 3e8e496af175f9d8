#include "support/log.h"

#include "platform/files.h"
#include "platform/system.h"
#include "support/paths.h"
#include "support/support_folders.h"

#include <gtest/gtest.h>

#include <algorithm>
#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using velmora::g_pluginStream;

namespace {

// Sends the log into memory for the life of the object.
class StreamCapture {
public:
    StreamCapture() : previous(g_pluginStream) { g_pluginStream = &text; }
    ~StreamCapture() { g_pluginStream = previous; }
    std::string str() const { return text.str(); }

private:
    std::ostringstream text;
    std::ostream* previous;
};

std::string local_time_text() {
    std::tm now{};
    velmora::platform::local_time(std::time(nullptr), now);
    return velmora::log_detail::time_text(now);
}

std::string underscored(std::string text) {
    for (char& c : text) {
        if (c == ':') {
            c = '_';
        }
    }
    return text;
}

const std::regex kTimeText(R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d:\d\d:\d\d \d{4})");
// The opening banner's underscore time text and the build date.
const std::regex kOpeningTail(
    R"([A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3]\d \d\d_\d\d_\d\d \d{4} BUILD:[A-Z][a-z]{2} [ 1-3]\d \d{4})");
const std::string kRuleLine(79, '-');

} // namespace

TEST(LogLine, PrefixLayout) {
    const struct {
        bool error;
        std::uint16_t tag;
        std::uint32_t thread;
        std::uint32_t time;
        const char* expected;
    } cases[] = {
        {false, 0x0010, 12, 5, "I:0x  10:  12:5:"},
        {true, 0x0010, 7412, 123456789, "E:0x  10:7412:123456789:"},
        {false, 0xabcd, 123456, 0, "I:0xabcd:123456:0:"},
        {false, 0x002A, 0, 4294967295u, "I:0x  2a:   0:4294967295:"},
    };
    for (const auto& c : cases) {
        std::string line;
        velmora::log_detail::append_prefix(line, c.error, c.tag, c.thread, c.time);
        EXPECT_EQ(line, c.expected);
    }
}

TEST(LogLine, PiecesFollowThePrefixBackToBack) {
    StreamCapture capture;
    velmora::log_error_line("engine error:", -3);
    velmora::log_info_line("path ", std::u16string(u"caf\u00E9"), " size ", 4096u, ",",
                           std::string("narrow"), ",", INT64_MIN);
    velmora::log_info("close()");

    std::string rest;
    // In memory a line ends in a bare line feed on every platform.
    const auto lines = split_lines(capture.str(), rest, "\n");
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(rest, "");
    const char* expected[] = {
        "engine error:-3",
        "path caf\xC3\xA9 size 4096,narrow,-9223372036854775808",
        "close()",
    };
    char thread[32];
    std::snprintf(thread, sizeof(thread), "%4u", velmora::platform::current_thread_id());
    // The tag's high byte is the APIC id of whichever processor ran the thread at that instant,
    // and the thread may move between the line and this check; the low byte (the package's count
    // of logical processors) and the layout are the same on every processor.
    const unsigned low_byte = velmora::log_detail::processor_tag() & 0xFFu;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LogLine line;
        ASSERT_TRUE(parse_log_line(lines[i], line)) << lines[i];
        EXPECT_EQ(line.severity, i == 0 ? 'E' : 'I');
        ASSERT_EQ(line.tag.size(), 4u) << lines[i];
        EXPECT_EQ(std::strtoul(line.tag.c_str(), nullptr, 16) & 0xFFu, low_byte) << lines[i];
        EXPECT_EQ(line.thread, thread);
        EXPECT_EQ(line.message, expected[i]);
    }
}

// The audio thread's lines wait in their queue and come out in order, before the next line of
// any other thread; a full queue drops lines and the log says how many.
TEST(LogLine, AudioThreadLinesKeepTheirOrderAndCountWhatIsDropped) {
    StreamCapture capture;
    velmora::write_queued_log_lines();
    velmora::log_info_from_audio_thread("start_processing()");
    velmora::log_error_from_audio_thread("engine error:", INT64_MIN);
    velmora::log_info_from_audio_thread(std::string(100, 'x'));
    EXPECT_EQ(capture.str(), "");
    velmora::log_info("activate()");
    for (int i = 0; i < 300; ++i) {
        velmora::log_info_from_audio_thread("reset()");
    }
    velmora::write_queued_log_lines();

    std::string rest;
    const auto lines = split_lines(capture.str(), rest, "\n");
    ASSERT_EQ(lines.size(), 4u + 256u + 1u);
    const std::string expected[] = {
        "start_processing()",
        "engine error:-9223372036854775808",
        std::string(velmora::kAudioLineTextBytes, 'x'),
        "activate()",
    };
    for (std::size_t i = 0; i < lines.size(); ++i) {
        LogLine line;
        ASSERT_TRUE(parse_log_line(lines[i], line)) << lines[i];
        if (i < 4) {
            EXPECT_EQ(line.message, expected[i]);
            EXPECT_EQ(line.severity, i == 1 ? 'E' : 'I');
        } else if (i < lines.size() - 1) {
            EXPECT_EQ(line.message, "reset()");
        } else {
            EXPECT_EQ(line.severity, 'E');
            EXPECT_EQ(line.message,
                      "log: 44 line(s) of the audio thread dropped, its queue was full");
        }
    }
}

TEST(LogLine, TimeTextHasTheAsctimeLayout) {
    const struct {
        int year, month, day, weekday, hour, minute, second;
        const char* expected;
    } cases[] = {
        {2025, 7, 14, 1, 9, 5, 1, "Mon Jul 14 09:05:01 2025"},
        {1999, 12, 4, 6, 23, 59, 59, "Sat Dec  4 23:59:59 1999"},
        {2000, 1, 31, 0, 0, 0, 0, "Sun Jan 31 00:00:00 2000"},
    };
    for (const auto& c : cases) {
        std::tm time{};
        time.tm_year = c.year - 1900;
        time.tm_mon = c.month - 1;
        time.tm_mday = c.day;
        time.tm_wday = c.weekday;
        time.tm_hour = c.hour;
        time.tm_min = c.minute;
        time.tm_sec = c.second;
        EXPECT_EQ(velmora::log_detail::time_text(time), c.expected);
    }
}

TEST(LogFile, NameFromProductFormatHostAndFlags) {
    const std::u16string folder = joined({u"data", u"Velmora Sonics, Inc", u"Bravuna Lyreon"});
    const struct {
        std::uint16_t format_code;
        bool flag_1;
        bool flag_2;
        std::u16string host;
        std::u16string expected_name;
    } cases[] = {
        {0xFA96, false, false, u"host", u"Bravuna Lyreon_CLAP_host.log"},
        {0xFA96, false, false, u"My.Host", u"Bravuna Lyreon_CLAP_My.Host.log"},
        {0xFA96, false, false, u"", u"Bravuna Lyreon_CLAP_.log"},
        {0xFA96, true, false, u"host", u"Bravuna Lyreon_CLAP_host.log"},
        {0xFA96, false, true, u"host", u"Bravuna Lyreon_CLAP_host.log"},
        {0xFA96, true, true, u"host", u"Bravuna Lyreon_CLAP_host_Multi.log"},
        {0xFA90, false, false, u"host", u"Bravuna Lyreon_SA_host.log"},
        {0xFA91, false, false, u"host", u"Bravuna Lyreon_VST2X_host.log"},
        {0xFA92, false, false, u"host", u"Bravuna Lyreon_VST3_host.log"},
        {0xFA93, false, false, u"host", u"Bravuna Lyreon_AU_host.log"},
        {0xFA94, false, false, u"host", u"Bravuna Lyreon_AAX_host.log"},
        {0xFA95, false, false, u"host", u"Bravuna Lyreon_MSVCTEST_host.log"},
        {0xFA97, false, false, u"host", u"Bravuna Lyreon_PTEST_host.log"},
        {0xFA98, false, false, u"host", u"Bravuna Lyreon_host.log"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(velmora::log_detail::log_file_path(folder, "Bravuna Lyreon", c.flag_1, c.flag_2,
                                                     c.format_code, c.host),
                  joined({folder, c.expected_name}));
    }
    // Without a folder the name follows a lone separator.
    EXPECT_EQ(
        velmora::log_detail::log_file_path(u"", "Bravuna Lyreon", false, false, 0xFA96, u"host"),
        velmora::platform::kPathSeparator + std::u16string(u"Bravuna Lyreon_CLAP_host.log"));
}

class LogFileTest : public SupportFolderTest {
protected:
    void TearDown() override {
        delete std::exchange(velmora::g_consoleLogger, nullptr);
        g_pluginStream = nullptr;
        SupportFolderTest::TearDown();
    }

    std::u16string log_path() const { return utf16_path(temp / "Bravuna Lyreon_CLAP_host.log"); }
};

TEST_F(LogFileTest, OpenAndCloseWriteTheBannersAndTheEndMarker) {
    auto* logger = new velmora::ConsoleLogger();
    ASSERT_TRUE(logger->open(log_path()));
    EXPECT_EQ(g_pluginStream, &logger->stream);
    velmora::log_info("activate()");
    delete logger;
    EXPECT_EQ(g_pluginStream, nullptr);

    const std::string bytes = read_bytes(fs_path(log_path()));
    std::string rest;
    const auto lines = split_lines(bytes, rest);
    EXPECT_EQ(rest, "@");
    // Every line end on disk is the platform's.
    std::size_t line_feeds = 0;
    for (const char c : bytes) {
        line_feeds += c == '\n';
    }
    EXPECT_EQ(line_feeds, lines.size());

    ASSERT_EQ(lines.size(), 6u);
    std::vector<std::string> messages;
    for (const auto& text : lines) {
        LogLine line;
        ASSERT_TRUE(parse_log_line(text, line)) << text;
        EXPECT_EQ(line.severity, 'I');
        messages.push_back(line.message);
    }
    char address[32];
    std::snprintf(address, sizeof(address), "%016llX",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(
                      static_cast<std::ostream*>(&logger->stream))));
    EXPECT_EQ(messages[0], std::string("g_pluginStream:") + address);
    const std::string path_text = fs_path(log_path()).string();
    const std::string opened = path_text + " opened on: ";
    ASSERT_EQ(messages[1].rfind(opened, 0), 0u) << messages[1];
    EXPECT_TRUE(std::regex_match(messages[1].substr(opened.size()), kOpeningTail)) << messages[1];
    EXPECT_EQ(messages[2], kRuleLine);
    EXPECT_EQ(messages[3], "activate()");
    EXPECT_EQ(messages[4], kRuleLine);
    const std::string closed = path_text + " closed on: ";
    ASSERT_EQ(messages[5].rfind(closed, 0), 0u) << messages[5];
    EXPECT_TRUE(std::regex_match(messages[5].substr(closed.size()), kTimeText)) << messages[5];
}

// A previous log is copied to "<path>_<now>.log" only when its last byte is not the end marker.
TEST_F(LogFileTest, PreviousLogIsBackedUpOnlyWhenLeftOpen) {
    const struct {
        const char* name;
        bool exists;
        std::string content;
        bool backed_up;
    } cases[] = {
        {"closed", true, "I:0x  10:  12:5:close()\n@", false},
        {"left open", true, "I:0x  10:  12:5:process()\n", true},
        {"empty", true, "", false},
        {"missing", false, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(temp);
        fs::create_directory(temp);
        if (c.exists) {
            write_bytes(fs_path(log_path()), c.content);
        }
        const std::string before = underscored(local_time_text());
        auto* logger = new velmora::ConsoleLogger();
        ASSERT_TRUE(logger->open(log_path()));
        const std::string after = underscored(local_time_text());

        std::vector<std::string> backups;
        for (const auto& entry : fs::directory_iterator(temp)) {
            if (entry.path() != fs_path(log_path())) {
                backups.push_back(entry.path().filename().string());
            }
        }
        if (c.backed_up) {
            ASSERT_EQ(backups.size(), 1u);
            const std::string name = "Bravuna Lyreon_CLAP_host.log_";
            EXPECT_TRUE(backups[0] == name + before + ".log" || backups[0] == name + after + ".log")
                << backups[0];
            EXPECT_EQ(read_bytes(temp / backups[0]), c.content);
        } else {
            EXPECT_TRUE(backups.empty());
        }
        // The log itself starts afresh.
        EXPECT_EQ(read_bytes(fs_path(log_path())).rfind("I:0x", 0), 0u);
        delete logger;
    }
}

// Another host process of the same name writes the log and holds its lock (the lock belongs
// to an open file, so a second open of the file in this process stands for that process): its
// file is neither copied nor truncated, and this process writes "<name>_<process id>.log".
// Once the lock is gone the file counts as left over again.
TEST_F(LogFileTest, LogOfALiveProcessIsLeftAlone) {
    const auto log_files = [&] {
        return std::count_if(
            fs::directory_iterator(temp), fs::directory_iterator(),
            [](const fs::directory_entry& entry) { return entry.is_regular_file(); });
    };
    const std::string live = "I:0x  10:  12:5:process()\n";
    write_bytes(fs_path(log_path()), live);
    const std::u16string own = utf16_path(
        temp / ("Bravuna Lyreon_CLAP_host_" +
                std::to_string(velmora::platform::current_process_id()) + ".log"));
    {
        velmora::platform::FileLock other_process;
        ASSERT_EQ(other_process.lock(log_path()), velmora::platform::FileLock::Result::locked);

        auto* logger = new velmora::ConsoleLogger();
        ASSERT_TRUE(logger->open(log_path()));
        EXPECT_EQ(logger->path, own);
        velmora::log_info("second process");
        delete logger;
        EXPECT_EQ(read_bytes(fs_path(log_path())), live);
        EXPECT_EQ(log_files(), 2);
        const std::string second = read_bytes(fs_path(own));
        EXPECT_NE(second.find("second process"), std::string::npos);
        EXPECT_EQ(second.back(), '@');
    }

    auto* logger = new velmora::ConsoleLogger();
    ASSERT_TRUE(logger->open(log_path()));
    EXPECT_EQ(logger->path, log_path());
    delete logger;
    // The backup of the file left behind.
    EXPECT_EQ(log_files(), 3);
}

#ifndef _WIN32
// A full disk under the log, made with a file-size limit: what does not fit is dropped, the
// file never grows past the limit, and logging never fails its caller. (The limit's signal is
// ignored here as a host would; by default it ends the process whatever the plug-in does.)
TEST_F(LogFileTest, FullDiskDropsLinesAndNothingFails) {
    struct sigaction ignore {};
    struct sigaction saved_action {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &saved_action);
    rlimit saved_limit{};
    getrlimit(RLIMIT_FSIZE, &saved_limit);

    auto* logger = new velmora::ConsoleLogger();
    ASSERT_TRUE(logger->open(log_path()));
    const auto opened = fs::file_size(fs_path(log_path()));
    rlimit limit = saved_limit;
    limit.rlim_cur = static_cast<rlim_t>(opened + 300);
    setrlimit(RLIMIT_FSIZE, &limit);
    for (int i = 0; i < 100; ++i) {
        velmora::log_info_line("line ", i, " of a log on a full disk");
    }
    const auto full = fs::file_size(fs_path(log_path()));
    delete logger;
    setrlimit(RLIMIT_FSIZE, &saved_limit);
    sigaction(SIGXFSZ, &saved_action, nullptr);

    EXPECT_GT(full, opened);
    EXPECT_LE(full, opened + 300);
    EXPECT_EQ(g_pluginStream, nullptr);
}
#endif

// A host calling a failing operation in a loop cannot fill the disk: past the size limit lines
// are dropped after one line that says so; the closing banner and "@" still end the file.
TEST_F(LogFileTest, PastTheSizeLimitLinesAreDroppedWithOneLineSayingSo) {
    constexpr std::uint64_t kLimit = 4096;
    const std::uint64_t previous = velmora::log_detail::set_size_limit(kLimit);
    auto* logger = new velmora::ConsoleLogger();
    ASSERT_TRUE(logger->open(log_path()));
    for (int i = 0; i < 200; ++i) {
        velmora::log_error_line("engine error:", -3, " line ", i);
    }
    delete logger;
    velmora::log_detail::set_size_limit(previous);

    const std::string bytes = read_bytes(fs_path(log_path()));
    std::string rest;
    const auto lines = split_lines(bytes, rest);
    EXPECT_EQ(rest, "@");
    ASSERT_GE(lines.size(), 4u);
    std::vector<std::string> messages;
    for (const auto& text : lines) {
        LogLine line;
        ASSERT_TRUE(parse_log_line(text, line)) << text;
        messages.push_back(line.message);
    }
    const auto note = std::find(messages.begin(), messages.end(),
                                "log size limit of 4096 bytes reached: later lines are dropped");
    ASSERT_NE(note, messages.end());
    // The note follows the last line that fitted, and only the closing banner comes after it.
    EXPECT_EQ(messages.end() - note, 3);
    EXPECT_EQ(messages[messages.size() - 2], kRuleLine);
    EXPECT_NE(messages.back().find(" closed on: "), std::string::npos);
    const std::size_t kept = static_cast<std::size_t>(note - messages.begin()) - 3;
    EXPECT_GT(kept, 10u);
    EXPECT_LT(kept, 200u);
    EXPECT_EQ(messages[2 + kept], "engine error:-3 line " + std::to_string(kept - 1));
    // Counted with two bytes per line end, the lines before the note fit the limit.
    std::size_t before_note = 0;
    for (std::size_t n = 0; n < 3 + kept; ++n) {
        before_note += lines[n].size() + 2;
    }
    EXPECT_LE(before_note, kLimit);
}

TEST_F(LogFileTest, UnwritableFileDropsEveryLine) {
    const std::u16string path = utf16_path(temp / "missing folder" / "log.log");
    auto* logger = new velmora::ConsoleLogger();
    EXPECT_FALSE(logger->open(path));
    EXPECT_EQ(g_pluginStream, &logger->stream);
    velmora::log_error_line("engine error:", -3);
    delete logger;
    EXPECT_EQ(g_pluginStream, nullptr);
    EXPECT_FALSE(fs::exists(fs_path(path)));
}

TEST_F(LogFileTest, InitLogOpensTheProductLogAndReplacesAnEarlierLogger) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
    const std::u16string name = u"Bravuna Lyreon_CLAP_" + velmora::host_base_name() + u".log";
    const fs::path path =
        fs_path(joined({app_data(), u"Velmora Sonics, Inc", u"Bravuna Lyreon", name}));

    velmora::init_log("Velmora Sonics, Inc", "Bravuna Lyreon", false, false, 0xFA96);
    ASSERT_NE(velmora::g_consoleLogger, nullptr);
    EXPECT_EQ(g_pluginStream, &velmora::g_consoleLogger->stream);
    EXPECT_EQ(velmora::g_consoleLogger->path, utf16_path(path));
    velmora::log_info("first");

    // The earlier logger closes its file with the end marker before the new one opens it, so
    // no backup is made.
    velmora::init_log("Velmora Sonics, Inc", "Bravuna Lyreon", false, false, 0xFA96);
    ASSERT_NE(velmora::g_consoleLogger, nullptr);
    EXPECT_EQ(g_pluginStream, &velmora::g_consoleLogger->stream);
    velmora::log_info("second");
    EXPECT_EQ(std::distance(fs::directory_iterator(path.parent_path()), fs::directory_iterator()),
              1);

    const std::string bytes = read_bytes(path);
    EXPECT_EQ(bytes.find("first"), std::string::npos);
    EXPECT_NE(bytes.find("second"), std::string::npos);
}

TEST_F(LogFileTest, ConcurrentLinesStayWhole) {
    constexpr int kThreads = 8;
    constexpr int kLines = 10000;
    auto* logger = new velmora::ConsoleLogger();
    ASSERT_TRUE(logger->open(log_path()));
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i) {
                velmora::log_info_line("writer ", t, " line ", i);
            }
        });
    }
    for (auto& writer : writers) {
        writer.join();
    }
    delete logger;

    std::string rest;
    const auto lines = split_lines(read_bytes(fs_path(log_path())), rest);
    EXPECT_EQ(rest, "@");
    ASSERT_EQ(lines.size(), 3u + kThreads * kLines + 2u);
    std::vector<std::vector<int>> seen(kThreads, std::vector<int>(kLines, 0));
    for (std::size_t n = 3; n < 3 + kThreads * kLines; ++n) {
        LogLine line;
        int t = -1;
        int i = -1;
        char tail = 0;
        ASSERT_TRUE(parse_log_line(lines[n], line)) << lines[n];
        ASSERT_EQ(std::sscanf(line.message.c_str(), "writer %d line %d%c", &t, &i, &tail), 2)
            << lines[n];
        ASSERT_TRUE(t >= 0 && t < kThreads && i >= 0 && i < kLines) << lines[n];
        ++seen[t][i];
    }
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kLines; ++i) {
            ASSERT_EQ(seen[t][i], 1) << "writer " << t << " line " << i;
        }
    }
}
