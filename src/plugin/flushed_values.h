#pragma once

#include "engine/quorval_protocol.h"
#include "plugin/clap_api.h"

#include <array>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>

// Parameter values the host flushed outside a block, on their way to the engine with the next
// one. A slot holds one value, the last one flushed, so that any number of flushes fits and the
// last one wins; the parameters extension answers get_value from here until the block takes
// the value; a state load drops every value flushed before it, so that the later load wins.
//
// [thread-safe] Put by the flush (the main thread while inactive, else the audio thread), read by
// get_value and dropped by a state load (main thread), taken by process (audio thread). Nothing
// here waits or allocates.
class FlushedValues {
public:
    // Keeps `value` for `slot`; false for an id that is no engine slot.
    bool put(clap_id slot, double value) noexcept {
        if (slot >= ENGINE_SLOT_COUNT) {
            return false;
        }
        values[slot].store(static_cast<float>(value), std::memory_order_relaxed);
        waiting[slot / 64].fetch_or(bit(slot), std::memory_order_release);
        return true;
    }

    // The value waiting for `slot`, if there is one.
    bool get(clap_id slot, float& value) const noexcept {
        if (slot >= ENGINE_SLOT_COUNT ||
            (waiting[slot / 64].load(std::memory_order_acquire) & bit(slot)) == 0) {
            return false;
        }
        value = values[slot].load(std::memory_order_relaxed);
        return true;
    }

    // Calls take(slot, value) for every waiting value, by ascending slot, and forgets them.
    template <typename Take> void take_all(Take&& take) noexcept {
        for (std::size_t word = 0; word < waiting.size(); ++word) {
            if (waiting[word].load(std::memory_order_relaxed) == 0) {
                continue;
            }
            std::uint64_t bits = waiting[word].exchange(0, std::memory_order_acquire);
            while (bits != 0) {
                const auto slot = static_cast<clap_id>(word * 64 + std::countr_zero(bits));
                bits &= bits - 1;
                take(slot, values[slot].load(std::memory_order_relaxed));
            }
        }
    }

    void drop_all() noexcept {
        for (std::atomic<std::uint64_t>& word : waiting) {
            word.store(0, std::memory_order_relaxed);
        }
    }

private:
    static constexpr std::uint64_t bit(clap_id slot) noexcept {
        return std::uint64_t{1} << (slot % 64);
    }

    std::array<std::atomic<float>, ENGINE_SLOT_COUNT> values{};
    std::array<std::atomic<std::uint64_t>, ENGINE_SLOT_COUNT / 64> waiting{};
};
static_assert(ENGINE_SLOT_COUNT % 64 == 0);
