#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

inline constexpr std::uint32_t kMessageBoxTaskModal = 0x2000;     // MB_TASKMODAL
inline constexpr std::uint32_t kMessageBoxSetForeground = 0x10000; // MB_SETFOREGROUND

// Shows a message box without an owner window and waits until the user closes it. The POSIX
// stand-in writes "<caption>: <text>" as one line to standard error and returns at once.
void show_message_box(const std::u16string& text, const std::u16string& caption,
                      std::uint32_t style) noexcept;

} // namespace velmora::platform
