/*
 * Drives checkEngineSignature through a fake SignatureQueries whose version, file-signature and
 * trust answers come from a table row. Each row compares three things: the verdict, the message
 * written into a buffer of kSignatureMessageCapacity, and whether trust was asked. The rows fix
 * the order of decisions: the version query, then the file-signature result, then the serial
 * length, then the pin match, and only after a pin matches, the trust verification. Further tests
 * cover cutting a long path to the buffer and the optional SignatureReport, which must not change
 * the verdict or message. Off Windows, one test shows how an anchors file adds roots to
 * verify_file_trust.
 */
#include "engine/engine_location.h"
#include "engine/registry_fixture.h"
#include "engine/signature_check.h"
#include "fixtures/build_files.h"
#include "platform/code_signature.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform = velmora::platform;

namespace {

using Bytes = std::vector<std::uint8_t>;

// The maker's serials as the certificate context holds them, least significant byte first.
const Bytes kPinned1 = {0x4D, 0x1E, 0xA7, 0x63, 0x90, 0x2C, 0xF5, 0x18, 0xBB, 0x06, 0xD2, 0x57};
// The report test expects pinnedSerial(1) to equal this and pinnedSerial(2) to equal kPinned3, so
// the order of the pins is part of what it checks.
const Bytes kPinned2 = {0x81, 0x3F, 0x6C, 0xE2, 0x0D, 0x94, 0x5A, 0xC7, 0x21, 0xF8, 0x4B, 0x3A};
const Bytes kPinned3 = {0xE9, 0x52, 0x07, 0xBD, 0x46, 0x1A, 0x8F, 0x73, 0xD0, 0x2E, 0x95, 0x6C};
// kPinned1 in the other byte order, and with its last byte changed.
const Bytes kPinned1Reversed = {0x57, 0xD2, 0x06, 0xBB, 0x18, 0xF5,
                                0x2C, 0x90, 0x63, 0xA7, 0x1E, 0x4D};
// This keeps the 12-byte length, so it must give error 3 (not pinned), not error 2. With
// kPinned1Reversed this shows that every byte is compared in stored order.
const Bytes kPinned1NearMiss = {0x4D, 0x1E, 0xA7, 0x63, 0x90, 0x2C,
                                0xF5, 0x18, 0xBB, 0x06, 0xD2, 0x56};
// The first twelve bytes equal kPinned1 and four more follow, so a matching prefix is not enough:
// the table expects error 2 here, as for 13 bytes and for none.
const Bytes kSixteenBytes = {0x4D, 0x1E, 0xA7, 0x63, 0x90, 0x2C, 0xF5, 0x18,
                             0xBB, 0x06, 0xD2, 0x57, 0x01, 0x02, 0x03, 0x04};

// FakeQueries::systemVersion reports failure when major equals this value.
constexpr std::uint32_t kNoVersion = 0xFFFFFFFF;

// Answers the check's three questions as the row says and counts them.
class FakeQueries final : public velmora::SignatureQueries {
public:
    // Defaults to 10, so tests that leave it alone run at or above version 6, where the table
    // refuses an expired certificate.
    std::uint32_t major = 10;
    platform::FileSignatureInfo file;
    platform::TrustVerdict trust;
    // Per instance. The table checks that trust_queries is 1 exactly when the row got past the
    // pin, so a trust call made before pinning, or a second one, fails the row.
    int file_queries = 0;
    int trust_queries = 0;

