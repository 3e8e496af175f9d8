/*
 * Supplies the engine's fixed texts and numbers: the details string, the engine info and the
 * product info that dispatch passes to the host. Each text is copied with a bound and ends with a
 * NUL, and any longer text is truncated.
 */
#include "instance.h"

#include <cstring>

namespace quorval {

namespace {

constexpr std::uint32_t kEngineVersion = 0x00010000; // 1.0.0
constexpr std::uint32_t kProductId = 2123;

template <std::size_t N> void copy_text(char (&field)[N], const char* text) noexcept {
    std::strncpy(field, text, N - 1);
    field[N - 1] = '\0';
}

} // namespace

void writeDetails(char* buffer, std::size_t capacity) noexcept {
    // With zero capacity nothing is written, since capacity - 1 would wrap around to a huge
    // length.
    if (capacity == 0) {
        return;
    }
    std::strncpy(buffer, "Quorval Reference Engine 1.0, polyphonic synthesizer", capacity - 1);
    buffer[capacity - 1] = '\0';
}

void fillEngineInfo(EngineInfo& info) noexcept {
    info.info_value = kEngineVersion;
    copy_text(info.info_text, "Quorval Reference Engine 1.0");
    copy_text(info.info_details,
              "Two band-limited oscillators (sine, saw, square), a resonant low-pass filter, an "
              "ADSR envelope and a tempo-synced LFO per voice; 32 voices.");
}

void fillProductInfo(EngineProductInfo& product) noexcept {
    product.product_id = kProductId;
    product.slot_count = ENGINE_SLOT_COUNT;
    copy_text(product.label, "Lyreon");
    copy_text(product.title, "Bravuna Lyreon");
    copy_text(product.url, "https://velmora.example/bravuna-lyreon");
}

} // namespace quorval
