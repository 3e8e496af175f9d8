#pragma once

#include <cstdint>

// The two things the ARM64X deliverable does differently from the x64 one, chosen by the
// VELMORA_ARM64X build switch.

namespace velmora {

// The registry value that holds the engine library's path: "path_x64" or "path_arm64x".
const char16_t* engine_path_value_name() noexcept;

// True when log lines carry the constant processor tag instead of the CPUID one: the ARM64X
// deliverable, and any build for a processor without CPUID.
bool uses_constant_processor_tag() noexcept;

inline constexpr std::uint16_t kConstantProcessorTag = 0x2A;

} // namespace velmora
