#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

// A per-test folder for the log and path tests. On POSIX the per-user data folder becomes a fresh
// temporary XDG_DATA_HOME; on Windows (a fresh wine prefix for every run) it is the real roaming
// folder, and each test uses a vendor folder name of its own. Everything a test makes is removed
// after it.
class SupportFolderTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The roaming application data folder as the platform reports it.
    std::u16string app_data() const;
    // A folder below the roaming folder that TearDown removes with everything in it.
    void remove_after_test(const std::u16string& path);

    // A fresh folder for files of this test only.
    std::filesystem::path temp;
    // A vendor name that only this test uses.
    std::u16string vendor;

private:
    std::vector<std::filesystem::path> to_remove;
    std::string saved_data_home;
    bool had_data_home = false;
};

// The path's text joined with the platform separator.
std::u16string joined(std::initializer_list<std::u16string_view> names);

std::u16string utf16_path(const std::filesystem::path& path);
std::filesystem::path fs_path(const std::u16string& path);

// The whole file's bytes; empty when it cannot be read.
std::string read_bytes(const std::filesystem::path& path);
void write_bytes(const std::filesystem::path& path, std::string_view bytes);

// The line end of the platform's text mode on disk.
extern const std::string_view kLineEnd;

// One log line split into its fields; false when the prefix is not well formed: "I:0x" or
// "E:0x", the processor tag in 4 characters (blanks, then lower-case hex digits), ":", the thread
// id (blanks, then at least one digit, 4 characters or more), ":", the milliseconds, ":".
struct LogLine {
    char severity = 0;
    std::string tag;
    std::string thread;
    std::string time;
    std::string message;
};
bool parse_log_line(std::string_view line, LogLine& parsed);

// Splits bytes at line ends (by default the platform's on disk); the text after the last line end
// is `rest`.
std::vector<std::string> split_lines(std::string_view bytes, std::string& rest,
                                     std::string_view line_end = kLineEnd);
