#pragma once

#include "params.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The saved state, keyed by parameter slot so that songs outlive changes to the parameter set.
// All integers little-endian:
//
//   offset 0       the tag "QRVS"
//   offset 4       u32 version (this engine writes 2)
//   offset 8       u32 entry count n
//   offset 12      n entries of 8 bytes: u32 slot, u32 bits of the float value
//   after them     nothing in versions 1 and 2; later versions may add data here
//   last 4 bytes   u32 FNV-1a checksum over every byte before it
//
// Version 1 had the same layout with one entry per slot of the first parameter set, in
// ascending order. Every version from 1 on loads: a slot without an entry takes its default, an
// entry for a slot this engine does not have (or with a value that is no number) is ignored, a
// value outside its slot's range is brought into it. Later versions promise to keep this layout
// and to add only after the entries.

namespace quorval {

inline constexpr std::size_t kStateEntryCount = kParamSlots.size();
inline constexpr std::size_t kStateSize = 4 + 4 + 4 + kStateEntryCount * 8 + 4;
using StateBlock = std::array<std::uint8_t, kStateSize>;

// 32-bit FNV-1a.
std::uint32_t stateChecksum(const std::uint8_t* bytes, std::size_t size) noexcept;

// [main-thread] The current values as a block of the newest version.
void writeState(const ParamStore& params, StateBlock& block) noexcept;

// [main-thread] Applies a block of any version: false, and nothing changes, unless its tag,
// version, size and checksum are those of a block written as above.
bool readState(ParamStore& params, const std::uint8_t* bytes, std::size_t size) noexcept;

} // namespace quorval
