#pragma once

#include "params.h"

#include <array>
#include <cstddef>
#include <cstdint>

// The saved state: the tag "QRVS", version 1, the number of entries, then one entry per
// parameter slot in ascending order (slot number, then the value's float bits), and last an
// FNV-1a checksum over everything before it. All integers little-endian.

namespace quorval {

inline constexpr std::size_t kStateEntryCount = kParamSlots.size();
inline constexpr std::size_t kStateSize = 4 + 4 + 4 + kStateEntryCount * 8 + 4;
using StateBlock = std::array<std::uint8_t, kStateSize>;

// 32-bit FNV-1a.
std::uint32_t stateChecksum(const std::uint8_t* bytes, std::size_t size) noexcept;

// [main-thread]
void writeState(const ParamStore& params, StateBlock& block) noexcept;

// [main-thread] Applies the block only when it is one that writeState could have made: size,
// tag, version, entries, checksum, and every value within its slot's range. Otherwise false and
// nothing changes.
bool readState(ParamStore& params, const std::uint8_t* bytes, std::size_t size) noexcept;

} // namespace quorval
