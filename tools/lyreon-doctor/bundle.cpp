/*
 * Builds the support bundle's entries in memory: report.txt and report.json first, then each
 * listed log read whole while the running total of log bytes stays within `log_limit`, and, when
 * any log did not fit, a closing note naming those left out. Nothing is written to disk here;
 * `write_zip` takes the entries afterwards.
 */
#include "bundle.h"

#include <fstream>
#include <iterator>

namespace doctor {

Bundle make_bundle(const Report& report, std::uint64_t log_limit) {
    const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    Bundle bundle;
    bundle.entries = {
        {"report.txt", text_report(report), now},
        {"report.json", json_report(report), now},
    };
    // `taken` never exceeds `log_limit`, because a log is added only when its size fits in
    // `log_limit - taken`, so that subtraction cannot wrap; with a 64 MiB limit and 60 MiB taken,
    // a 5 MiB log is left out, while a later 3 MiB one still goes in.
    std::uint64_t taken = 0;
    for (const LogFile& log : report.logs) {
        // Opened at its end, so tellg below gives the current size.
        std::ifstream file(std::filesystem::u8path(log.path), std::ios::binary | std::ios::ate);
        if (!file) {
            // Gone since the listing.
            continue;
        }
        // The size now: a live process's log may have grown since it was listed. Only that many
        // bytes are read, so the limit holds while the file grows on.
        const std::streamoff size = file.tellg();
        // tellg returns -1 when it fails, and then the left-out entry keeps the size the listing
        // saw.
        if (size < 0 || static_cast<std::uint64_t>(size) > log_limit - taken) {
            LogFile left = log;
            left.size = size < 0 ? log.size : static_cast<std::uint64_t>(size);
            bundle.left_out.push_back(std::move(left));
            continue;
        }
        file.seekg(0);
        std::string data(static_cast<std::size_t>(size), '\0');
        file.read(data.data(), size);
        // gcount keeps only the bytes actually read, so a file that shrank meanwhile leaves no
        // trailing zeros.
        data.resize(static_cast<std::size_t>(file.gcount()));
        taken += data.size();
        // A log keeps its own modification time, while the generated files carry `now`.
        bundle.entries.push_back({"logs/" + log.name, std::move(data), log.modified});
    }
    if (!bundle.left_out.empty()) {
        bundle.entries.push_back({"left-out.txt", left_out_text(bundle.left_out, log_limit), now});
    }
    return bundle;
}

std::vector<BundleEntry> bundle_entries(const Report& report) {
    // Uses the default log limit.
    return make_bundle(report).entries;
}

std::string left_out_text(const std::vector<LogFile>& left_out, std::uint64_t log_limit) {
    if (left_out.empty()) {
        return {};
    }
    std::string text = std::to_string(left_out.size()) +
                       " log(s) left out: the bundle takes the newest logs whole up to " +
                       std::to_string(log_limit) + " bytes of logs in all.\n";
    for (const LogFile& log : left_out) {
        text += log.name + ": " + std::to_string(log.size) + " bytes, " + utc_text(log.modified) +
                (log.crash_backup ? ", crash backup" : "") + "\n";
    }
    return text;
}

} // namespace doctor
