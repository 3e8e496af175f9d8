/*
 * Queries and verifies the signature of a library file on Windows, naming the file by its path.
 * query_file_signature takes the signer's certificate from the installer API and copies its serial
 * number, subject and issuer before the certificate context is freed. verify_file_trust asks
 * WinVerifyTrust for a verdict under the generic verify policy. Both return raw status codes for
 * the caller to judge.
 */
#include "platform/code_signature.h"

#include <windows.h>

#include <msi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace velmora::platform {

namespace {

// A u16string's buffer is passed as a wide string, which needs both unit types to be the same
// size.
static_assert(sizeof(wchar_t) == sizeof(char16_t));
static_assert((WTD_REVOCATION_CHECK_CHAIN | WTD_CACHE_ONLY_URL_RETRIEVAL) == 0x1040);

const wchar_t* wide(const std::u16string& text) noexcept {
    return reinterpret_cast<const wchar_t*>(text.c_str());
}

// Releases the signer's certificate context on every way out, a failed query's included.
class CertificateContext {
public:
    CertificateContext() = default;
    CertificateContext(const CertificateContext&) = delete;
    CertificateContext& operator=(const CertificateContext&) = delete;
    ~CertificateContext() {
        if (context != nullptr) {
            CertFreeCertificateContext(context);
        }
    }

    PCCERT_CONTEXT context = nullptr;
};

// A certificate name as "CN=..., O=...", its parts in the order the certificate holds them.
std::u16string name_text(const CERT_NAME_BLOB& name) {
    const DWORD type = CERT_X500_NAME_STR;
    CERT_NAME_BLOB blob = name;
    const DWORD units = CertNameToStrW(X509_ASN_ENCODING, &blob, type, nullptr, 0);
    // The sizing call counts the terminator, so 1 or less means an empty name.
    if (units <= 1) {
        return {};
    }
    std::u16string text(units, u'\0');
    CertNameToStrW(X509_ASN_ENCODING, &blob, type, reinterpret_cast<wchar_t*>(text.data()), units);
    // Drops the terminator that the second call wrote into the last unit.
    text.resize(units - 1);
    return text;
}

} // namespace

FileSignatureInfo query_file_signature(const LibraryFile& library) noexcept {
    const std::u16string& path = library.path();
    FileSignatureInfo info;
    CertificateContext signer;
    BYTE hash[4096];
    DWORD hash_size = sizeof hash;
    // The names are read whenever a certificate came back, whatever status the query returned.
    const HRESULT result = MsiGetFileSignatureInformationW(wide(path), MSI_INVALID_HASH_IS_FATAL,
                                                           &signer.context, hash, &hash_size);
    info.result = static_cast<std::uint32_t>(result);
    if (signer.context == nullptr || signer.context->pCertInfo == nullptr) {
        return info;
    }
    const CERT_INFO& certificate = *signer.context->pCertInfo;
    const CRYPT_INTEGER_BLOB& serial = certificate.SerialNumber;
    try {
        info.serial.assign(serial.pbData, serial.pbData + serial.cbData);
        info.subject = name_text(certificate.Subject);
        info.issuer = name_text(certificate.Issuer);
    } catch (...) {
        // Running out of memory replaces only a success, so an earlier failure code stays in
        // result; fields copied before the throw stay filled.
        if (result == S_OK) {
            info.result = kOutOfMemory;
        }
    }
    return info;
}

TrustVerdict verify_file_trust(const LibraryFile& library) noexcept {
    const std::u16string& path = library.path();
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide(path);
    file.hFile = nullptr;
    file.pgKnownSubject = nullptr;

    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.pPolicyCallbackData = nullptr;
    data.pSIPClientData = nullptr;
    data.dwUIChoice = WTD_UI_NONE;
    data.fdwRevocationChecks = WTD_REVOKE_WHOLECHAIN;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // With IGNORE no state data is kept, so no closing call has to follow.
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    // Revocation is checked over the whole chain, with URLs retrieved only from the cache.
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN | WTD_CACHE_ONLY_URL_RETRIEVAL;
    data.dwUIContext = 0;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const HRESULT result = WinVerifyTrustEx(nullptr, &action, &data);
    TrustVerdict verdict;
    // Read straight after the call, before anything else can overwrite the thread's last error.
    verdict.last_error = GetLastError();
    verdict.result = static_cast<std::uint32_t>(result);
    return verdict;
}

} // namespace velmora::platform
