#include "engine/engine_digest.h"

#include "platform/sha256.h"

#include <filesystem>
#include <fstream>
#include <memory>

namespace velmora {

namespace {

constexpr std::size_t kChunkSize = 256 << 10;

} // namespace

std::string engine_file_digest_text(const std::u16string& path) {
    std::ifstream file(std::filesystem::path(path), std::ios::binary);
    if (!file) {
        return {};
    }
    platform::Sha256 hash;
    const auto chunk = std::make_unique<char[]>(kChunkSize);
    std::uint64_t total = 0;
    while (file) {
        file.read(chunk.get(), kChunkSize);
        const auto count = static_cast<std::size_t>(file.gcount());
        hash.update(chunk.get(), count);
        total += count;
    }
    platform::Sha256::Digest digest;
    if (!file.eof() || total == 0 || !hash.finish(digest)) {
        return {};
    }
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "0x";
    for (std::uint8_t byte : digest) {
        text.push_back(kHex[byte >> 4]);
        text.push_back(kHex[byte & 0x0F]);
    }
    return text;
}

} // namespace velmora
