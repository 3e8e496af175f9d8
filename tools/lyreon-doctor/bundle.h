#pragma once

#include "doctor.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The support bundle: one zip file with the report and the product's logs and crash backups,
// nothing else. Natively written with libzip; the Windows build has no packaged zip library,
// so there a few fixed records around zlib's deflate and CRC-32 make the same file.

namespace doctor {

struct BundleEntry {
    std::string name; // path inside the zip, "/" separated, UTF-8
    std::string data;
    std::int64_t modified = 0; // seconds since 1970, UTC
};

// The most log bytes one bundle takes: room for the newest log at its full size limit and more,
// while the zip file stays small enough to send (logs are text and shrink several times).
inline constexpr std::uint64_t kBundleLogLimit = 64ull * 1024 * 1024;

struct Bundle {
    std::vector<BundleEntry> entries;
    // The listed logs the bundle does not hold, newest first.
    std::vector<LogFile> left_out;
};

// The bundle's files: report.txt, report.json and logs/<name> for the logs and crash backups the
// report lists, newest first, each whole and only while their bytes together stay within
// `log_limit`; a log that does not fit is left out and the older ones are still tried. When any
// was left out, a last entry "left-out.txt" names each (see `left_out_text`).
Bundle make_bundle(const Report& report, std::uint64_t log_limit = kBundleLogLimit);

// make_bundle's entries.
std::vector<BundleEntry> bundle_entries(const Report& report);

// What a bundle left out, one line each: "<name>: <size> bytes, <time>[, crash backup]" under a
// line that names the limit. Empty when nothing was left out.
std::string left_out_text(const std::vector<LogFile>& left_out, std::uint64_t log_limit);

// Writes the entries, deflated, into a new zip file at `path`; an existing file there is
// replaced only with `replace`, else it stays and the write fails. False with a reason in
// `error` when the file could not be written.
bool write_zip(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
               bool replace, std::string& error);

} // namespace doctor
