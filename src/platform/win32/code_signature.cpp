#include "platform/code_signature.h"

#include <windows.h>

#include <msi.h>
#include <softpub.h>
#include <wincrypt.h>
#include <wintrust.h>

namespace velmora::platform {

namespace {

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

} // namespace

FileSignatureInfo query_file_signature(const LibraryFile& library) noexcept {
    const std::u16string& path = library.path();
    FileSignatureInfo info;
    CertificateContext signer;
    BYTE hash[4096];
    DWORD hash_size = sizeof hash;
    const HRESULT result = MsiGetFileSignatureInformationW(wide(path), MSI_INVALID_HASH_IS_FATAL,
                                                           &signer.context, hash, &hash_size);
    info.result = static_cast<std::uint32_t>(result);
    if (result != S_OK || signer.context == nullptr || signer.context->pCertInfo == nullptr) {
        return info;
    }
    const CRYPT_INTEGER_BLOB& serial = signer.context->pCertInfo->SerialNumber;
    try {
        info.serial.assign(serial.pbData, serial.pbData + serial.cbData);
    } catch (...) {
        info.result = kOutOfMemory;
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
    data.dwStateAction = WTD_STATEACTION_IGNORE;
    data.hWVTStateData = nullptr;
    data.pwszURLReference = nullptr;
    data.dwProvFlags = WTD_REVOCATION_CHECK_CHAIN | WTD_CACHE_ONLY_URL_RETRIEVAL;
    data.dwUIContext = 0;

    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    const HRESULT result = WinVerifyTrustEx(nullptr, &action, &data);
    TrustVerdict verdict;
    verdict.last_error = GetLastError();
    verdict.result = static_cast<std::uint32_t>(result);
    return verdict;
}

} // namespace velmora::platform
