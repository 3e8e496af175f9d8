/*
 * Sends each message box of the process to the handler a program installed in place of the
 * system's box, or to the system's box when none is set.
 */
#include "platform/message_box.h"

#include <atomic>

namespace velmora::platform {

namespace {

std::atomic<MessageBoxHandler> handler{nullptr};

} // namespace

void show_message_box(const std::u16string& text, const std::u16string& caption,
                      std::uint32_t style) noexcept {
    // The handler is read once into a local, so a handler swapped in meanwhile affects only later
    // boxes.
    if (MessageBoxHandler replacement = handler.load()) {
        replacement(text, caption, style);
        return;
    }
    show_system_message_box(text, caption, style);
}

MessageBoxHandler set_message_box_handler(MessageBoxHandler replacement) noexcept {
    return handler.exchange(replacement);
}

} // namespace velmora::platform
