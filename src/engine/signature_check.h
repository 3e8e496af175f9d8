#pragma once

#include "platform/code_signature.h"
#include "platform/os_version.h"

#include <cstdint>
#include <string>

// The decision of the engine's signature check, apart from the system queries it asks, so that
// every outcome can be walked through with a fake of those queries.

namespace velmora {

// The three questions the check asks the system.
class SignatureQueries {
public:
    virtual ~SignatureQueries() = default;
    virtual bool systemVersion(platform::SystemVersion& version) noexcept = 0;
    virtual platform::FileSignatureInfo fileSignature(const std::u16string& path) noexcept = 0;
    virtual platform::TrustVerdict verifyTrust(const std::u16string& path) noexcept = 0;
};

// [main-thread] True when the file at `path` may be loaded. Writes the explanation into
// `message` (kSignatureMessageCapacity units, never more, always terminated); it stays empty
// only when an old system's certificate condition is accepted.
bool checkEngineSignature(const std::u16string& path, char16_t* message,
                          SignatureQueries& queries) noexcept;

} // namespace velmora
