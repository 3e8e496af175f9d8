/*
 * Picks the registry value name and the processor-tag choice from VELMORA_ARM64X and the target
 * processor.
 */
#include "support/build_variant.h"

namespace velmora {

const char16_t* engine_path_value_name() noexcept {
    return VELMORA_ARM64X ? u"path_arm64x" : u"path_x64";
}

bool uses_constant_processor_tag() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    return VELMORA_ARM64X != 0;
#else
    return true;
#endif
}

} // namespace velmora