    // The fields are filled even on failure. Only the return value signals the failed query, and
    // that row expects "GetVersionEx failed" and no trust query.
    bool systemVersion(platform::SystemVersion& version) noexcept override {
        version.major = major;
        version.minor = 0;
        version.platform_id = platform::kPlatformWin32Nt;
        return major != kNoVersion;
    }
    // Ignores the path and returns the configured result and serial; a nonzero result must end the
    // check before the serial is looked at.
    platform::FileSignatureInfo fileSignature(const std::u16string&) noexcept override {
        ++file_queries;
        return file;
    }
    platform::TrustVerdict verifyTrust(const std::u16string&) noexcept override {
        ++trust_queries;
        return trust;
    }
};

// One case of the check: file_result and serial are what the file-signature query returns,
// trust_result and last_error form the trust verdict, and accepted, message and asks_trust are the
// expected outcome.
struct Row {
    const char* what;
    std::uint32_t major;
    std::uint32_t file_result;
    Bytes serial;
    std::uint32_t trust_result;
    std::uint32_t last_error;
    bool accepted;
    std::u16string message;
    bool asks_trust;
};

// kPath is what the check is given. PATH repeats the same text as a literal so it can be
// concatenated into the expected messages below.
constexpr char16_t kPath[] = u"C:\\Program Files\\Velmora\\Quorval Engine.dll";
#define PATH u"C:\\Program Files\\Velmora\\Quorval Engine.dll"

// Nonzero file results each map to their own "signature error" code, with no trust query. For the
// "not signed" trust result, three last errors say "is not signed" and last error 5 gives the
// unknown-error text. An expired certificate is refused at version 6, but at version 5 it is
// accepted with an empty message. An unchained result is refused at any version. Codes not listed
// fall back to "Error is:" with lowercase hex and no padding, as 0x2 shows.
const Row kRows[] = {
    {"version query fails", kNoVersion, 0, kPinned1, 0, 0, false, u"GetVersionEx failed", false},
    {"no signature",
     10,
     0x800B0100,
     {},
     0,
     0,
     false,
     u"\"" PATH u"\" signature error 0xDA1CC2E9\n",
     false},
    {"bad digest",
     10,
     0x80096010,
     {},
     0,
     0,
     false,
     u"\"" PATH u"\" signature error 0xDA1EA3F9\n",
     false},
    {"untrusted root at the query",
     10,
     0x800B0109,
     {},
     0,
     0,
     false,
     u"\"" PATH u"\" signature error 0xDA1CC2E0\n",
     false},
    {"16-byte serial", 10, 0, kSixteenBytes, 0, 0, false, u"\"" PATH u"\" signature error 2\n",
     false},
    {"13-byte serial", 10, 0, Bytes(13, 0x11), 0, 0, false, u"\"" PATH u"\" signature error 2\n",
     false},
    {"no serial", 10, 0, {}, 0, 0, false, u"\"" PATH u"\" signature error 2\n", false},
    {"unpinned serial", 10, 0, Bytes(12, 0x11), 0, 0, false, u"\"" PATH u"\" signature error 3\n",
     false},
    {"pinned serial reversed", 10, 0, kPinned1Reversed, 0, 0, false,
     u"\"" PATH u"\" signature error 3\n", false},
    {"pinned serial with one byte changed", 10, 0, kPinned1NearMiss, 0, 0, false,
     u"\"" PATH u"\" signature error 3\n", false},
    {"first pinned serial, verified", 10, 0, kPinned1, 0, 0, true,
     u"The file \"" PATH u"\" is signed and the signature was verified.\n", true},
    {"second pinned serial, verified", 10, 0, kPinned2, 0, 0, true,
     u"The file \"" PATH u"\" is signed and the signature was verified.\n", true},
    {"third pinned serial, verified", 10, 0, kPinned3, 0, 0, true,
     u"The file \"" PATH u"\" is signed and the signature was verified.\n", true},
    {"not signed", 10, 0, kPinned1, 0x800B0100, 0x800B0100, false,
     u"The file \"" PATH u"\" is not signed.\n", true},
    {"not signed, subject form unknown", 10, 0, kPinned1, 0x800B0100, 0x800B0003, false,
     u"The file \"" PATH u"\" is not signed.\n", true},
    {"not signed, provider unknown", 10, 0, kPinned1, 0x800B0100, 0x800B0001, false,
     u"The file \"" PATH u"\" is not signed.\n", true},
    {"no signature with another last error", 10, 0, kPinned1, 0x800B0100, 5, false,
     u"An unknown error occurred trying to verify the signature of the \"" PATH u"\" file.\n",
     true},
    {"explicit distrust", 10, 0, kPinned2, 0x800B0111, 0, false,
     u"The signature is present, but specifically disallowed.\n", true},
    {"subject not trusted", 10, 0, kPinned2, 0x800B0004, 0, false,
     u"The signature is present, but not trusted.\n", true},
    {"security settings", 10, 0, kPinned2, 0x80092026, 0, false,
     u"CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the publisher wasn't "
     u"explicitly trusted by the admin and admin policy has disabled user trust. No signature, "
     u"publisher or timestamp errors.\n",
     true},
    {"file error", 10, 0, kPinned2, 0x80092003, 0, false,
     u"The file \"" PATH u"\" could not be read or written while its signature was verified.\n",
     true},
    {"bad digest at verification", 10, 0, kPinned3, 0x80096010, 0, false,
     u"The digital signature of \"" PATH u"\" did not verify\n", true},
    {"expired on version 6", 6, 0, kPinned3, 0x800B0101, 0, false,
     u"Your machine needs new certificates. Please run windows update\n", true},
    {"expired below version 6", 5, 0, kPinned3, 0x800B0101, 0, true, u"", true},
    {"unchained on version 10", 10, 0, kPinned1, 0x800B010A, 0, false,
     u"Please connect to the internet to update your certificates\n", true},
    {"unchained below version 6 is refused too", 5, 0, kPinned1, 0x800B010A, 0, false,
     u"Please connect to the internet to update your certificates\n", true},
    {"untrusted root below version 6", 5, 0, kPinned1, 0x800B0109, 0, false,
     u"Error is: 0x800b0109.\n", true},
    {"revoked", 10, 0, kPinned1, 0x800B010C, 0, false, u"Error is: 0x800b010c.\n", true},
    {"small other value", 10, 0, kPinned1, 0x2, 0, false, u"Error is: 0x2.\n", true},
};

} // namespace

