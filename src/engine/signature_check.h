#pragma once

#include "platform/code_signature.h"
#include "platform/os_version.h"

#include <cstdint>
#include <string>
#include <vector>

// The decision of the engine's signature check, apart from the system queries it asks, so that
// every outcome can be walked through with a fake of those queries.

namespace velmora {

// What the signature check found on its way, for a report: the step that decided, the signer's
// certificate and the system's result codes.
struct SignatureReport {
    enum class Step { system_version, file_signature, serial_length, pinned_serial, trust };
    Step decided_by = Step::system_version;
    std::uint32_t file_signature_result = 0;
    // The signer's certificate, as far as the file-signature query made it known.
    std::u16string signer_subject;
    std::u16string signer_issuer;
    std::vector<std::uint8_t> signer_serial; // least significant byte first
    // Index of the pinned serial that matched; -1 for none.
    int pinned_index = -1;
    bool trust_checked = false;
    std::uint32_t trust_result = 0;
    std::uint32_t trust_last_error = 0;
};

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
// When `report` is given it receives what the check found on its way.
bool checkEngineSignature(const std::u16string& path, char16_t* message, SignatureQueries& queries,
                          SignatureReport* report = nullptr) noexcept;

// The pinned serial at `index` (0 to 2), least significant byte first; empty beyond.
std::vector<std::uint8_t> pinnedSerial(int index);

} // namespace velmora
