// Placeholder so the core links until the registry lookup and the signature check land here:
// nothing is found and nothing is trusted.
#include "engine/engine_location.h"

namespace velmora {

void adjustRegistryAccess(std::uint32_t&) {}

std::u16string findEngineLibrary() { return {}; }

bool verifyEngineSignature(const std::u16string&, char16_t*) { return false; }

} // namespace velmora
