// One host process for the two-process log test. It opens the process log as the plug-in does,
// writes one line and prints "<process id> <log path>". With "hold" it keeps the log open until
// a line arrives on its standard input, then prints "intact" when its log still holds its own
// line from the start (nobody truncated it meanwhile) and "truncated" otherwise.
// With "count [TEXT]" it opens no log and prints what its host name has in the log folder: "<logs>
// <per-process logs> <crash backups> <bytes of all the product's logs> <crash backups that hold
// TEXT>".
#include "platform/files.h"
#include "platform/system.h"
#include "support/log.h"
#include "support/log_folder.h"
#include "support/paths.h"
#include "support/text.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

namespace {

constexpr const char* kVendor = "Velmora Probe";
constexpr const char* kProduct = "Bravuna Lyreon";

bool holds(const std::u16string& path, const std::string& text) {
    std::ifstream file(velmora::utf16_to_utf8(path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    return !text.empty() && bytes.find(text) != std::string::npos;
}

int count(const std::string& text) {
    using velmora::log_folder::Kind;
    const std::u16string folder = velmora::product_data_folder(velmora::utf8_to_utf16(kVendor),
                                                               velmora::utf8_to_utf16(kProduct));
    const std::u16string log = velmora::log_detail::log_file_path(
        u"", kProduct, false, false, 0xFA96, velmora::host_base_name());
    // Without the leading separator and ".log".
    const std::u16string stem = log.substr(1, log.size() - 5);
    unsigned counts[4] = {};
    std::uint64_t bytes = 0;
    unsigned holding = 0;
    for (const auto& file : velmora::platform::list_files(folder)) {
        if (file.name.rfind(u"Bravuna Lyreon", 0) == 0) {
            bytes += file.size;
        }
        const Kind kind = velmora::log_folder::kind_of(file.name, stem);
        ++counts[static_cast<int>(kind)];
        if (kind == Kind::crash_backup &&
            holds(folder + velmora::platform::kPathSeparator + file.name, text)) {
            ++holding;
        }
    }
    std::printf("%u %u %u %llu %u\n", counts[static_cast<int>(Kind::log)],
                counts[static_cast<int>(Kind::process_log)],
                counts[static_cast<int>(Kind::crash_backup)],
                static_cast<unsigned long long>(bytes), holding);
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "count") == 0) {
        return count(argc > 2 ? argv[2] : "");
    }
    const bool hold = argc > 1 && std::strcmp(argv[1], "hold") == 0;
    // A vendor folder of its own, apart from the unit tests' (under wine both share the
    // prefix's roaming folder).
    velmora::init_log(kVendor, kProduct, false, false, 0xFA96);
    if (velmora::g_consoleLogger == nullptr) {
        return 2;
    }
    const std::u16string path = velmora::g_consoleLogger->path;
    const std::string line =
        "probe " + std::to_string(velmora::platform::current_process_id()) + " of the log test";
    velmora::log_info(line);
    std::printf("%u %s\n", static_cast<unsigned>(velmora::platform::current_process_id()),
                velmora::utf16_to_utf8(path).c_str());
    std::fflush(stdout);
    if (!hold) {
        return 0;
    }
    char go[16];
    if (std::fgets(go, sizeof go, stdin) == nullptr) {
        return 3;
    }
    std::ifstream file(velmora::utf16_to_utf8(path), std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    const bool intact = bytes.rfind("I:0x", 0) == 0 && bytes.find(line) != std::string::npos;
    std::printf("%s\n", intact ? "intact" : "truncated");
    std::fflush(stdout);
    return 0;
}
