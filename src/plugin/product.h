#pragma once

#include <cstdint>

// What names the product to the descriptor, the bootstrap and the log.
struct ProductIdentity {
    std::uint32_t audio_input_channels;
    std::uint32_t audio_output_channels;
    char vendor[64];
    char product_name[64];
    bool log_flag_1;
    bool log_flag_2;
};

inline constexpr ProductIdentity kProductIdentity = {
    0, 2, "Velmora Sonics, Inc", "Bravuna Lyreon", false, false,
};

// The plug-in format and product codes handed to the engine, and the engine's slot count.
inline constexpr std::uint16_t kFormatCode = 0xFA96;
inline constexpr std::uint16_t kProductCode = 2123;
inline constexpr std::uint64_t kSlotCount = 128;
