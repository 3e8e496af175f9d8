#include "score.h"

#include <sys/stat.h>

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
#include <optional>
#include <sstream>
#include <string_view>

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

bool parse_number(std::string_view text, double& out) {
    const char* end = text.data() + text.size();
    const auto [ptr, ec] = std::from_chars(text.data(), end, out);
    return ec == std::errc() && ptr == end && std::isfinite(out);
}

std::string quoted(std::string_view word) {
    std::string text(1, '"');
    text += printable(word);
    text += '"';
    return text;
}

std::string number_text(double value) {
    std::ostringstream text;
    text << value;
    return text.str();
}

// One line, cut into words, with what a message needs to name it. The first problem found is the
// line's error; later reads of a failed line give zeros and change nothing.
class Line {
public:
    Line(const std::string& source, std::uint32_t number,
         const std::vector<std::string_view>& words, std::string& error)
        : source_(source), number_(number), words_(words), error_(error) {}

    bool ok() const { return error_.empty(); }

    // Always false, for `return line.fail(...)`.
    bool fail(const std::string& what) const {
        if (ok()) {
            error_ = source_ + ":" + std::to_string(number_) + ": " + what;
        }
        return false;
    }

    bool expect_fields(std::size_t count, const char* usage) const {
        return words_.size() == count || fail(std::string("expected \"") + usage + "\"");
    }

    double number(std::size_t index, const char* what) const {
        double value = 0.0;
        if (!parse_number(words_[index], value)) {
            fail(std::string(what) + " is no number: " + quoted(words_[index]));
            return 0.0;
        }
        return value;
    }

    // A number in [low, high], or in (low, high] when the low end is not inclusive.
    double within(std::size_t index, const char* what, double low, bool inclusive,
                  double high) const {
        const double value = number(index, what);
        if (inclusive ? value < low : value <= low) {
            fail(std::string(what) + " must be " + (inclusive ? "at least " : "greater than ") +
                 number_text(low) + ", got " + printable(words_[index]));
        } else if (value > high) {
            fail(std::string(what) + " must be at most " + number_text(high) + ", got " +
                 printable(words_[index]));
        }
        return value;
    }

    std::uint32_t param_id(std::size_t index) const {
        std::uint32_t id = 0;
        const std::string_view word = words_[index];
        const auto [ptr, ec] = std::from_chars(word.data(), word.data() + word.size(), id);
        if (ec != std::errc() || ptr != word.data() + word.size()) {
            fail("parameter id is no unsigned integer: " + quoted(word));
        }
        return id;
    }

