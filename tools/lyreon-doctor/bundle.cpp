#include "bundle.h"

#include <fstream>
#include <iterator>

namespace doctor {

std::vector<BundleEntry> bundle_entries(const Report& report) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    std::vector<BundleEntry> entries = {
        {"report.txt", text_report(report), now},
        {"report.json", json_report(report), now},
    };
    for (const LogFile& log : report.logs) {
        std::ifstream file(std::filesystem::u8path(log.path), std::ios::binary);
        if (!file) {
            continue;
        }
        entries.push_back(
            {"logs/" + log.name,
             std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()),
             log.modified});
    }
    return entries;
}

} // namespace doctor
