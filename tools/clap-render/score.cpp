#include "score.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>

namespace clap_render {

namespace {

constexpr double kDefaultBpm = 120.0;
// A ramp moves its parameter every 1/32 beat.
constexpr double kRampStepBeats = 1.0 / 32.0;

bool parse_number(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

// One line, cut into words, with what a message needs to name it.
class Line {
public:
    Line(const std::string& source, int number, std::vector<std::string> words)
        : source_(source), number_(number), words_(std::move(words)) {}

    [[noreturn]] void fail(const std::string& what) const {
        throw InputError(source_ + ":" + std::to_string(number_) + ": " + what);
    }

    void expect_fields(std::size_t count, const char* usage) const {
        if (words_.size() != count) {
            fail(std::string("expected \"") + usage + "\"");
        }
    }

    double number(std::size_t index, const char* what) const {
        double value = 0.0;
        if (!parse_number(words_[index], value)) {
            fail(std::string(what) + " is no number: \"" + words_[index] + "\"");
        }
        return value;
    }

    double at_least(std::size_t index, const char* what, double low, bool inclusive) const {
        const double value = number(index, what);
        if (inclusive ? value < low : value <= low) {
            std::ostringstream text;
            text << what << " must be " << (inclusive ? "at least " : "greater than ") << low
                 << ", got " << words_[index];
            fail(text.str());
        }
        return value;
    }

    std::uint32_t param_id(std::size_t index) const {
        std::uint32_t id = 0;
        const std::string& word = words_[index];
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
        if (ec != std::errc() || ptr != word.data() + word.size()) {
            fail("parameter id is no unsigned integer: \"" + word + "\"");
        }
        return id;
    }

    const std::string& word(std::size_t index) const { return words_[index]; }
    int number_in_file() const { return number_; }

private:
    const std::string& source_;
    int number_;
    std::vector<std::string> words_;
};

// Times are kept in beats until the whole file, and so its tempo map, has been read.
struct BeatNote {
    double start, length;
    int key;
    double velocity;
};
struct BeatParam {
    double beat;
    std::uint32_t id;
    double value;
    int line;
};

} // namespace

TempoMap::TempoMap(std::vector<std::pair<double, double>> changes) {
    std::stable_sort(changes.begin(), changes.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    segments_.push_back({0.0, 0.0, kDefaultBpm});
    for (const auto& [beat, bpm] : changes) {
        Segment& last = segments_.back();
        if (beat <= last.beat) {
            last.bpm = bpm;
            continue;
        }
        const double seconds = last.seconds + (beat - last.beat) * 60.0 / last.bpm;
        segments_.push_back({beat, seconds, bpm});
    }
}

double TempoMap::seconds_at(double beat) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), beat,
                               [](double b, const Segment& s) { return b < s.beat; });
    const Segment& s = *std::prev(it);
    return s.seconds + (beat - s.beat) * 60.0 / s.bpm;
}

const TempoMap::Segment& TempoMap::segment_at_seconds(double seconds) const {
    auto it = std::upper_bound(segments_.begin(), segments_.end(), seconds,
                               [](double t, const Segment& s) { return t < s.seconds; });
    return it == segments_.begin() ? segments_.front() : *std::prev(it);
}

double TempoMap::beat_at(double seconds) const {
    const Segment& s = segment_at_seconds(seconds);
    return s.beat + (seconds - s.seconds) * s.bpm / 60.0;
}

double TempoMap::bpm_at(double seconds) const {
    return segment_at_seconds(seconds).bpm;
}

double Score::end_seconds() const {
    double end = 0.0;
    for (const ScoreNote& n : notes) {
        end = std::max(end, n.start + n.length);
    }
    for (const ScoreParam& p : params) {
        end = std::max(end, p.time);
    }
    for (const ScoreMidi& m : midi) {
        end = std::max(end, m.time);
    }
    return end;
}

