/*
 * Gives the editor its fixed size, reported height first: 360 high by 640 wide.
 */
#include "editor.h"

namespace quorval {

namespace {

constexpr std::int32_t kHeight = 360;
constexpr std::int32_t kWidth = 640;

} // namespace

void Editor::size(std::int32_t& height_out, std::int32_t& width_out) const noexcept {
    height_out = kHeight;
    width_out = kWidth;
}

} // namespace quorval
