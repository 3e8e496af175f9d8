#include "bundle.h"

#include <windows.h>
#include <zlib.h>

#include <ctime>
#include <fstream>
#include <limits>

// The zip container (PKWARE APPNOTE, without zip64): for each entry a local header and the
// deflated bytes, then the central directory and its end record. zlib does the compression and
// the CRC-32.

namespace doctor {

namespace {

constexpr std::uint32_t kLocalHeader = 0x04034B50;
constexpr std::uint32_t kCentralHeader = 0x02014B50;
constexpr std::uint32_t kEndOfCentralDirectory = 0x06054B50;
constexpr std::uint16_t kVersion = 20;       // 2.0: deflate
constexpr std::uint16_t kUtf8Names = 0x0800; // general purpose bit 11
constexpr std::uint16_t kDeflated = 8;

void put16(std::string& out, std::uint16_t value) {
    out.push_back(static_cast<char>(value & 0xFF));
    out.push_back(static_cast<char>(value >> 8));
}

void put32(std::string& out, std::uint32_t value) {
    put16(out, static_cast<std::uint16_t>(value & 0xFFFF));
    put16(out, static_cast<std::uint16_t>(value >> 16));
}

struct DosTime {
    std::uint16_t time = 0;
    std::uint16_t date = (1 << 5) | 1; // 1980-01-01, the earliest a zip can say
};

// Zip times are local times in the MS-DOS layout, two-second steps.
DosTime dos_time(std::int64_t seconds) {
    const auto time = static_cast<std::time_t>(seconds);
    // The tool runs on one thread: the C library's shared result is safe here.
    const std::tm* parts = std::localtime(&time);
    DosTime dos;
    if (parts == nullptr || parts->tm_year < 80) {
        return dos;
    }
    dos.time =
        static_cast<std::uint16_t>(parts->tm_hour << 11 | parts->tm_min << 5 | parts->tm_sec / 2);
    dos.date = static_cast<std::uint16_t>((parts->tm_year - 80) << 9 | (parts->tm_mon + 1) << 5 |
                                          parts->tm_mday);
    return dos;
}

// Raw deflate (no zlib header), as zip stores it.
bool deflate_raw(const std::string& data, std::string& compressed) {
    z_stream stream{};
    if (deflateInit2(&stream, Z_BEST_COMPRESSION, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) !=
        Z_OK) {
        return false;
    }
    compressed.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(compressed.data());
    stream.avail_out = static_cast<uInt>(compressed.size());
    const int result = deflate(&stream, Z_FINISH);
    compressed.resize(stream.total_out);
    deflateEnd(&stream);
    return result == Z_STREAM_END;
}

} // namespace

bool write_zip(const std::filesystem::path& path, const std::vector<BundleEntry>& entries,
               bool replace, std::string& error) {
    constexpr std::uint64_t kLimit = std::numeric_limits<std::uint32_t>::max();
    if (entries.size() >= 0xFFFF) {
        error = "too many files for a zip file";
        return false;
    }
    std::string archive;
    std::string directory;
    for (const BundleEntry& entry : entries) {
        if (entry.data.size() >= kLimit || entry.name.size() >= 0xFFFF ||
            archive.size() >= kLimit) {
            error = entry.name + " is too large for a zip file";
            return false;
        }
        std::string compressed;
        if (!deflate_raw(entry.data, compressed)) {
            error = "zlib could not compress " + entry.name;
            return false;
        }
        const auto crc =
            static_cast<std::uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(entry.data.data()),
                                             static_cast<uInt>(entry.data.size())));
        const DosTime when = dos_time(entry.modified);
        const auto offset = static_cast<std::uint32_t>(archive.size());

        // The fields a local header and a central header share, from the version needed on.
        std::string common;
        put16(common, kVersion);
        put16(common, kUtf8Names);
        put16(common, kDeflated);
        put16(common, when.time);
        put16(common, when.date);
        put32(common, crc);
        put32(common, static_cast<std::uint32_t>(compressed.size()));
        put32(common, static_cast<std::uint32_t>(entry.data.size()));
        put16(common, static_cast<std::uint16_t>(entry.name.size()));
        put16(common, 0); // extra field length

        put32(archive, kLocalHeader);
        archive += common;
        archive += entry.name;
        archive += compressed;

        put32(directory, kCentralHeader);
        put16(directory, kVersion); // made by: MS-DOS attributes, version 2.0
        directory += common;
        put16(directory, 0); // comment length
        put16(directory, 0); // disk number
        put16(directory, 0); // internal attributes
        put32(directory, 0); // external attributes
        put32(directory, offset);
        directory += entry.name;
    }
    if (archive.size() + directory.size() >= kLimit) {
        error = "the bundle is too large for a zip file";
        return false;
    }
    const auto directory_offset = static_cast<std::uint32_t>(archive.size());
    archive += directory;
    put32(archive, kEndOfCentralDirectory);
    put16(archive, 0); // this disk
    put16(archive, 0); // disk of the central directory
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put16(archive, static_cast<std::uint16_t>(entries.size()));
    put32(archive, static_cast<std::uint32_t>(directory.size()));
    put32(archive, directory_offset);
    put16(archive, 0); // comment length

    // By its UTF-16 name; a file that exists is kept unless it is to be replaced.
    const HANDLE file =
        CreateFileW(path.c_str(), GENERIC_WRITE | DELETE, 0, nullptr,
                    replace ? CREATE_ALWAYS : CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        const DWORD reason = GetLastError();
        error = reason == ERROR_FILE_EXISTS
                    ? "the file exists already"
                    : "the file could not be created (error " + std::to_string(reason) + ")";
        return false;
    }
    DWORD written = 0;
    const bool whole =
        WriteFile(file, archive.data(), static_cast<DWORD>(archive.size()), &written, nullptr) &&
        written == archive.size();
    if (!whole) {
        // No damaged zip file stays behind.
        FILE_DISPOSITION_INFO disposition{};
        disposition.DeleteFile = TRUE;
        SetFileInformationByHandle(file, FileDispositionInfo, &disposition, sizeof(disposition));
    }
    CloseHandle(file);
    if (!whole) {
        error = "the file could not be written";
        return false;
    }
    return true;
}

} // namespace doctor
