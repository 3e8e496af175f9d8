/*
 * Shows a modal Win32 message box with no owner window, always including the OK button with the
 * caller's style bits.
 */
#include "platform/message_box.h"

#include <windows.h>

namespace velmora::platform {

void show_system_message_box(const std::u16string& text, const std::u16string& caption,
                             std::uint32_t style) noexcept {
    MessageBoxW(nullptr, reinterpret_cast<const wchar_t*>(text.c_str()),
                reinterpret_cast<const wchar_t*>(caption.c_str()), MB_OK | style);
}

} // namespace velmora::platform
