#pragma once

#include <cstdint>

// The engine's editor. For now it has no window of its own on any system: it remembers its
// instance, the parent window the host offered and whether it is attached, and reports its size.
// A real window, on Windows, belongs here.

namespace quorval {

class Editor {
public:
    explicit Editor(std::uint64_t instance_handle) noexcept : instance(instance_handle) {}

    // [main-thread]
    void open(void* parent) noexcept { parent_window = parent; }
    void attach() noexcept { attached = true; }
    void detach() noexcept { attached = false; }
    void size(std::int32_t& height_out, std::int32_t& width_out) const noexcept;

    const std::uint64_t instance; // the engine instance handle it edits
    void* parent_window = nullptr;
    bool attached = false;
};

} // namespace quorval
