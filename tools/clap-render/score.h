#pragma once

// What clap-render plays: notes, parameter changes and raw MIDI messages on a tempo map, read from
// a score file (see docs/clap-render.md) or a Standard MIDI File.
// Every time here is in seconds from the start of the render, and none lies beyond the maximum
// render length the file was read with.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace clap_render {

// Bad input: the message names the file and, for a score, the line.
class InputError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Nothing in a file may happen later than this unless the caller allows more: one hour.
constexpr double kDefaultMaxSeconds = 3600.0;

// The most events one render plays, so that what a file asks for stays within memory (about 200
// bytes an event from reading to playing): a note counts two (its start and its end); every
// parameter change (each step of a ramp), MIDI message and tempo change counts one. The readers
// refuse a file with more as soon as they count past it, naming the limit (too_many_events).
constexpr std::size_t kMaxRenderEvents = 4'000'000;
std::string too_many_events(std::size_t limit);

// Piecewise constant tempo, from beat 0 on; 120 BPM until the first change.
class TempoMap {
public:
    // (beat, beats per minute) pairs in any order; at equal beats the later pair wins. Beats are
    // finite and not negative, tempos finite and positive.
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

// Where an event came from, for messages: a score line, or a MIDI file's track and tick.
struct Origin {
    std::uint32_t line = 0;  // from 1; 0 for none
    std::uint32_t track = 0; // from 1; 0 for none
    std::uint64_t tick = 0;
};

struct ScoreNote {
    double start = 0.0;
    double length = 0.0;
    int key = 60;
    double velocity = 0.0; // 0 to 1
    int channel = 0;
    Origin origin;
};

struct ScoreParam {
    double time = 0.0;
    std::uint32_t id = 0;
    double value = 0.0;
    Origin origin;
};

// A `ramp` line as written; its steps are the ScoreParams of the same origin, each between FROM
// and TO.
struct ScoreRamp {
    Origin origin;
    std::uint32_t id = 0;
    double from = 0.0;
    double to = 0.0;
};

// A channel message that has no note form (controllers, pitch bend, programme change).
struct ScoreMidi {
    double time = 0.0;
    std::uint8_t data[3] = {0, 0, 0};
    Origin origin;
};

struct Score {
    std::string source; // the file it came from, for messages
    std::vector<ScoreNote> notes;
    std::vector<ScoreParam> params;
    std::vector<ScoreMidi> midi;
    TempoMap tempo;
    std::vector<ScoreRamp> ramps;

    // The time of the last note end, parameter change or MIDI message.
    double end_seconds() const;
    // "<source>:<line>" for a score line, "<source>, track <n> at tick <t>" for a MIDI event.
    std::string where(const Origin& origin) const;
};

// Parses score text; `source` names it in messages ("<source>:<line>: ..."). A note end, change
// or ramp end later than `max_seconds`, and more events than `max_events`, are refused naming
// the line. On a refusal read_score returns nothing and sets `error` to that one-line message;
// parse_score throws it as InputError.
std::optional<Score> read_score(std::string_view text, const std::string& source,
                                double max_seconds, std::string& error,
                                std::size_t max_events = kMaxRenderEvents);
Score parse_score(std::string_view text, const std::string& source,
                  double max_seconds = kDefaultMaxSeconds,
                  std::size_t max_events = kMaxRenderEvents);
Score load_score_file(const std::string& path, double max_seconds = kDefaultMaxSeconds);

// The most read_input_file reads: far beyond any score, MIDI file or plug-in state.
constexpr std::size_t kMaxInputFileBytes = std::size_t{256} << 20;

// The bytes of a file the user named; throws InputError "cannot open the <what> <path>: <reason>"
// or "cannot read ...", also for a file larger than kMaxInputFileBytes.
std::vector<std::uint8_t> read_input_file(const std::string& path, const char* what);

// A key as a number (0 to 127) or a name such as C4, F#3 or Bb2 (A4 = 69); -1 when it is neither.
int parse_key(std::string_view text);

// `text` as it may appear inside one line of a message: control characters become \xNN.
std::string printable(std::string_view text);

} // namespace clap_render