    std::string_view word(std::size_t index) const { return words_[index]; }
    std::uint32_t number_in_file() const { return number_; }

private:
    const std::string& source_;
    std::uint32_t number_;
    const std::vector<std::string_view>& words_;
    std::string& error_;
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
void split_words(std::string_view line, std::vector<std::string_view>& words) {
    words.clear();
    std::size_t start = 0;
    for (std::size_t i = 0; i <= line.size(); ++i) {
        const bool blank =
            i == line.size() || std::isspace(static_cast<unsigned char>(line[i])) != 0;
        if (i < line.size() && line[i] == '#' && start == i) {
            break;
        }
        if (blank) {
            if (i > start) {
                words.push_back(line.substr(start, i - start));
            }
            start = i + 1;
        }
    }
}

// What the lines say, times still in beats.
struct ScoreLines {
    std::vector<std::pair<double, double>> tempo_changes;
    std::vector<BeatNote> notes;
    std::vector<BeatParam> params;
    // Render events so far: two a note, one a tempo change, one a change or ramp (whose steps
    // are counted once times are known).
    std::size_t events = 0;
    std::size_t max_events = kMaxRenderEvents;
};

// Counts `count` more events; false, with the line's error set, past the limit.
bool count_events(const Line& line, ScoreLines& lines, std::size_t count) {
    lines.events += count;
    return lines.events <= lines.max_events ||
           line.fail("the score holds " + too_many_events(lines.max_events));
}

bool read_line(const Line& line, ScoreLines& lines) {
    const std::string_view command = line.word(0);
    const std::uint32_t number = line.number_in_file();
    if (command == "tempo") {
        if (!line.expect_fields(3, "tempo BEAT BPM")) {
            return false;
        }
        const double beat = line.within(1, "beat", 0.0, true, kMaxBeats);
        lines.tempo_changes.emplace_back(beat, line.within(2, "tempo", kMinBpm, true, kMaxBpm));
    } else if (command == "note") {
        if (!line.expect_fields(5, "note BEAT LENGTH KEY[,KEY...] VELOCITY")) {
            return false;
        }
        const double start = line.within(1, "beat", 0.0, true, kMaxBeats);
        const double length = line.within(2, "length", 0.0, false, kMaxBeats);
        const double velocity = line.number(4, "velocity");
        if (velocity < 0.0 || velocity > 1.0) {
            return line.fail("velocity must lie between 0 and 1, got " + printable(line.word(4)));
        }
        const std::string_view keys = line.word(3);
        for (std::size_t from = 0;;) {
            const std::size_t comma = std::min(keys.find(',', from), keys.size());
            const std::string_view key_text = keys.substr(from, comma - from);
            const int key = parse_key(key_text);
            if (key < 0) {
                return line.fail("no key 0 to 127 or note name like C4: " + quoted(key_text));
            }
            if (!count_events(line, lines, 2)) {
                return false;
            }
            lines.notes.push_back({start, length, key, velocity, number});
            if (comma == keys.size()) {
                break;
            }
            from = comma + 1;
        }
    } else if (command == "param") {
        if (!line.expect_fields(4, "param BEAT ID VALUE")) {
            return false;
        }
        const double beat = line.within(1, "beat", 0.0, true, kMaxBeats);
        const std::uint32_t id = line.param_id(2);
        const double value = line.number(3, "value");
        lines.params.push_back({beat, 0.0, id, value, value, number});
    } else if (command == "ramp") {
        if (!line.expect_fields(6, "ramp BEAT LENGTH ID FROM TO")) {
            return false;
        }
        const double start = line.within(1, "beat", 0.0, true, kMaxBeats);
        const double length = line.within(2, "length", 0.0, false, kMaxBeats);
        const std::uint32_t id = line.param_id(3);
        const double from = line.number(4, "start value");
        lines.params.push_back({start, length, id, from, line.number(5, "end value"), number});
    } else {
        return line.fail("unknown command " + quoted(command) + " (tempo, note, param or ramp)");
    }
    // A note line's keys were counted one by one.
    return line.ok() && (command == "note" || count_events(line, lines, 1));
}

} // namespace

std::string too_many_events(std::size_t limit) {
    return "more than " + std::to_string(limit) +
           " events, the most one render plays (a note counts two: its start and its end)";
}

