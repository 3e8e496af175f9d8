// clap-render's MIDI file reader: any bytes as a file. It reads nothing outside them, and what it
// accepts is a score of finite times within the length limit, keys and velocities in range; a
// refusal is one line.
#include "midi_file.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>

namespace {

constexpr double kMaxSeconds = 600.0;

bool within(double seconds) {
    return std::isfinite(seconds) && seconds >= 0.0 && seconds <= kMaxSeconds;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string error;
    const std::optional<clap_render::Score> read =
        clap_render::read_midi({data, size}, "fuzz.mid", kMaxSeconds, error);
    if (!read) {
        if (error.find('\n') != std::string::npos) {
            std::abort();
        }
        return 0;
    }
    const clap_render::Score& score = *read;
    for (const clap_render::ScoreNote& note : score.notes) {
        if (!within(note.start) || !(note.length >= 0.0) || !within(note.start + note.length) ||
            note.key < 0 || note.key > 127 || !(note.velocity >= 0.0 && note.velocity <= 1.0) ||
            note.channel < 0 || note.channel > 15) {
            std::abort();
        }
    }
    for (const clap_render::ScoreMidi& message : score.midi) {
        if (!within(message.time) || message.data[0] < 0x80 || message.data[0] >= 0xF0 ||
            message.data[1] > 0x7F || message.data[2] > 0x7F) {
            std::abort();
        }
    }
    if (!within(score.end_seconds()) || !std::isfinite(score.tempo.bpm_at(score.end_seconds()))) {
        std::abort();
    }
    return 0;
}
