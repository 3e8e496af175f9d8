#pragma once

#include <cstdint>
#include <string>

namespace velmora::platform {

inline constexpr std::uint32_t kMessageBoxTaskModal = 0x2000;     // MB_TASKMODAL
inline constexpr std::uint32_t kMessageBoxSetForeground = 0x10000; // MB_SETFOREGROUND

// Shows a message box without an owner window and waits until the user closes it, or hands it
// to the handler that replaces the box (tests).
void show_message_box(const std::u16string& text, const std::u16string& caption,
                      std::uint32_t style) noexcept;

// The system's box. The POSIX stand-in writes "<caption>: <text>" as one line to standard error
// and returns at once, as if OK had been pressed.
void show_system_message_box(const std::u16string& text, const std::u16string& caption,
                             std::uint32_t style) noexcept;

// Replaces every message box of the process by a call of `handler` (null: the system's box
// again), and returns the handler that was set before. For programs that must never wait for a
// user: tests, and the console diagnostic tool, which reports the boxes' texts instead.
using MessageBoxHandler = void (*)(const std::u16string& text, const std::u16string& caption,
                                   std::uint32_t style);
MessageBoxHandler set_message_box_handler(MessageBoxHandler handler) noexcept;

} // namespace velmora::platform
