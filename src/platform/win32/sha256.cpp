/*
 * Computes SHA-256 through Windows CNG (bcrypt): the constructor opens the algorithm provider and
 * a hash object, update feeds bytes, finish writes the digest. State holds both handles; when a
 * setup step fails, the handles acquired so far are released and state is not assigned.
 */
#include "platform/sha256.h"

#include <windows.h>

#include <bcrypt.h>

#include <new>

namespace velmora::platform {

struct Sha256::State {
    BCRYPT_ALG_HANDLE algorithm;
    BCRYPT_HASH_HANDLE hash;
};

Sha256::Sha256() noexcept {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, nullptr,
                                                    0))) {
        return;
    }
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(algorithm, &hash, nullptr, 0, nullptr, 0, 0))) {
        BCryptCloseAlgorithmProvider(algorithm, 0);
        return;
    }
    // The nothrow form keeps the constructor noexcept; a null result releases both handles.
    state = new (std::nothrow) State{algorithm, hash};
    if (state == nullptr) {
        BCryptDestroyHash(hash);
        BCryptCloseAlgorithmProvider(algorithm, 0);
    }
}

// The hash object is destroyed before the provider it was created from.
Sha256::~Sha256() {
    if (state != nullptr) {
        BCryptDestroyHash(state->hash);
        BCryptCloseAlgorithmProvider(state->algorithm, 0);
        delete state;
    }
}

void Sha256::update(const void* data, std::size_t size) noexcept {
    // BCryptHashData takes 32-bit lengths; feed larger pieces in parts.
    auto* bytes = static_cast<UCHAR*>(const_cast<void*>(data));
    while (ok() && size > 0) {
        // Pieces are at most 1 GiB: 3 GiB goes in as three 1 GiB pieces, 1.5 GiB as 1 GiB then 0.5
        // GiB.
        const ULONG piece = size > 0x40000000u ? 0x40000000u : static_cast<ULONG>(size);
        if (!BCRYPT_SUCCESS(BCryptHashData(state->hash, bytes, piece, 0))) {
            failed = true;
        }
        bytes += piece;
        size -= piece;
    }
}

// A failure earlier or in BCryptFinishHash sets failed and returns false.
bool Sha256::finish(Digest& digest) noexcept {
    if (!ok() || !BCRYPT_SUCCESS(BCryptFinishHash(state->hash, digest.data(),
                                                  static_cast<ULONG>(digest.size()), 0))) {
        failed = true;
        return false;
    }
    return true;
}

} // namespace velmora::platform
