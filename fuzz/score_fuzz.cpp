// clap-render's score parser: any text as a score. What it accepts is a score of finite times
// within the length limit, keys and velocities in range and finite values; a refusal is one line.
#include "score.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

namespace {

// Short, so that the ramps of a small input stay a few thousand steps.
constexpr double kMaxSeconds = 1.0;

bool within(double seconds) {
    return std::isfinite(seconds) && seconds >= 0.0 && seconds <= kMaxSeconds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::string error;
    const std::optional<clap_render::Score> read =
        clap_render::read_score(text, "fuzz.score", kMaxSeconds, error);
    if (!read) {
        if (error.find_first_of("\r\n") != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    const clap_render::Score& score = *read;
    for (const clap_render::ScoreNote& note : score.notes) {
        if (!within(note.start) || !(note.length > 0.0) || !within(note.start + note.length) ||
            note.key < 0 || note.key > 127 || !(note.velocity >= 0.0 && note.velocity <= 1.0)) {
            std::abort();
        }
    }
    for (const clap_render::ScoreParam& change : score.params) {
        if (!within(change.time) || !std::isfinite(change.value) || change.origin.line == 0) {
            std::abort();
        }
    }
    if (!within(score.end_seconds())) {
        std::abort();
    }
    return 0;
}
