/*
 * Checks that engine_file_digest_text gives the SHA-256 of a file's bytes as "0x" followed by
 * lower-case hex digits, and an empty string when the file is empty or can't be opened. It also
 * checks that a file spread over several reads gives the same digest as the whole buffer hashed at
 * once. TempFile writes the bytes to a uniquely named file and deletes it at scope end, and hex
 * builds the expected text from a Sha256 digest.
 */
#include "engine/engine_digest.h"
#include "platform/sha256.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
public:
    // Named after the running test, since tests may run in parallel processes.
    explicit TempFile(const std::string& bytes)
        : path(std::filesystem::temp_directory_path() /
               (std::string("lyreon-digest-") +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + "-" +
                std::to_string(counter++) + ".bin")) {
        // The temporary stream is destroyed at the end of this full expression, so the bytes are
        // flushed and the file closed before the test opens it.
        std::ofstream(path, std::ios::binary).write(bytes.data(),
                                                    static_cast<std::streamsize>(bytes.size()));
    }
    // A file that is already gone is not an error here: remove just returns false.
    ~TempFile() { std::filesystem::remove(path); }
    std::u16string u16() const { return path.u16string(); }

    std::filesystem::path path;

private:
    // Shared by every TempFile in the process, so two files made in one test get different names.
    static inline int counter = 0;
};

// Each byte becomes two digits, high nibble first: 0xA5 gives "a5", so a 32-byte digest gives "0x"
// and 64 digits.
std::string hex(const velmora::platform::Sha256::Digest& digest) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text = "0x";
    for (std::uint8_t byte : digest) {
        text += kHex[byte >> 4];
        text += kHex[byte & 0x0F];
    }
    return text;
}

} // namespace

TEST(EngineDigest, IsTheSha256OfTheFileInLowerCaseHex) {
    TempFile file("abc");
    EXPECT_EQ(velmora::engine_file_digest_text(file.u16()),
              "0xba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(EngineDigest, EmptyOrMissingFileGivesNoText) {
    TempFile empty("");
    EXPECT_EQ(velmora::engine_file_digest_text(empty.u16()), "");
    EXPECT_EQ(velmora::engine_file_digest_text(u"/no/such/engine.dll"), "");
}

TEST(EngineDigest, FileReadInPiecesMatchesTheDigestOfItsBytes) {
    // Several reads long, and not a multiple of one.
    std::string bytes((1 << 20) * 2 + 3, '\0');
    // Gives varied bytes (truncated to char), so a piece read twice, dropped or out of order
    // changes the digest.
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<char>(i * 131 + 7);
    }
    TempFile file(bytes);
    velmora::platform::Sha256 hash;
    // The reference digest comes from a single update over the whole buffer.
    hash.update(bytes.data(), bytes.size());
    velmora::platform::Sha256::Digest digest;
    ASSERT_TRUE(hash.finish(digest));
    EXPECT_EQ(velmora::engine_file_digest_text(file.u16()), hex(digest));
}
