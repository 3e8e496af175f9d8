#include "platform/code_signature.h"

#include "support/text.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <array>
#include <memory>

// The stand-in for the Windows signature queries: the library's signature is a detached CMS
// (PKCS#7) file in DER beside it, "<library>.p7s", made over the library's exact bytes. Trust
// anchors: see build_trust_anchors().

namespace velmora::platform {

namespace {

struct CmsFree {
    void operator()(CMS_ContentInfo* cms) const { CMS_ContentInfo_free(cms); }
};
struct BioFree {
    void operator()(BIO* bio) const { BIO_free(bio); }
};
struct StoreFree {
    void operator()(X509_STORE* store) const { X509_STORE_free(store); }
};
struct StoreContextFree {
    void operator()(X509_STORE_CTX* context) const { X509_STORE_CTX_free(context); }
};
struct CertificatesFree {
    void operator()(STACK_OF(X509) * certificates) const {
        sk_X509_pop_free(certificates, X509_free);
    }
};

using Cms = std::unique_ptr<CMS_ContentInfo, CmsFree>;
using Bio = std::unique_ptr<BIO, BioFree>;

// A parsed signature file: detached signed data with exactly one signer, whose certificate it
// carries. The signer info and certificate belong to `cms`.
struct Signature {
    Cms cms;
    CMS_SignerInfo* signer_info = nullptr;
    X509* signer = nullptr;
};

// False when there is no signature file or it is not one that the check can use.
bool read_signature(const std::string& library, Signature& signature) {
    const Bio file(BIO_new_file((library + ".p7s").c_str(), "rb"));
    if (!file) {
        return false;
    }
    signature.cms.reset(d2i_CMS_bio(file.get(), nullptr));
    CMS_ContentInfo* cms = signature.cms.get();
    if (cms == nullptr || OBJ_obj2nid(CMS_get0_type(cms)) != NID_pkcs7_signed ||
        CMS_is_detached(cms) != 1) {
        return false;
    }
    STACK_OF(CMS_SignerInfo)* signer_infos = CMS_get0_SignerInfos(cms);
    if (signer_infos == nullptr || sk_CMS_SignerInfo_num(signer_infos) != 1) {
        return false;
    }
    signature.signer_info = sk_CMS_SignerInfo_value(signer_infos, 0);
    // Attaches the signer's certificate from those the file carries.
    if (CMS_set1_signers_certs(cms, nullptr, 0) < 0) {
        return false;
    }
    CMS_SignerInfo_get0_algs(signature.signer_info, nullptr, &signature.signer, nullptr, nullptr);
    return signature.signer != nullptr;
}

enum class Content { matches, differs, unreadable };

// Digests the library's bytes, read through the held file, and compares them with the digest
// the signer signed.
Content check_content(const LibraryFile& library, const Signature& signature) {
    if (!library.is_open()) {
        return Content::unreadable;
    }
    // The bytes are written through the digest filters into a sink; the chain is freed down to
    // the sink.
    BIO* sink = BIO_new(BIO_s_null());
    if (sink == nullptr) {
        return Content::unreadable;
    }
    BIO* chain = CMS_dataInit(signature.cms.get(), sink);
    Content result = Content::differs;
    if (chain != nullptr) {
        std::array<unsigned char, 16384> block;
        std::uint64_t offset = 0;
        std::int64_t count = 0;
        while ((count = library.read_at(offset, block.data(), block.size())) > 0) {
            if (BIO_write(chain, block.data(), static_cast<int>(count)) != count) {
                count = -1;
                break;
            }
            offset += static_cast<std::uint64_t>(count);
        }
        if (count < 0) {
            result = Content::unreadable;
        } else if (CMS_SignerInfo_verify_content(signature.signer_info, chain) == 1) {
            result = Content::matches;
        }
    }
    while (chain != nullptr && chain != sink) {
        BIO* next = BIO_pop(chain);
        BIO_free(chain);
        chain = next;
    }
    BIO_free(sink);
    return result;
}

// The serial as the DER encoding holds it (a leading zero byte kept), least significant byte
// first.
bool serial_bytes(const X509* certificate, std::vector<std::uint8_t>& serial) {
    unsigned char* der = nullptr;
    const int length = i2d_ASN1_INTEGER(X509_get0_serialNumber(certificate), &der);
    const auto release = [](unsigned char* bytes) { OPENSSL_free(bytes); };
    const std::unique_ptr<unsigned char, decltype(release)> owner(der, release);
    if (length <= 0) {
        return false;
    }
    // Tag, then a short or long form length, then the content octets.
    std::size_t offset = 2;
    if (length >= 2 && (der[1] & 0x80) != 0) {
        offset += der[1] & 0x7F;
    }
    if (static_cast<std::size_t>(length) < offset) {
        return false;
    }
    serial.assign(std::reverse_iterator(der + length), std::reverse_iterator(der + offset));
    return true;
}

// A certificate name as "CN=..., O=...", its parts in the order the certificate holds them, as
// the Windows name formatter writes them.
std::u16string name_text(const X509_NAME* name) {
    const Bio memory(BIO_new(BIO_s_mem()));
    if (!memory || name == nullptr) {
        return {};
    }
    const unsigned long flags = XN_FLAG_SEP_CPLUS_SPC | ASN1_STRFLGS_UTF8_CONVERT;
    if (X509_NAME_print_ex(memory.get(), name, 0, flags) < 0) {
        return {};
    }
    char* bytes = nullptr;
    const long length = BIO_get_mem_data(memory.get(), &bytes);
    return length > 0 ? utf8_to_utf16(std::string(bytes, static_cast<std::size_t>(length)))
                      : std::u16string();
}

std::uint32_t chain_result(int error) {
    switch (error) {
    case X509_V_OK:
        return 0;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID:
        return kCertExpired;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED:
    case X509_V_ERR_CERT_REJECTED:
        return kCertUntrustedRoot;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
        return kCertChaining;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
        return kTrustCertSignature;
    case X509_V_ERR_CERT_REVOKED:
        return kCertRevoked;
    case X509_V_ERR_INVALID_PURPOSE:
        return kCertWrongUsage;
    default:
        return kTrustSubjectNotTrusted;
    }
}

// Verifies the signer's chain to a trust anchor at the current time, and that the signer may
// sign code.
std::uint32_t verify_chain(const Signature& signature, const TrustAnchors& anchors) {
    const std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
    if (!store) {
        return kOutOfMemory;
    }
    if (anchors.system_store) {
        X509_STORE_set_default_paths(store.get());
    }
    // A file that cannot be read adds nothing, and nothing chains to what is not there.
    if (anchors.file != nullptr) {
        X509_STORE_load_file(store.get(), anchors.file);
    }
    const std::unique_ptr<STACK_OF(X509), CertificatesFree> carried(
        CMS_get1_certs(signature.cms.get()));
    const std::unique_ptr<X509_STORE_CTX, StoreContextFree> context(X509_STORE_CTX_new());
    if (!context ||
        X509_STORE_CTX_init(context.get(), store.get(), signature.signer, carried.get()) != 1) {
        return kOutOfMemory;
    }
    if (X509_verify_cert(context.get()) != 1) {
        const std::uint32_t result = chain_result(X509_STORE_CTX_get_error(context.get()));
        return result != 0 ? result : kTrustSubjectNotTrusted;
    }
    // A signer whose extended key usage is given must name code signing.
    if ((X509_get_extension_flags(signature.signer) & EXFLAG_XKUSAGE) != 0 &&
        (X509_get_extended_key_usage(signature.signer) & XKU_CODE_SIGN) == 0) {
        return kCertWrongUsage;
    }
    return 0;
}

} // namespace

FileSignatureInfo query_file_signature(const LibraryFile& library) noexcept {
    FileSignatureInfo info;
    try {
        Signature signature;
        if (!read_signature(utf16_to_utf8(library.path()), signature)) {
            info.result = kTrustNoSignature;
            return info;
        }
        // The signer is known from here on, also when the checks below refuse the file.
        info.subject = name_text(X509_get_subject_name(signature.signer));
        info.issuer = name_text(X509_get_issuer_name(signature.signer));
        if (!serial_bytes(signature.signer, info.serial)) {
            info.result = kTrustNoSignature;
            return info;
        }
        switch (check_content(library, signature)) {
        case Content::matches:
            break;
        case Content::differs:
            info.result = kTrustBadDigest;
            return info;
        case Content::unreadable:
            info.result = kTrustNoSignature;
            return info;
        }
        // The signer's signature over the signed attributes, which carry the digest just
        // compared: a right digest under a wrong signature is refused here, as Windows does.
        if (CMS_SignerInfo_verify(signature.signer_info) != 1) {
            info.result = kTrustCertSignature;
            return info;
        }
    } catch (...) {
        info = FileSignatureInfo();
        info.result = kOutOfMemory;
    }
    return info;
}

TrustAnchors build_trust_anchors() noexcept {
    TrustAnchors anchors;
#if defined(VELMORA_TRUST_ANCHORS_FILE)
    anchors.file = VELMORA_TRUST_ANCHORS_FILE;
#else
    anchors.system_store = true;
    anchors.file = VELMORA_INSTALLED_TRUST_ANCHORS_FILE;
#endif
    return anchors;
}

TrustVerdict verify_file_trust(const LibraryFile& library) noexcept {
    return verify_file_trust(library, build_trust_anchors());
}

TrustVerdict verify_file_trust(const LibraryFile& library, const TrustAnchors& anchors) noexcept {
    TrustVerdict verdict;
    try {
        Signature signature;
        if (!read_signature(utf16_to_utf8(library.path()), signature)) {
            verdict.result = kTrustNoSignature;
        } else if (CMS_SignerInfo_verify(signature.signer_info) != 1 ||
                   check_content(library, signature) != Content::matches) {
            verdict.result = kTrustBadDigest;
        } else {
            verdict.result = verify_chain(signature, anchors);
        }
    } catch (...) {
        verdict.result = kOutOfMemory;
    }
    // WinVerifyTrustEx leaves its result as the thread's last error as well.
    verdict.last_error = verdict.result;
    return verdict;
}

} // namespace velmora::platform