// Each row gets a fresh FakeQueries, so both counters start at zero.
TEST(SignatureDecision, EveryRowOfTheTable) {
    for (const Row& row : kRows) {
        // Names the failing row in the test output.
        SCOPED_TRACE(row.what);
        FakeQueries queries;
        queries.major = row.major;
        queries.file.result = row.file_result;
        queries.file.serial = row.serial;
        queries.trust.result = row.trust_result;
        queries.trust.last_error = row.last_error;
        // Zeroed, so the "expired below version 6" row's empty message passes whether the check
        // writes nothing or only a terminator.
        char16_t message[velmora::kSignatureMessageCapacity] = {};

        EXPECT_EQ(velmora::checkEngineSignature(kPath, message, queries), row.accepted);
        EXPECT_EQ(std::u16string(message), row.message);
        EXPECT_EQ(queries.trust_queries, row.asks_trust ? 1 : 0);
    }
}

// With result 0x800B0100 the message begins with a quote and the path. At 3000 characters the path
// is longer than the buffer.
TEST(SignatureDecision, LongPathIsCutToTheBufferAndTerminated) {
    FakeQueries queries;
    queries.file.result = 0x800B0100;
    const std::u16string path(3000, u'p');
    // Sixteen '#' guards sit after the capacity to catch any write past it.
    std::u16string buffer(velmora::kSignatureMessageCapacity + 16, u'#');

    EXPECT_FALSE(velmora::checkEngineSignature(path, buffer.data(), queries));

    // With capacity N, last is N-1. The first N-1 characters must be the quote plus N-2 path
    // characters, position N-1 must hold the terminator, and the guards must be untouched. So at
    // most N characters are written.
    const std::size_t last = velmora::kSignatureMessageCapacity - 1;
    EXPECT_EQ(buffer.substr(0, last), u"\"" + path.substr(0, last - 1));
    EXPECT_EQ(buffer[last], u'\0');
    EXPECT_EQ(buffer.substr(last + 1), std::u16string(16, u'#'));
}

