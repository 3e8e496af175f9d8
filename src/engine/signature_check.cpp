#include "engine/signature_check.h"

#include "engine/engine_location.h"

#include <algorithm>
#include <array>
#include <cassert>

namespace velmora {

namespace {

// Combined with the file-signature query's result before it is written into the message.
constexpr std::uint32_t kSignatureErrorMask = 0x5A17C3E9;

using Serial = std::array<std::uint8_t, 12>;

// The serial numbers of the maker's code-signing certificates, least significant byte first as
// the certificate context holds them.
constexpr std::array<Serial, 3> kPinnedSerials = {{
    {0x4D, 0x1E, 0xA7, 0x63, 0x90, 0x2C, 0xF5, 0x18, 0xBB, 0x06, 0xD2, 0x57},
    {0x81, 0x3F, 0x6C, 0xE2, 0x0D, 0x94, 0x5A, 0xC7, 0x21, 0xF8, 0x4B, 0x3A},
    {0xE9, 0x52, 0x07, 0xBD, 0x46, 0x1A, 0x8F, 0x73, 0xD0, 0x2E, 0x95, 0x6C},
}};

// A serial keeps its twelve bytes in a certificate only when its most significant byte (the
// last one here) is neither zero nor 0x80 and above: DER drops leading zeros and adds a zero
// byte in front of a set top bit.
constexpr bool pinned_serials_keep_twelve_bytes() {
    for (const Serial& serial : kPinnedSerials) {
        if (serial.back() == 0 || serial.back() >= 0x80) {
            return false;
        }
    }
    return true;
}
static_assert(pinned_serials_keep_twelve_bytes());

// Formats into the message buffer the way the bounded wide-character formatter does: at most
// capacity - 1 units and a terminator. Knows %s (the path, up to its first NUL), %08X and %x.
class MessageWriter {
public:
    explicit MessageWriter(char16_t* buffer) noexcept : buffer_(buffer) {}

    void format(const char16_t* pattern, const std::u16string& path,
                std::uint32_t number = 0) noexcept {
        for (const char16_t* p = pattern; *p != 0; ++p) {
            if (p[0] == u'%' && p[1] == u's') {
                for (char16_t unit : path) {
                    if (unit == 0) {
                        break;
                    }
                    put(unit);
                }
                p += 1;
            } else if (p[0] == u'%' && p[1] == u'0' && p[2] == u'8' && p[3] == u'X') {
                put_hex(number, 8, u"0123456789ABCDEF");
                p += 3;
            } else if (p[0] == u'%' && p[1] == u'x') {
                put_hex(number, 1, u"0123456789abcdef");
                p += 1;
            } else {
                put(*p);
            }
        }
        buffer_[length_] = 0;
    }

private:
    void put(char16_t unit) noexcept {
        if (length_ < kSignatureMessageCapacity - 1) {
            buffer_[length_++] = unit;
        }
    }

    void put_hex(std::uint32_t number, int min_digits, const char16_t* digits) noexcept {
        char16_t text[8];
        int count = 0;
        do {
            text[count++] = digits[number & 0xF];
            number >>= 4;
        } while (number != 0);
        for (int i = count; i < min_digits; ++i) {
            put(u'0');
        }
        while (count > 0) {
            put(text[--count]);
        }
    }

