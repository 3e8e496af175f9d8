#pragma once

#include "platform/library.h"

#include <cstdint>
#include <string>
#include <vector>

// The two system queries behind the engine's signature check. Windows asks the Installer's
// file-signature query and WinVerifyTrustEx by the held file's path (which the held file keeps
// in place); the POSIX stand-in reads a detached CMS signature "<path>.p7s" with OpenSSL, checks
// it against the bytes read through the held file, and returns the same result codes for the
// same situations.

namespace velmora::platform {

// Result codes of the two queries (HRESULT values).
// clang-format off
inline constexpr std::uint32_t kTrustNoSignature = 0x800B0100;         // TRUST_E_NOSIGNATURE
inline constexpr std::uint32_t kTrustSubjectFormUnknown = 0x800B0003;  // TRUST_E_SUBJECT_FORM_UNKNOWN
inline constexpr std::uint32_t kTrustProviderUnknown = 0x800B0001;     // TRUST_E_PROVIDER_UNKNOWN
inline constexpr std::uint32_t kTrustExplicitDistrust = 0x800B0111;    // TRUST_E_EXPLICIT_DISTRUST
inline constexpr std::uint32_t kTrustSubjectNotTrusted = 0x800B0004;   // TRUST_E_SUBJECT_NOT_TRUSTED
inline constexpr std::uint32_t kCryptSecuritySettings = 0x80092026;    // CRYPT_E_SECURITY_SETTINGS
inline constexpr std::uint32_t kCryptFileError = 0x80092003;           // CRYPT_E_FILE_ERROR
inline constexpr std::uint32_t kTrustBadDigest = 0x80096010;           // TRUST_E_BAD_DIGEST
inline constexpr std::uint32_t kTrustCertSignature = 0x80096004;       // TRUST_E_CERT_SIGNATURE
inline constexpr std::uint32_t kCertExpired = 0x800B0101;              // CERT_E_EXPIRED
inline constexpr std::uint32_t kCertChaining = 0x800B010A;             // CERT_E_CHAINING
inline constexpr std::uint32_t kCertUntrustedRoot = 0x800B0109;        // CERT_E_UNTRUSTEDROOT
inline constexpr std::uint32_t kCertWrongUsage = 0x800B0110;           // CERT_E_WRONG_USAGE
inline constexpr std::uint32_t kCertRevoked = 0x800B010C;              // CERT_E_REVOKED
inline constexpr std::uint32_t kOutOfMemory = 0x8007000E;              // E_OUTOFMEMORY
// clang-format on

struct FileSignatureInfo {
    // 0, or the HRESULT of the failure (TRUST_E_NOSIGNATURE, TRUST_E_BAD_DIGEST, ...).
    std::uint32_t result = 0;
    // The signer certificate's serial number, least significant byte first, as the certificate
    // context holds it, and its subject and issuer names ("CN=..., O=...", in the order of the
    // certificate). Empty when the query returned no certificate, which is always the case for
    // a file without a readable signature; a failing query may still name the signer.
    std::vector<std::uint8_t> serial;
    std::u16string subject;
    std::u16string issuer;
};

struct TrustVerdict {
    std::uint32_t result = 0;
    // The thread's last error right after the verification.
    std::uint32_t last_error = 0;
};

// [main-thread] The file's signature with an invalid digest treated as fatal, and its signer.
FileSignatureInfo query_file_signature(const LibraryFile& file) noexcept;

// [main-thread] Verifies the file's signature and its chain to a trusted root for code signing.
TrustVerdict verify_file_trust(const LibraryFile& file) noexcept;

#if !defined(_WIN32)
// The POSIX stand-in's trusted roots: the system's CA store, one PEM file of anchors, or both.
struct TrustAnchors {
    bool system_store = false;
    // A PEM file of certificates; null for none. A file that cannot be read adds nothing.
    const char* file = nullptr;
};

// The roots this build trusts. A test or demo build trusts only its own PEM file
// (VELMORA_TRUST_ANCHORS); any other build the system's CA store and the anchors file the
// package installs (VELMORA_INSTALLED_TRUST_ANCHORS, /usr/share/velmora/trust-anchors.pem).
TrustAnchors build_trust_anchors() noexcept;

// [main-thread] verify_file_trust with the given roots.
TrustVerdict verify_file_trust(const LibraryFile& file, const TrustAnchors& anchors) noexcept;
#endif

} // namespace velmora::platform
