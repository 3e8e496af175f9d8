#pragma once

#include "engine/quorval_protocol.h"

#include <array>
#include <atomic>
#include <cstdint>

// The engine's parameter slots: one static record per slot and instance, and the current values
// in atomics, so that the main thread (value queries, state) and the audio thread (events,
// rendering) share them without a lock.

namespace quorval {

enum Slot : std::int32_t {
    kVolume = 0,
    kPan = 1,
    kOsc1Wave = 2,
    kOsc2Wave = 3,
    kOsc2Detune = 4,
    kOscMix = 5,
    kCutoff = 6,
    kResonance = 7,
    kAttack = 8,
    kDecay = 9,
    kSustain = 10,
    kRelease = 11,
    kLfoSync = 12,
    kLfoDivision = 13,
    kLfoToCutoff = 14,
    kPolyphony = 15,
    kBendRange = 16,
    kModel = 17,
    kGlide = 18,
    kTuningSeed = 20
};

// The slots that hold a parameter, ascending; every other slot is empty.
inline constexpr std::array<std::int32_t, 20> kParamSlots = {
    0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 20};

// The slots that take modulation (flags bit 4), in the order of their per-voice offsets.
inline constexpr std::array<std::int32_t, 7> kModSlots = {kVolume, kPan,       kOsc2Detune, kOscMix,
                                                          kCutoff, kResonance, kLfoToCutoff};
// The position of a slot in kModSlots, or -1.
int modIndex(std::int32_t slot) noexcept;

class ParamStore {
public:
    ParamStore() noexcept;
    ParamStore(const ParamStore&) = delete;
    ParamStore& operator=(const ParamStore&) = delete;

    // [thread-safe] The slot's record, or null for a slot without a parameter. The record
    // stays at its address for the life of the store.
    const EngineParamInfo* info(std::int32_t slot) const noexcept;

    // [thread-safe] The current value; 0 for a slot without a parameter.
    float get(std::int32_t slot) const noexcept;

    // [thread-safe] Stores the value limited to the slot's range. NaN and slots without a
    // parameter change nothing; the result says whether a value was stored.
    bool set(std::int32_t slot, float value) noexcept;

    // [thread-safe] The value limited to the slot's range; NaN gives the minimum.
    float clamp(std::int32_t slot, float value) const noexcept;

private:
    std::array<EngineParamInfo, ENGINE_SLOT_COUNT> records{};
    std::array<bool, ENGINE_SLOT_COUNT> present{};
    std::array<std::atomic<float>, ENGINE_SLOT_COUNT> values{};
};

} // namespace quorval
