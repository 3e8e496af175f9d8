/*
 * Provides the shared fixture and helpers for the log and path tests. SetUp makes a private temp
 * folder and a per-test vendor name and, on POSIX, points XDG_DATA_HOME into the temp folder
 * before asking for app data; TearDown restores the variable and removes every registered folder
 * and the temp folder. The free helpers build and convert UTF-16 paths, read and write whole
 * files, split bytes into lines and check the fixed prefix of a log line.
 */
#include "support/support_folders.h"

#include "platform/files.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#ifdef _WIN32
const std::string_view kLineEnd = "\r\n";
#else
const std::string_view kLineEnd = "\n";
#endif

namespace {

std::filesystem::path fresh_temp_folder() {
    std::random_device random;
    // create_directory returns false when the name already exists, so the loop draws another
    // random number until it makes a folder nobody else has.
    for (;;) {
        auto path =
            std::filesystem::temp_directory_path() / ("lyreon-test-" + std::to_string(random()));
        if (std::filesystem::create_directory(path)) {
            return path;
        }
    }
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}
bool is_hex_digit(char c) {
    // Only lower-case hex letters are accepted, so a tag such as "  A1" is rejected.
    return is_digit(c) || (c >= 'a' && c <= 'f');
}

// A right-aligned field: blanks, then at least one character accepted by `accept`.
template <typename Accept> bool is_right_aligned(std::string_view field, Accept accept) {
    // An empty or all-blank field is rejected; a blank after the first other character fails
    // accept, so blanks can only lead.
    const std::size_t first = field.find_first_not_of(' ');
    if (first == std::string_view::npos) {
        return false;
    }
    for (const char c : field.substr(first)) {
        if (!accept(c)) {
            return false;
        }
    }
    return true;
}

} // namespace

void SupportFolderTest::SetUp() {
    temp = fresh_temp_folder();
    const std::string test_name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    // The test name makes the vendor folder differ between tests, which matters on Windows where
    // the real roaming folder is shared.
    vendor = u"Velmora Test " + utf16_path(test_name);
#ifndef _WIN32
    const char* data_home = std::getenv("XDG_DATA_HOME");
    had_data_home = data_home != nullptr;
    saved_data_home = had_data_home ? data_home : "";
    // XDG_DATA_HOME must point into the temp folder before app_data is called below, so that on
    // POSIX the registered vendor folder lies inside temp.
    std::filesystem::create_directory(temp / "appdata");
    setenv("XDG_DATA_HOME", (temp / "appdata").c_str(), 1);
#endif
    remove_after_test(joined({app_data(), vendor}));
}

void SupportFolderTest::TearDown() {
#ifndef _WIN32
    if (had_data_home) {
        setenv("XDG_DATA_HOME", saved_data_home.c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
#endif
    // The error_code overload keeps cleanup from throwing when a path is already gone or cannot be
    // removed.
    std::error_code error;
    for (const auto& path : to_remove) {
        std::filesystem::remove_all(path, error);
    }
    std::filesystem::remove_all(temp, error);
}

std::u16string SupportFolderTest::app_data() const {
    // The buffer is zero-filled and returned as a NUL-terminated text, so the string ends at the
    // first NUL the platform call leaves.
    char16_t folder[velmora::platform::kMaxPath] = {};
    if (!velmora::platform::roaming_app_data_folder(folder)) {
        ADD_FAILURE() << "no roaming application data folder";
        return {};
    }
    return folder;
}

void SupportFolderTest::remove_after_test(const std::u16string& path) {
    to_remove.push_back(fs_path(path));
}

std::u16string joined(std::initializer_list<std::u16string_view> names) {
    std::u16string path;
    for (const auto name : names) {
        // No separator goes before the first name: joined({u"C:", u"Apps"}) gives "C:", one
        // separator, then "Apps".
        if (!path.empty()) {
            path += velmora::platform::kPathSeparator;
        }
        path += name;
    }
    return path;
}

std::u16string utf16_path(const std::filesystem::path& path) {
    return path.u16string();
}
std::filesystem::path fs_path(const std::u16string& path) {
    return std::filesystem::path(path);
}

std::string read_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

bool parse_log_line(std::string_view line, LogLine& parsed) {
    // A well-formed line looks like "I:0x   a:  12:345:text": tag "   a", thread "  12", time
    // "345", message "text".
    if (line.size() < 4 || (line[0] != 'I' && line[0] != 'E') || line.substr(1, 3) != ":0x") {
        return false;
    }
    parsed.severity = line[0];
    line.remove_prefix(4);
    std::string_view fields[3];
    for (auto& field : fields) {
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) {
            return false;
        }
        field = line.substr(0, colon);
        line.remove_prefix(colon + 1);
    }
    if (fields[0].size() != 4 || !is_right_aligned(fields[0], is_hex_digit) ||
        fields[1].size() < 4 || !is_right_aligned(fields[1], is_digit) || fields[2].empty() ||
        !is_right_aligned(fields[2], is_digit) || fields[2].front() == ' ') {
        return false;
    }
    parsed.tag = fields[0];
    parsed.thread = fields[1];
    parsed.time = fields[2];
    parsed.message = line;
    return true;
}

std::vector<std::string> split_lines(std::string_view bytes, std::string& rest,
                                     std::string_view line_end) {
    std::vector<std::string> lines;
    // A final piece without a line end goes to rest: "a\r\nb" with "\r\n" gives the lines {"a"}
    // and rest "b".
    for (std::size_t end; (end = bytes.find(line_end)) != std::string_view::npos;) {
        lines.emplace_back(bytes.substr(0, end));
        bytes.remove_prefix(end + line_end.size());
    }
    rest = bytes;
    return lines;
}
