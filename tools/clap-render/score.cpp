#include "score.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>

namespace clap_render {

namespace {

constexpr double kDefaultBpm = 120.0;
// Bounds that keep every time finite and every ramp a reasonable number of steps; a render
// length check refuses what lies beyond the maximum length on top of them.
constexpr double kMaxBeats = 1e7;
constexpr double kMinBpm = 1.0;
constexpr double kMaxBpm = 1000.0;
// A ramp moves its parameter every 1/32 beat.
constexpr double kRampStepBeats = 1.0 / 32.0;
// Parameter changes a score may make in all, ramp steps included.
constexpr std::size_t kMaxParamChanges = 10'000'000;

bool parse_number(const std::string& text, double& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::string quoted(const std::string& word) {
    return "\"" + printable(word) + "\"";
}

std::string number_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// One line, cut into words, with what a message needs to name it.
class Line {
public:
    Line(const std::string& source, std::uint32_t number, std::vector<std::string> words)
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
            fail(std::string(what) + " is no number: " + quoted(words_[index]));
        }
        return value;
    }

    // A number in [low, high], or in (low, high] when the low end is not inclusive.
    double within(std::size_t index, const char* what, double low, bool inclusive,
                  double high) const {
        const double value = number(index, what);
        if (inclusive ? value < low : value <= low) {
            fail(std::string(what) + " must be " + (inclusive ? "at least " : "greater than ") +
                 number_text(low) + ", got " + words_[index]);
        }
        if (value > high) {
            fail(std::string(what) + " must be at most " + number_text(high) + ", got " +
                 words_[index]);
        }
        return value;
    }

    std::uint32_t param_id(std::size_t index) const {
        std::uint32_t id = 0;
        const std::string& word = words_[index];
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
        if (ec != std::errc() || ptr != word.data() + word.size()) {
            fail("parameter id is no unsigned integer: " + quoted(word));
        }
        return id;
    }

    const std::string& word(std::size_t index) const { return words_[index]; }

private:
    const std::string& source_;
    std::uint32_t number_;
    std::vector<std::string> words_;
};

// Times are kept in beats until the whole file, and so its tempo map, has been read.
struct BeatNote {
    double start, length;
    int key;
    double velocity;
    std::uint32_t line;
};
// A `param` line, or a `ramp` line (length > 0) that becomes its steps once times are known.
struct BeatParam {
    double beat, length;
    std::uint32_t id;
    double from, to;
    std::uint32_t line;
};

// The words of one line: the text before a comment, cut at white space. `#` starts a comment at
// the start of the line or after white space, so that a key such as F#3 keeps its sharp.
std::vector<std::string> words_of(const std::string& line) {
    std::vector<std::string> words;
    std::string word;
    for (std::size_t i = 0; i < line.size(); ++i) {
        const auto c = static_cast<unsigned char>(line[i]);
        if (c == '#' && word.empty()) {
            break;
        }
        if (std::isspace(c) != 0) {
            if (!word.empty()) {
                words.push_back(std::move(word));
                word.clear();
            }
        } else {
            word += static_cast<char>(c);
        }
    }
    if (!word.empty()) {
        words.push_back(std::move(word));
    }
    return words;
}

} // namespace

std::string printable(const std::string& text) {
    std::string result;
    result.reserve(text.size());
    for (const char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == 0x7F) {
            static constexpr char kHex[] = "0123456789ABCDEF";
            result += "\\x";
            result += kHex[c >> 4];
            result += kHex[c & 0xF];
        } else {
            result += ch;
        }
    }
    return result;
}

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

