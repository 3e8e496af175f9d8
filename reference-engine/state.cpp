/*
 * Turns the parameter values into a fixed-size little-endian block and back. writeState emits the
 * tag, version, entry count, one slot and raw float bits pair per parameter, and an FNV-1a
 * checksum over everything before it. readState checks tag, version, sizes and checksum before
 * touching the store, then builds a full set of values from defaults plus the accepted entries and
 * only then stores them, so a rejected block changes nothing.
 */
#include "state.h"

#include <cmath>
#include <cstring>

namespace quorval {

namespace {

constexpr std::uint8_t kTag[4] = {'Q', 'R', 'V', 'S'};
constexpr std::uint32_t kVersion = 2;
// Versions up to this one end with their entries; later ones may add data after them.
constexpr std::uint32_t kLastVersionWithoutExtras = 2;
// The entries begin right after the 12 header bytes of tag, version and count.
constexpr std::size_t kEntriesAt = 12;
constexpr std::size_t kEntrySize = 8;
// With 20 entries the block is 176 bytes, so the checksum sits at 172.
constexpr std::size_t kChecksumAt = kStateSize - 4;

// Byte by byte, least significant first, so the layout does not depend on the machine's byte
// order.
void put_u32(std::uint8_t* at, std::uint32_t value) noexcept {
    for (int i = 0; i < 4; ++i) {
        at[i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

std::uint32_t get_u32(const std::uint8_t* at) noexcept {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        value |= static_cast<std::uint32_t>(at[i]) << (8 * i);
    }
    return value;
}

std::uint32_t float_bits(float value) noexcept {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

float bits_float(std::uint32_t bits) noexcept {
    float value = 0.0f;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

} // namespace

std::uint32_t stateChecksum(const std::uint8_t* bytes, std::size_t size) noexcept {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i < size; ++i) {
        hash = (hash ^ bytes[i]) * 16777619u;
    }
    return hash;
}

void writeState(const ParamStore& params, StateBlock& block) noexcept {
    std::uint8_t* out = block.data();
    std::memcpy(out, kTag, sizeof kTag);
    put_u32(out + 4, kVersion);
    put_u32(out + 8, static_cast<std::uint32_t>(kStateEntryCount));
    std::uint8_t* entry = out + kEntriesAt;
    for (const std::int32_t slot : kParamSlots) {
        put_u32(entry, static_cast<std::uint32_t>(slot));
        put_u32(entry + 4, float_bits(params.get(slot)));
        entry += 8;
    }
    put_u32(out + kChecksumAt, stateChecksum(out, kChecksumAt));
}

bool readState(ParamStore& params, const std::uint8_t* bytes, std::size_t size) noexcept {
    // 16 bytes is the smallest acceptable block: a header and a checksum with no entries.
    if (bytes == nullptr || size < kEntriesAt + 4 || std::memcmp(bytes, kTag, sizeof kTag) != 0) {
        return false;
    }
    const std::uint32_t version = get_u32(bytes + 4);
    const std::size_t checksum_at = size - 4;
    // How many whole entries fit before the checksum; for 176 bytes, (172 - 12) / 8 = 20.
    const std::size_t entry_room = (checksum_at - kEntriesAt) / kEntrySize;
    const std::uint32_t count = get_u32(bytes + 8);
    // The count is checked against the room first, so count * kEntrySize cannot overflow in the
    // exact-size test that follows for versions 1 and 2.
    if (version < 1 || count > entry_room ||
        (version <= kLastVersionWithoutExtras && kEntriesAt + count * kEntrySize != checksum_at) ||
        get_u32(bytes + checksum_at) != stateChecksum(bytes, checksum_at)) {
        return false;
    }
    // Starting from defaults gives slots without an entry their default value.
    std::array<float, ENGINE_SLOT_COUNT> values{};
    for (const std::int32_t slot : kParamSlots) {
        values[static_cast<std::size_t>(slot)] = params.info(slot)->default_value;
    }
    const std::uint8_t* entry = bytes + kEntriesAt;
    // A slot with several entries ends up with the last one's value.
    for (std::uint32_t i = 0; i < count; ++i, entry += kEntrySize) {
        const std::uint32_t slot = get_u32(entry);
        const float value = bits_float(get_u32(entry + 4));
        // The slot is read unsigned, so a negative number stored there arrives as a large value
        // and fails this test.
        if (slot < ENGINE_SLOT_COUNT && params.info(static_cast<std::int32_t>(slot)) != nullptr &&
            !std::isnan(value)) {
            values[slot] = params.clamp(static_cast<std::int32_t>(slot), value);
        }
    }
    // Stores happen only after every check has passed, and they cover every parameter.
    for (const std::int32_t slot : kParamSlots) {
        params.set(slot, values[static_cast<std::size_t>(slot)]);
    }
    return true;
}

} // namespace quorval
