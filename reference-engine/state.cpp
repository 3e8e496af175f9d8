#include "state.h"

#include <cstring>

namespace quorval {

namespace {

constexpr std::uint8_t kTag[4] = {'Q', 'R', 'V', 'S'};
constexpr std::uint32_t kVersion = 1;
constexpr std::size_t kEntriesAt = 12;
constexpr std::size_t kChecksumAt = kStateSize - 4;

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
    if (bytes == nullptr || size != kStateSize || std::memcmp(bytes, kTag, sizeof kTag) != 0 ||
        get_u32(bytes + 4) != kVersion || get_u32(bytes + 8) != kStateEntryCount ||
        get_u32(bytes + kChecksumAt) != stateChecksum(bytes, kChecksumAt)) {
        return false;
    }
    std::array<float, kStateEntryCount> values{};
    const std::uint8_t* entry = bytes + kEntriesAt;
    for (std::size_t i = 0; i < kStateEntryCount; ++i, entry += 8) {
        const float value = bits_float(get_u32(entry + 4));
        if (get_u32(entry) != static_cast<std::uint32_t>(kParamSlots[i]) ||
            !params.inRange(kParamSlots[i], value)) {
            return false;
        }
        values[i] = value;
    }
    for (std::size_t i = 0; i < kStateEntryCount; ++i) {
        params.set(kParamSlots[i], values[i]);
    }
    return true;
}

} // namespace quorval