// The report a diagnostic reads: the step that decided, the signer as the query gave it, the pin
// that matched and the trust result. Asking for it changes neither the decision nor the message.
TEST(SignatureDecision, ReportNamesTheDecidingStepAndThePin) {
    using Step = velmora::SignatureReport::Step;
    // pinned_index is -1 when no pin matched; trust_checked is true only for cases that got past
    // the pin.
    const struct {
        const char* what;
        std::uint32_t file_result;
        Bytes serial;
        std::uint32_t trust_result;
        Step decided_by;
        int pinned_index;
        bool trust_checked;
    } cases[] = {
        {"no signature", 0x800B0100, {}, 0, Step::file_signature, -1, false},
        {"sixteen bytes", 0, kSixteenBytes, 0, Step::serial_length, -1, false},
        {"not pinned", 0, kPinned1NearMiss, 0, Step::pinned_serial, -1, false},
        {"third pin, untrusted root", 0, kPinned3, 0x800B0109, Step::trust, 2, true},
        {"second pin, verified", 0, kPinned2, 0, Step::trust, 1, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        FakeQueries queries;
        queries.file.result = c.file_result;
        queries.file.serial = c.serial;
        queries.file.subject = u"CN=Signer";
        queries.file.issuer = u"CN=Root";
        queries.trust.result = c.trust_result;
        // last_error is set equal to the result so the report's trust_result can be compared with
        // trust_result alone.
        queries.trust.last_error = c.trust_result;
        // One call without a report and one with it. Equal messages and equal verdicts show that
        // asking for the report changes nothing.
        char16_t plain[velmora::kSignatureMessageCapacity] = {};
        char16_t reported[velmora::kSignatureMessageCapacity] = {};
        velmora::SignatureReport report;
        // The stale 7 must become -1 when no pin matches, which proves the check writes the field
        // on every path.
        report.pinned_index = 7; // left over from an earlier use: replaced

        // The same queries serve both calls, so its counters are not checked here.
        const bool accepted = velmora::checkEngineSignature(kPath, plain, queries);
        EXPECT_EQ(velmora::checkEngineSignature(kPath, reported, queries, &report), accepted);
        EXPECT_EQ(std::u16string(reported), std::u16string(plain));
        EXPECT_EQ(report.decided_by, c.decided_by);
        EXPECT_EQ(report.file_signature_result, c.file_result);
        EXPECT_EQ(report.signer_serial, c.serial);
        EXPECT_EQ(report.signer_subject, u"CN=Signer");
        EXPECT_EQ(report.signer_issuer, u"CN=Root");
        EXPECT_EQ(report.pinned_index, c.pinned_index);
        EXPECT_EQ(report.trust_checked, c.trust_checked);
        // The report holds 0 as the trust result when trust was never asked.
        EXPECT_EQ(report.trust_result, c.trust_checked ? c.trust_result : 0u);
        if (c.pinned_index >= 0) {
            // The reported index must name the pin that equals the signer's serial.
            EXPECT_EQ(velmora::pinnedSerial(c.pinned_index), c.serial);
        }
    }
    // Out-of-range indexes, past the last pin or negative, give an empty serial.
    EXPECT_TRUE(velmora::pinnedSerial(3).empty());
    EXPECT_TRUE(velmora::pinnedSerial(-1).empty());
}

#if !defined(_WIN32)
// The POSIX stand-in's roots, on the test PKI's files: the anchors file that the Linux package
// installs makes its signer's root trusted, beside the system's store or alone; a file that is
// missing, or names another root, adds no trust.
TEST(TrustAnchors, AnAnchorsFileAddsItsRootsToTheSystemStore) {
    // The anchors file of the test PKI; the missing path below names a file that does not exist.
    const std::string anchors = test_pki_path("anchors.pem");
    const char* missing = "/nonexistent/velmora/trust-anchors.pem";
    const struct {
        const char* what;
        const char* file;
        // Going by the case names, the first member says whether the system store is used and the
        // second names an anchors file, or nullptr for none.
        platform::TrustAnchors anchors;
        std::uint32_t result;
    } cases[] = {
        {"the system store only", "pinned", {true, nullptr}, platform::kCertUntrustedRoot},
        {"the system store and the anchors", "pinned", {true, anchors.c_str()}, 0},
        {"the anchors alone", "pinned", {false, anchors.c_str()}, 0},
        {"a missing anchors file", "pinned", {true, missing}, platform::kCertUntrustedRoot},
        {"another signer's root",
         "foreign-root",
         {true, anchors.c_str()},
         platform::kCertUntrustedRoot},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        platform::LibraryFile engine;
        // ASSERT stops the loop if a signed test file cannot be opened, so a missing build file is
        // not reported as a trust result.
        ASSERT_TRUE(engine.open(velmora::utf8_to_utf16(
            test_pki_path(std::string("signed/") + c.file + kLibraryExtension))));

        // Only the trust result is compared: 0 where the anchors make the signer's root trusted,
        // and the untrusted-root code otherwise.
        EXPECT_EQ(platform::verify_file_trust(engine, c.anchors).result, c.result);
    }
}
#endif
