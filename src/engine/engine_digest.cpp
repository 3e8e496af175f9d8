/*
 * Hashes a file with SHA-256 and renders the digest as "0x" plus lower-case hex. The path overload
 * opens the file and hands it to the file overload, which reads it in chunks by offset and returns
 * empty on an empty file, a read error or a failed finish.
 */
#include "engine/engine_digest.h"

#include "platform/sha256.h"

#include <memory>

namespace velmora {

namespace {

// 256 << 10 is 262144 bytes per read.
constexpr std::size_t kChunkSize = 256 << 10;

} // namespace

std::string engine_file_digest_text(const std::u16string& path) {
    platform::LibraryFile file;
    return file.open(path) ? engine_file_digest_text(file) : std::string();
}

std::string engine_file_digest_text(const platform::LibraryFile& file) {
    if (!file.is_open()) {
        return {};
    }
    platform::Sha256 hash;
    const auto chunk = std::make_unique<char[]>(kChunkSize);
    std::uint64_t total = 0;
    std::int64_t count = 0;
    // Each read starts at the running offset. A zero count ends the loop at the end of the file,
    // and a negative count ends it on an error.
    while ((count = file.read_at(total, chunk.get(), kChunkSize)) > 0) {
        hash.update(chunk.get(), static_cast<std::size_t>(count));
        total += static_cast<std::uint64_t>(count);
    }
    platform::Sha256::Digest digest;
    if (count < 0 || total == 0 || !hash.finish(digest)) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "0x";
    for (std::uint8_t byte : digest) {
        // High nibble first, so byte 0xA7 gives "a7".
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

} // namespace velmora
