#pragma once

#include <cstdint>
#include <memory>

// The engine's editor. On Windows it opens a real child window in the host's window, with one
// slider per main parameter; moving one changes the parameter as the user's edit and tells the
// host (gesture begin, value, gesture end) through the instance's notifier. Elsewhere it has no
// window: it remembers the parent the host offered and reports its size.

namespace quorval {

class Notifier;
class ParamStore;

// The window of an open editor; destroying it removes the window.
class EditorWindow {
public:
    virtual ~EditorWindow() = default;

    // [main-thread] A child window of `parent`, or null where the system has no such windows or
    // refuses one.
    static std::unique_ptr<EditorWindow> open(void* parent, std::int32_t width,
                                              std::int32_t height, ParamStore& params,
                                              Notifier& notifier) noexcept;
};

class Editor {
public:
    Editor(std::uint64_t instance_handle, ParamStore& params, Notifier& notifier) noexcept
        : instance(instance_handle), params_(params), notifier_(notifier) {}

    // [main-thread] Opens the window inside `parent`; a second call replaces it.
    void open(void* parent) noexcept;
    void attach() noexcept { attached = true; }
    void detach() noexcept { attached = false; }
    void size(std::int32_t& height_out, std::int32_t& width_out) const noexcept;

    const std::uint64_t instance; // the engine instance handle it edits
    void* parent_window = nullptr;
    bool attached = false;

private:
    ParamStore& params_;
    Notifier& notifier_;
    std::unique_ptr<EditorWindow> window_;
};

} // namespace quorval