    char16_t* buffer_;
    std::size_t length_ = 0;
};

// The index of the pinned serial equal to `serial`; -1 for none.
int pinned_index(const std::vector<std::uint8_t>& serial) noexcept {
    const auto match =
        std::find_if(kPinnedSerials.begin(), kPinnedSerials.end(), [&](const Serial& pinned) {
            return std::equal(pinned.begin(), pinned.end(), serial.begin(), serial.end());
        });
    return match == kPinnedSerials.end() ? -1 : static_cast<int>(match - kPinnedSerials.begin());
}

// Copies what the file-signature query found into the report; a report that cannot take it
// (no memory) keeps what it has.
void note_signer(SignatureReport& report, const platform::FileSignatureInfo& signature) noexcept {
    report.decided_by = SignatureReport::Step::file_signature;
    report.file_signature_result = signature.result;
    try {
        report.signer_subject = signature.subject;
        report.signer_issuer = signature.issuer;
        report.signer_serial = signature.serial;
    } catch (...) {
    }
}

} // namespace

std::vector<std::uint8_t> pinnedSerial(int index) {
    if (index < 0 || index >= static_cast<int>(kPinnedSerials.size())) {
        return {};
    }
    const Serial& serial = kPinnedSerials[static_cast<std::size_t>(index)];
    return std::vector<std::uint8_t>(serial.begin(), serial.end());
}

bool checkEngineSignature(const std::u16string& path, char16_t* message, SignatureQueries& queries,
                          SignatureReport* report) noexcept {
    assert(message != nullptr);
    if (message == nullptr) {
        return false;
    }
    message[0] = 0;
    MessageWriter writer(message);
    SignatureReport unused;
    SignatureReport& found = report != nullptr ? *report : unused;
    found = SignatureReport();

    platform::SystemVersion version;
    if (!queries.systemVersion(version)) {
        writer.format(u"GetVersionEx failed", path);
        return false;
    }

    const platform::FileSignatureInfo signature = queries.fileSignature(path);
    if (report != nullptr) {
        note_signer(found, signature);
    }
    if (signature.result != 0) {
        writer.format(u"\"%s\" signature error 0x%08X\n", path,
                      signature.result ^ kSignatureErrorMask);
        return false;
    }
    found.decided_by = SignatureReport::Step::serial_length;
    if (signature.serial.size() != Serial().size()) {
        writer.format(u"\"%s\" signature error 2\n", path);
        return false;
    }
    found.decided_by = SignatureReport::Step::pinned_serial;
    found.pinned_index = pinned_index(signature.serial);
    if (found.pinned_index < 0) {
        writer.format(u"\"%s\" signature error 3\n", path);
        return false;
    }

    found.decided_by = SignatureReport::Step::trust;
    const platform::TrustVerdict trust = queries.verifyTrust(path);
    found.trust_checked = true;
    found.trust_result = trust.result;
    found.trust_last_error = trust.last_error;
    // Old systems may lack current certificates, so there an expired certificate (one that did
    // chain to a trusted root) is let through. A certificate that chains to no trusted root is
    // refused everywhere: with only the serial pinned, anyone could make one.
    const bool old_system = version.major < 6;
    switch (trust.result) {
    case 0:
        writer.format(u"The file \"%s\" is signed and the signature was verified.\n", path);
        return true;
    case platform::kTrustNoSignature:
        if (trust.last_error == platform::kTrustNoSignature ||
            trust.last_error == platform::kTrustSubjectFormUnknown ||
            trust.last_error == platform::kTrustProviderUnknown) {
            writer.format(u"The file \"%s\" is not signed.\n", path);
        } else {
            writer.format(
                u"An unknown error occurred trying to verify the signature of the \"%s\" file.\n",
                path);
        }
        return false;
    case platform::kTrustExplicitDistrust:
        writer.format(u"The signature is present, but specifically disallowed.\n", path);
        return false;
    case platform::kTrustSubjectNotTrusted:
        writer.format(u"The signature is present, but not trusted.\n", path);
        return false;
    case platform::kCryptSecuritySettings:
        writer.format(u"CRYPT_E_SECURITY_SETTINGS - The hash representing the subject or the "
                      u"publisher wasn't explicitly trusted by the admin and admin policy has "
                      u"disabled user trust. No signature, publisher or timestamp errors.\n",
                      path);
        return false;
    case platform::kCryptFileError:
        writer.format(u"The file \"%s\" could not be read or written while its signature was "
                      u"verified.\n",
                      path);
        return false;
    case platform::kTrustBadDigest:
        writer.format(u"The digital signature of \"%s\" did not verify\n", path);
        return false;
    case platform::kCertExpired:
        if (old_system) {
            return true;
        }
        writer.format(u"Your machine needs new certificates. Please run windows update\n", path);
        return false;
    case platform::kCertChaining:
        writer.format(u"Please connect to the internet to update your certificates\n", path);
        return false;
    default:
        writer.format(u"Error is: 0x%x.\n", path, trust.result);
        return false;
    }
}

} // namespace velmora
