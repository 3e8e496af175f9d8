/*
 * Computes SHA-256 through libcrypto's EVP digest interface. The constructor keeps a heap State
 * only when creating and initialising the context both succeed, so a null state marks a failed
 * start. After that, update and finish do nothing useful, and any failure in the library sets
 * failed for good.
 */
#include "platform/sha256.h"

#include <openssl/evp.h>

#include <new>

namespace velmora::platform {

struct Sha256::State {
    EVP_MD_CTX* context;
};

Sha256::Sha256() noexcept {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return;
    }
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context);
        return;
    }
    // nothrow new keeps the constructor noexcept; when it fails, the context is freed here because
    // no State owns it yet.
    state = new (std::nothrow) State{context};
    if (state == nullptr) {
        EVP_MD_CTX_free(context);
    }
}

Sha256::~Sha256() {
    if (state != nullptr) {
        EVP_MD_CTX_free(state->context);
        delete state;
    }
}

void Sha256::update(const void* data, std::size_t size) noexcept {
    if (ok() && EVP_DigestUpdate(state->context, data, size) != 1) {
        failed = true;
    }
}

bool Sha256::finish(Digest& digest) noexcept {
    unsigned int length = 0;
    if (!ok() || EVP_DigestFinal_ex(state->context, digest.data(), &length) != 1 ||
        length != digest.size()) {
        failed = true;
        return false;
    }
    return true;
}

} // namespace velmora::platform
