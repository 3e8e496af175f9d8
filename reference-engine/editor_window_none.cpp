#include "editor.h"

namespace quorval {

// Systems without an editor window: the editor works without one.
std::unique_ptr<EditorWindow> EditorWindow::open(void*, std::int32_t, std::int32_t, ParamStore&,
                                                 Notifier&) noexcept {
    return nullptr;
}

} // namespace quorval