std::string printable(std::string_view text) {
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
    // By beat, and in the given order at equal beats.
    std::vector<std::size_t> order(changes.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        order[i] = i;
    }
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        return changes[a].first != changes[b].first ? changes[a].first < changes[b].first : a < b;
    });
    segments_.push_back({0.0, 0.0, kDefaultBpm});
    for (const std::size_t i : order) {
        const auto& [beat, bpm] = changes[i];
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

int parse_key(std::string_view text) {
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
    if (begin == end || ec != std::errc() || ptr != end || octave < -1 || octave > 9) {
        return -1;
    }
    key = (octave + 1) * 12 + semitone;
    return key >= 0 && key <= 127 ? key : -1;
}

std::optional<Score> read_score(std::string_view text, const std::string& source,
                                double max_seconds, std::string& error, std::size_t max_events) {
    error.clear();
    // Editors that save "Unicode" text write UTF-16 with its byte order mark.
    if (text.compare(0, 2, "\xFF\xFE") == 0 || text.compare(0, 2, "\xFE\xFF") == 0) {
        error = source + ": the score is UTF-16 text; save it as UTF-8";
        return std::nullopt;
    }
    ScoreLines lines;
    lines.max_events = max_events;
    // A byte order mark is no part of the first line; CR LF line ends lose their CR as white
    // space does.
    std::size_t begin = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
    std::vector<std::string_view> words;
    for (std::uint32_t number = 1; begin < text.size(); ++number) {
        const std::size_t end = std::min(text.find('\n', begin), text.size());
        split_words(text.substr(begin, end - begin), words);
        begin = end + 1;
        if (!words.empty() && !read_line(Line(source, number, words, error), lines)) {
            return std::nullopt;
        }
    }

    Score score{source, {}, {}, {}, TempoMap(lines.tempo_changes), {}};
    const auto beyond_limit = [&](double seconds, std::uint32_t line, const char* what) {
        if (seconds <= max_seconds) {
            return false;
        }
        error = source + ":" + std::to_string(line) + ": " + what + " at " + number_text(seconds) +
                " s lies beyond the maximum render length, --max-length " +
                number_text(max_seconds) + " s";
        return true;
    };
    score.notes.reserve(lines.notes.size());
    for (const BeatNote& n : lines.notes) {
        const double start = score.tempo.seconds_at(n.start);
        const double end = score.tempo.seconds_at(n.start + n.length);
        if (beyond_limit(end, n.line, "the note's end")) {
            return std::nullopt;
        }
        score.notes.push_back({start, end - start, n.key, n.velocity, 0, {n.line, 0, 0}});
    }
    // Every change and ramp end is checked, and the ramps' steps counted, before any is made.
    // Within the length limit and the tempo bounds a ramp has at most a few million steps.
    const auto steps_of = [](const BeatParam& p) {
        return static_cast<std::uint64_t>(std::ceil(p.length / kRampStepBeats));
    };
    std::uint64_t changes = 0;
    std::uint64_t events = lines.events;
    for (const BeatParam& p : lines.params) {
        const bool ramp = p.length > 0.0;
        if (beyond_limit(score.tempo.seconds_at(p.beat + p.length), p.line,
                         ramp ? "the ramp's end" : "the change")) {
            return std::nullopt;
        }
        changes += ramp ? steps_of(p) + 1 : 1;
        events += ramp ? steps_of(p) : 0; // the line itself is counted
        if (events > max_events) {
            error = source + ":" + std::to_string(p.line) + ": the score holds " +
                    too_many_events(max_events);
            return std::nullopt;
        }
    }
    score.params.reserve(changes);
    for (const BeatParam& p : lines.params) {
        const Origin origin{p.line, 0, 0};
        if (p.length == 0.0) {
            score.params.push_back({score.tempo.seconds_at(p.beat), p.id, p.from, origin});
            continue;
        }
        score.ramps.push_back({origin, p.id, p.from, p.to});
        const std::uint64_t steps = steps_of(p);
        const double low = std::min(p.from, p.to);
        const double high = std::max(p.from, p.to);
        for (std::uint64_t i = 0; i <= steps; ++i) {
            const double f = static_cast<double>(i) / static_cast<double>(steps);
            // Weighted, so that no difference of two huge values overflows; kept between the
            // ends, which rounding could pass by a hair.
            const double value = std::clamp(p.from * (1.0 - f) + p.to * f, low, high);
            score.params.push_back(
                {score.tempo.seconds_at(p.beat + f * p.length), p.id, value, origin});
        }
    }
    return score;
}

Score parse_score(std::string_view text, const std::string& source, double max_seconds,
                  std::size_t max_events) {
    std::string error;
    std::optional<Score> score = read_score(text, source, max_seconds, error, max_events);
    if (!score) {
        throw InputError(error);
    }
    return std::move(*score);
}

std::vector<std::uint8_t> read_input_file(const std::string& path, const char* what) {
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                               &std::fclose);
    if (file == nullptr) {
        throw InputError(std::string("cannot open the ") + what + " " + path + ": " +
                         std::strerror(errno));
    }
    std::vector<std::uint8_t> bytes;
    // A file's size, known beforehand, spares the copies of a growing buffer (a 256 MiB file
    // would otherwise need 384 MiB while its buffer grows).
    struct stat info {};
    if (::fstat(::fileno(file.get()), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        bytes.reserve(
            std::min<std::size_t>(static_cast<std::size_t>(info.st_size), kMaxInputFileBytes));
    }
    std::uint8_t buffer[1 << 16];
    for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, file.get())) > 0;) {
        // A device or pipe (/dev/zero, say) would otherwise be read until memory runs out.
        if (bytes.size() + got > kMaxInputFileBytes) {
            throw InputError(std::string("cannot read the ") + what + " " + path +
                             ": it is larger than " + std::to_string(kMaxInputFileBytes >> 20) +
                             " MiB");
        }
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
    return parse_score({reinterpret_cast<const char*>(bytes.data()), bytes.size()}, path,
                       max_seconds);
}

} // namespace clap_render
