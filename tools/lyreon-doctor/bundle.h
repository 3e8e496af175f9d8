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

// The bundle's files: report.txt, report.json and logs/<name> for each log and crash backup
// the report lists.
std::vector<BundleEntry> bundle_entries(const Report& report);

// Writes the entries, deflated, into a new zip file at `path` (replacing one that exists).
// False with a reason in `error` when the file could not be written.
bool write_zip(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
               std::string& error);

} // namespace doctor
