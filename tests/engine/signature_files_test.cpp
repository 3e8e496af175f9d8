#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "fixtures/build_files.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

// The real check on real files, signed at build time with the throw-away test PKI
// (scripts/test-pki.sh). Natively the files carry detached CMS signatures; under wine they are
// Authenticode-signed DLLs and the test prefix trusts the test root. Wine checks less than
// Windows and reports some refusals at the file-signature query already, so a few rows expect
// a different message there.

namespace {

struct FileCase {
    const char* name;
    bool accepted;
    // %s stands for the path. Empty: the case is not made for this platform.
    const char16_t* posix_message;
    const char16_t* windows_message;
};

const FileCase kCases[] = {
    {"pinned", true, u"The file \"%s\" is signed and the signature was verified.\n",
     u"The file \"%s\" is signed and the signature was verified.\n"},
    {"unsigned", false, u"\"%s\" signature error 0xDA1CC2E9\n",
     u"\"%s\" signature error 0xDA1CC2E9\n"},
    {"missing", false, u"\"%s\" signature error 0xDA1CC2E9\n",
     u"\"%s\" signature error 0xDA1CC2E9\n"},
    {"tampered", false, u"\"%s\" signature error 0xDA1EA3F9\n",
     u"\"%s\" signature error 0xDA1EA3F9\n"},
    {"unpinned", false, u"\"%s\" signature error 3\n", u"\"%s\" signature error 3\n"},
    {"long-serial", false, u"\"%s\" signature error 2\n", u"\"%s\" signature error 2\n"},
    // Wine refuses these at the file-signature query (CERT_E_EXPIRED, CERT_E_UNTRUSTEDROOT).
    {"expired", false, u"Your machine needs new certificates. Please run windows update\n",
     u"\"%s\" signature error 0xDA1CC2E8\n"},
    {"foreign-root", false, u"Error is: 0x800b0109.\n", u"\"%s\" signature error 0xDA1CC2E0\n"},
    // The right digest under a signature value that does not verify (TRUST_E_CERT_SIGNATURE).
    {"bad-signature", false, u"\"%s\" signature error 0xDA1EA3ED\n",
     u"\"%s\" signature error 0xDA1EA3ED\n"},
    // Only for the CMS stand-in: malformed signature files, and refusals that wine does not
    // make (it checks no extended key usage).
    {"garbage", false, u"\"%s\" signature error 0xDA1CC2E9\n", u""},
    {"foreign-leaf-only", false, u"Please connect to the internet to update your certificates\n",
     u""},
    {"server-usage", false, u"Error is: 0x800b0110.\n", u""},
};

std::u16string expand(const std::u16string& pattern, const std::u16string& path) {
    std::u16string text = pattern;
    const std::size_t at = text.find(u"%s");
    if (at != std::u16string::npos) {
        text.replace(at, 2, path);
    }
    return text;
}

} // namespace

TEST(SignatureFiles, RefusesEveryFileThatIsNotTheMakers) {
#if !defined(_WIN32) && !VELMORA_TEST_TRUSTS_PKI
    GTEST_SKIP() << "configure with VELMORA_TRUST_ANCHORS=test-pki/anchors.pem to run this";
#endif
    for (const FileCase& c : kCases) {
        const std::u16string pattern = kWindows ? c.windows_message : c.posix_message;
        if (pattern.empty()) {
            continue;
        }
        SCOPED_TRACE(c.name);
        const std::string file = test_pki_path(std::string("signed/") + c.name + kLibraryExtension);
        if (std::string(c.name) != "missing") {
            ASSERT_TRUE(std::ifstream(file).good()) << file;
        }
        const std::u16string path = velmora::utf8_to_utf16(file);
        char16_t message[velmora::kSignatureMessageCapacity] = {};

        EXPECT_EQ(velmora::verifyEngineSignature(path, message), c.accepted);
        EXPECT_EQ(std::u16string(message), expand(pattern, path));
    }
}
