#pragma once

// What clap-render plays: notes, parameter changes and raw MIDI messages on a tempo map, read from
// a score file (see the README's "clap-render and the score format") or a Standard MIDI File.
// Every time here is in seconds from the start of the render.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace clap_render {

// Bad input: the message names the file and, for a score, the line.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Piecewise constant tempo, from beat 0 on; 120 BPM until the first change.
class TempoMap {
public:
    // (beat, beats per minute) pairs in any order; at equal beats the later pair wins.
    explicit TempoMap(std::vector<std::pair<double, double>> changes = {});

    double seconds_at(double beat) const;
    double beat_at(double seconds) const;
    double bpm_at(double seconds) const;

private:
    struct Segment {
        double beat;
        double seconds;
        double bpm;
    };
    const Segment& segment_at_seconds(double seconds) const;
    std::vector<Segment> segments_;
};

struct ScoreNote {
    double start = 0.0;
    double length = 0.0;
    int key = 60;
    double velocity = 0.0; // 0 to 1
    int channel = 0;
};

struct ScoreParam {
    double time = 0.0;
    std::uint32_t id = 0;
    double value = 0.0;
    int line = 0; // the score line that asked for it, 0 for none
};

// A channel message that has no note form (controllers, pitch bend, programme change).
struct ScoreMidi {
    double time = 0.0;
    std::uint8_t data[3] = {0, 0, 0};
};

struct Score {
    std::string source; // the file it came from, for messages
    std::vector<ScoreNote> notes;
    std::vector<ScoreParam> params;
    std::vector<ScoreMidi> midi;
    TempoMap tempo;

    // The time of the last note end, parameter change or MIDI message.
    double end_seconds() const;
};

// Parses score text; `source` names it in messages ("<source>:<line>: ...").
Score parse_score(const std::string& text, const std::string& source);
Score load_score_file(const std::string& path);

// A key as a number (0 to 127) or a name such as C4, F#3 or Bb2 (A4 = 69); -1 when it is neither.
int parse_key(const std::string& text);

} // namespace clap_render