int parse_key(const std::string& text) {
    int key = -1;
    if (!text.empty() && std::isdigit(static_cast<unsigned char>(text[0]))) {
        const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), key);
        const bool whole = ec == std::errc() && ptr == text.data() + text.size();
        return whole && key >= 0 && key <= 127 ? key : -1;
    }
    static constexpr int kSemitones[] = {9, 11, 0, 2, 4, 5, 7}; // A B C D E F G
    if (text.size() < 2) {
        return -1;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(text[0])));
    if (letter < 'A' || letter > 'G') {
        return -1;
    }
    int semitone = kSemitones[letter - 'A'];
    std::size_t pos = 1;
    if (text[pos] == '#') {
        ++semitone;
        ++pos;
    } else if (text[pos] == 'b') {
        --semitone;
        ++pos;
    }
    int octave = 0;
    const char* begin = text.data() + pos;
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(begin, end, octave);
    if (begin == end || ec != std::errc() || ptr != end) {
        return -1;
    }
    key = (octave + 1) * 12 + semitone;
    return key >= 0 && key <= 127 ? key : -1;
}

Score parse_score(const std::string& text, const std::string& source) {
    std::vector<std::pair<double, double>> tempo_changes;
    std::vector<BeatNote> notes;
    std::vector<BeatParam> params;

    std::istringstream input(text);
    std::string raw;
    int number = 0;
    while (std::getline(input, raw)) {
        ++number;
        raw = raw.substr(0, raw.find('#'));
        std::istringstream words_in(raw);
        std::vector<std::string> words;
        for (std::string word; words_in >> word;) {
            words.push_back(word);
        }
        if (words.empty()) {
            continue;
        }
        const Line line(source, number, words);
        const std::string& command = words[0];
        if (command == "tempo") {
            line.expect_fields(3, "tempo BEAT BPM");
            const double beat = line.at_least(1, "beat", 0.0, true);
            tempo_changes.emplace_back(beat, line.at_least(2, "tempo", 0.0, false));
        } else if (command == "note") {
            line.expect_fields(5, "note BEAT LENGTH KEY[,KEY...] VELOCITY");
            const double start = line.at_least(1, "beat", 0.0, true);
            const double length = line.at_least(2, "length", 0.0, false);
            const double velocity = line.number(4, "velocity");
            if (velocity < 0.0 || velocity > 1.0) {
                line.fail("velocity must lie between 0 and 1, got " + line.word(4));
            }
            std::istringstream keys(line.word(3));
            for (std::string key_text; std::getline(keys, key_text, ',');) {
                const int key = parse_key(key_text);
                if (key < 0) {
                    line.fail("no key 0 to 127 or note name like C4: \"" + key_text + "\"");
                }
                notes.push_back({start, length, key, velocity});
            }
        } else if (command == "param") {
            line.expect_fields(4, "param BEAT ID VALUE");
            const double beat = line.at_least(1, "beat", 0.0, true);
            params.push_back({beat, line.param_id(2), line.number(3, "value"), number});
        } else if (command == "ramp") {
            line.expect_fields(6, "ramp BEAT LENGTH ID FROM TO");
            const double start = line.at_least(1, "beat", 0.0, true);
            const double length = line.at_least(2, "length", 0.0, false);
            const std::uint32_t id = line.param_id(3);
            const double from = line.number(4, "start value");
            const double to = line.number(5, "end value");
            const auto steps = static_cast<int>(std::ceil(length / kRampStepBeats));
            for (int i = 0; i <= steps; ++i) {
                const double f = static_cast<double>(i) / steps;
                params.push_back({start + f * length, id, from + f * (to - from), number});
            }
        } else {
            line.fail("unknown command \"" + command + "\" (tempo, note, param or ramp)");
        }
    }

    Score score{source, {}, {}, {}, TempoMap(tempo_changes)};
    for (const BeatNote& n : notes) {
        const double start = score.tempo.seconds_at(n.start);
        const double end = score.tempo.seconds_at(n.start + n.length);
        score.notes.push_back({start, end - start, n.key, n.velocity, 0});
    }
    for (const BeatParam& p : params) {
        score.params.push_back({score.tempo.seconds_at(p.beat), p.id, p.value, p.line});
    }
    return score;
}

Score load_score_file(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw InputError("cannot open the score " + path + ": " + std::strerror(errno));
    }
    std::ostringstream text;
    text << file.rdbuf();
    if (file.bad()) {
        throw InputError("cannot read the score " + path);
    }
    return parse_score(text.str(), path);
}

} // namespace clap_render