std::string Score::where(const Origin& origin) const {
    if (origin.line != 0) {
        return source + ":" + std::to_string(origin.line);
    }
    if (origin.track != 0) {
        return source + ", track " + std::to_string(origin.track) + " at tick " +
               std::to_string(origin.tick);
    }
    return source;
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

Score parse_score(const std::string& text, const std::string& source, double max_seconds) {
    std::vector<std::pair<double, double>> tempo_changes;
    std::vector<BeatNote> notes;
    std::vector<BeatParam> params;

    // A byte order mark is no part of the first line; CR LF line ends lose their CR as white
    // space does.
    const std::size_t bom = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::istringstream input(text.substr(bom));
    std::string raw;
    std::uint32_t number = 0;
    while (std::getline(input, raw)) {
        ++number;
        std::vector<std::string> words = words_of(raw);
        if (words.empty()) {
            continue;
        }
        const Line line(source, number, words);
        const std::string& command = words[0];
        if (command == "tempo") {
            line.expect_fields(3, "tempo BEAT BPM");
            const double beat = line.within(1, "beat", 0.0, true, kMaxBeats);
            tempo_changes.emplace_back(beat, line.within(2, "tempo", kMinBpm, true, kMaxBpm));
        } else if (command == "note") {
            line.expect_fields(5, "note BEAT LENGTH KEY[,KEY...] VELOCITY");
            const double start = line.within(1, "beat", 0.0, true, kMaxBeats);
            const double length = line.within(2, "length", 0.0, false, kMaxBeats);
            const double velocity = line.number(4, "velocity");
            if (velocity < 0.0 || velocity > 1.0) {
                line.fail("velocity must lie between 0 and 1, got " + line.word(4));
            }
            std::istringstream keys(line.word(3));
            for (std::string key_text; std::getline(keys, key_text, ',');) {
                const int key = parse_key(key_text);
                if (key < 0) {
                    line.fail("no key 0 to 127 or note name like C4: " + quoted(key_text));
                }
                notes.push_back({start, length, key, velocity, number});
            }
        } else if (command == "param") {
            line.expect_fields(4, "param BEAT ID VALUE");
            const double beat = line.within(1, "beat", 0.0, true, kMaxBeats);
            const std::uint32_t id = line.param_id(2);
            const double value = line.number(3, "value");
            params.push_back({beat, 0.0, id, value, value, number});
        } else if (command == "ramp") {
            line.expect_fields(6, "ramp BEAT LENGTH ID FROM TO");
            const double start = line.within(1, "beat", 0.0, true, kMaxBeats);
            const double length = line.within(2, "length", 0.0, false, kMaxBeats);
            const std::uint32_t id = line.param_id(3);
            const double from = line.number(4, "start value");
            params.push_back({start, length, id, from, line.number(5, "end value"), number});
        } else {
            line.fail("unknown command " + quoted(command) + " (tempo, note, param or ramp)");
        }
    }

    Score score{source, {}, {}, {}, TempoMap(tempo_changes)};
    const auto seconds_within_limit = [&](double beat, std::uint32_t line, const char* what) {
        const double seconds = score.tempo.seconds_at(beat);
        if (!(seconds <= max_seconds)) {
            throw InputError(source + ":" + std::to_string(line) + ": " + what + " at " +
                             number_text(seconds) + " s lies beyond the maximum render length of " +
                             number_text(max_seconds) + " s");
        }
        return seconds;
    };
    for (const BeatNote& n : notes) {
        const double start = score.tempo.seconds_at(n.start);
        const double end = seconds_within_limit(n.start + n.length, n.line, "the note's end");
        score.notes.push_back({start, end - start, n.key, n.velocity, 0, {n.line, 0, 0}});
    }
    for (const BeatParam& p : params) {
        const Origin origin{p.line, 0, 0};
        if (p.length == 0.0) {
            const double time = seconds_within_limit(p.beat, p.line, "the change");
            score.params.push_back({time, p.id, p.from, origin});
            continue;
        }
        seconds_within_limit(p.beat + p.length, p.line, "the ramp's end");
        // Within the length limit and the tempo bounds a ramp has at most a few million steps.
        const auto steps = static_cast<std::uint64_t>(std::ceil(p.length / kRampStepBeats));
        if (score.params.size() + steps + 1 > kMaxParamChanges) {
            throw InputError(source + ":" + std::to_string(p.line) +
                             ": the score makes more than " + std::to_string(kMaxParamChanges) +
                             " parameter changes");
        }
        for (std::uint64_t i = 0; i <= steps; ++i) {
            const double f = static_cast<double>(i) / static_cast<double>(steps);
            // Weighted, so that no difference of two huge values overflows.
            score.params.push_back({score.tempo.seconds_at(p.beat + f * p.length), p.id,
                                    p.from * (1.0 - f) + p.to * f, origin});
        }
    }
    return score;
}

std::vector<std::uint8_t> read_input_file(const std::string& path, const char* what) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (file == nullptr) {
        throw InputError(std::string("cannot open the ") + what + " " + path + ": " +
                         std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    std::uint8_t buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        bytes.insert(bytes.end(), buffer, buffer + got);
    }
    // A folder opens, and its first read fails.
    if (std::ferror(file.get()) != 0) {
        throw InputError(std::string("cannot read the ") + what + " " + path + ": " +
                         std::strerror(errno));
    }
    return bytes;
}

Score load_score_file(const std::string& path, double max_seconds) {
    const std::vector<std::uint8_t> bytes = read_input_file(path, "score");
    return parse_score(std::string(bytes.begin(), bytes.end()), path, max_seconds);
}

} // namespace clap_render
