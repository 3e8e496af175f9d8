#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace velmora::platform {

// SHA-256 through the platform's crypto library (BCrypt on Windows, libcrypto elsewhere), fed
// in pieces so that a large file never has to be in memory at once.
class Sha256 {
public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256() noexcept;
    ~Sha256();

    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    // False once the crypto library has failed; the digest is then meaningless.
    bool ok() const noexcept { return state != nullptr && !failed; }
    void update(const void* data, std::size_t size) noexcept;
    // Ends the computation; false when the digest could not be computed.
    bool finish(Digest& digest) noexcept;

private:
    struct State;
    State* state = nullptr;
    bool failed = false;
};

} // namespace velmora::platform
