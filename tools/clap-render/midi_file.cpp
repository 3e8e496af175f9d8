#include "midi_file.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <sstream>

namespace clap_render {

namespace {

std::string at_byte(std::size_t offset) {
    return " at byte " + std::to_string(offset);
}

std::string hex_byte(std::uint8_t value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%02X", value);
    return text;
}

std::string seconds_text(double seconds) {
    std::ostringstream text;
    text << seconds << " s";
    return text.str();
}

std::uint32_t big_endian(const std::uint8_t* bytes, int count) {
    std::uint32_t value = 0;
    for (int i = 0; i < count; ++i) {
        value = (value << 8) | bytes[i];
    }
    return value;
}

struct Chunk {
    char type[4];
    std::span<const std::uint8_t> body;
    std::size_t offset; // of the chunk's header in the file
};

// The chunk that starts at `pos`, which moves past it; its length must lie inside the file.
// Nothing, with `error` set, when it does not.
std::optional<Chunk> next_chunk(std::span<const std::uint8_t> file, std::size_t& pos,
                                std::string& error) {
    if (file.size() - pos < 8) {
        error = "the file ends inside a chunk header" + at_byte(pos);
        return std::nullopt;
    }
    Chunk chunk{};
    std::memcpy(chunk.type, file.data() + pos, 4);
    chunk.offset = pos;
    const std::uint32_t length = big_endian(file.data() + pos + 4, 4);
    if (length > file.size() - pos - 8) {
        error = "the chunk" + at_byte(pos) + " claims " + std::to_string(length) +
                " bytes, past the end of the file (" + std::to_string(file.size()) + " bytes)";
        return std::nullopt;
    }
    chunk.body = file.subspan(pos + 8, length);
    pos += 8 + std::size_t{length};
    return chunk;
}

// One track's bytes, read front to back; no read passes the chunk's end. The first problem found
// is the track's error; later reads give zeros and nothing.
class TrackReader {
public:
    TrackReader(const Chunk& chunk, std::uint32_t track, std::string& error)
        : bytes_(chunk.body), base_(chunk.offset + 8), track_(track), error_(error) {}

    bool ok() const { return error_.empty(); }
    bool at_end() const { return pos_ >= bytes_.size(); }
    std::size_t offset() const { return base_ + pos_; }
    void begin_event() { event_ = offset(); }

    std::uint8_t byte() {
        if (!ok()) {
            return 0;
        }
        if (at_end()) {
            fail(" ends inside the event" + at_byte(event_));
            return 0;
        }
        return bytes_[pos_++];
    }

    std::uint8_t data_byte() {
        const std::size_t where = offset();
        const std::uint8_t value = byte();
        if (value >= 0x80) {
            fail(": data byte " + hex_byte(value) + " where a value 0 to 127 belongs" +
                 at_byte(where));
            return 0;
        }
        return value;
    }

    // A variable-length number: at most four bytes of seven bits each.
    std::uint32_t var_len() {
        const std::size_t where = offset();
        std::uint32_t value = 0;
        for (int i = 0; i < 4 && ok(); ++i) {
            const std::uint8_t b = byte();
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        fail(": variable-length number longer than 4 bytes" + at_byte(where));
        return 0;
    }

    std::span<const std::uint8_t> take(std::uint32_t count) {
        if (!ok()) {
            return {};
        }
        if (count > bytes_.size() - pos_) {
            fail(" ends inside the event" + at_byte(event_));
            return {};
        }
        const auto result = bytes_.subspan(pos_, count);
        pos_ += count;
        return result;
    }

    // `what` follows "track <n>".
    void fail(const std::string& what) {
        if (ok()) {
            error_ = "track " + std::to_string(track_) + what;
        }
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t base_;
    std::uint32_t track_;
    std::string& error_;
    std::size_t pos_ = 0;
    std::size_t event_ = 0;
};

// A channel message as the file has it, before times are known.
struct RawEvent {
    std::uint64_t tick;
    std::size_t order; // in the file, which breaks ties of time
    std::uint32_t track;
    std::uint8_t data[3];
};

struct RawTempo {
    std::uint64_t tick;
    std::size_t order;
    std::uint32_t micros_per_quarter;
};

// Time order, and file order at equal times.
template <class Raw> bool earlier(const Raw& a, const Raw& b) {
    return a.tick != b.tick ? a.tick < b.tick : a.order < b.order;
}

struct TrackEnd {
    std::uint64_t tick = 0;
    std::uint32_t track = 0;
};

// Reads one track's events, keeping channel messages and tempo changes; false with `error` set
// when the track is malformed or the file holds more events than a render plays (each kept
// message and tempo change counts one). Running status carries across meta and system exclusive
// events, as many files in the wild expect.
bool read_track(const Chunk& chunk, std::uint32_t track, std::size_t max_events,
                std::vector<RawEvent>& events, std::vector<RawTempo>& tempos, TrackEnd& end,
                std::string& error) {
    TrackReader in(chunk, track, error);
    const auto room_for_one = [&](std::size_t status_at) {
        if (events.size() + tempos.size() < max_events) {
            return true;
        }
        in.fail(at_byte(status_at) + ": the file holds " + too_many_events(max_events));
        return false;
    };
    std::uint64_t tick = 0; // at most 2^28 per event of at least 2 bytes: no overflow
    std::uint8_t running = 0;
    while (in.ok() && !in.at_end()) {
        in.begin_event();
        tick += in.var_len();
        const std::size_t status_at = in.offset();
        const std::uint8_t status = in.byte();
        if (status == 0xFF) {
            const std::uint8_t type = in.byte();
            const std::span<const std::uint8_t> data = in.take(in.var_len());
            if (!in.ok() || type == 0x2F) {
                break; // at the end of the track what follows is no part of it
            }
            if (type == 0x51) {
                if (data.size() != 3) {
                    in.fail(": tempo event of " + std::to_string(data.size()) +
                            " bytes, 3 expected," + at_byte(status_at));
                    break;
                }
                const std::uint32_t micros = big_endian(data.data(), 3);
                if (micros == 0) {
                    in.fail(": tempo of 0 microseconds per quarter note" + at_byte(status_at));
                    break;
                }
                if (!room_for_one(status_at)) {
                    break;
                }
                tempos.push_back({tick, tempos.size(), micros});
            }
            continue;
        }
        if (status == 0xF0 || status == 0xF7) {
            in.take(in.var_len());
            continue;
        }
        if (status > 0xF0) {
            in.fail(": status byte " + hex_byte(status) + " has no place in a MIDI file" +
                    at_byte(status_at));
            break;
        }
        RawEvent event{tick, events.size(), track, {status, 0, 0}};
        if (status < 0x80) {
            if (running == 0) {
                in.fail(": running status with no status byte before it" + at_byte(status_at));
                break;
            }
            event.data[0] = running;
            event.data[1] = status;
        } else {
            running = status;
            event.data[1] = in.data_byte();
        }
        const int kind = event.data[0] & 0xF0;
        if (kind != 0xC0 && kind != 0xD0) {
            event.data[2] = in.data_byte();
        }
        if (in.ok() && room_for_one(status_at)) {
            events.push_back(event);
        }
    }
    end = {tick, track};
    return in.ok();
}

// The file's score, or nothing with `error` set to what is wrong.
std::optional<Score> read_file(std::span<const std::uint8_t> file, const std::string& source,
                               double max_seconds, std::size_t max_events, std::string& error) {
    const auto refuse = [&](std::string what) {
        error = std::move(what);
        return std::nullopt;
    };
    if (file.empty()) {
        return refuse("the file is empty");
    }
    if (file.size() < 4 || std::memcmp(file.data(), "MThd", 4) != 0) {
        return refuse("it does not start with MThd: no Standard MIDI File");
    }
    std::size_t pos = 0;
    const std::optional<Chunk> header = next_chunk(file, pos, error);
    if (!header) {
        return std::nullopt;
    }
    if (header->body.size() < 6) {
        return refuse("a header chunk of " + std::to_string(header->body.size()) +
                      " bytes, 6 expected");
    }
    const std::uint32_t format = big_endian(header->body.data(), 2);
    const std::uint32_t track_count = big_endian(header->body.data() + 2, 2);
    const std::uint32_t division = big_endian(header->body.data() + 4, 2);
    if (format == 2) {
        return refuse("format 2 (independent sequences) is not supported");
    }
    if (format > 2) {
        return refuse("unknown format " + std::to_string(format));
    }
    if (track_count == 0) {
        return refuse("it holds no tracks");
    }
    if ((division & 0x8000) != 0) {
        return refuse("SMPTE time division is not supported, only ticks per quarter note");
    }
    if (division == 0) {
        return refuse("a time division of 0 ticks per quarter note");
    }

    std::vector<RawEvent> events;
    std::vector<RawTempo> tempos;
    TrackEnd last;
    // Chunks of other types are skipped; chunks after the announced tracks are ignored.
    for (std::uint32_t track = 1; track <= track_count;) {
        if (pos == file.size()) {
            return refuse("the header announces " + std::to_string(track_count) +
                          " tracks, the file holds " + std::to_string(track - 1));
        }
        const std::optional<Chunk> chunk = next_chunk(file, pos, error);
        if (!chunk) {
            return std::nullopt;
        }
        if (std::memcmp(chunk->type, "MTrk", 4) != 0) {
            continue;
        }
        TrackEnd end;
        if (!read_track(*chunk, track, max_events, events, tempos, end, error)) {
            return std::nullopt;
        }
        if (end.tick >= last.tick) {
            last = end;
        }
        ++track;
    }

    const double ticks_per_beat = division;
    std::sort(tempos.begin(), tempos.end(), earlier<RawTempo>);
    std::vector<std::pair<double, double>> tempo_changes;
    for (const RawTempo& t : tempos) {
        tempo_changes.emplace_back(static_cast<double>(t.tick) / ticks_per_beat,
                                   60e6 / t.micros_per_quarter);
    }
    Score score{source, {}, {}, {}, TempoMap(tempo_changes), {}};
    const auto seconds_at = [&](std::uint64_t tick) {
        return score.tempo.seconds_at(static_cast<double>(tick) / ticks_per_beat);
    };
    const auto beyond = [&](std::uint32_t track, std::uint64_t tick, double seconds,
                            const char* what) {
        return refuse("track " + std::to_string(track) + " at tick " + std::to_string(tick) + ": " +
                      what + " at " + seconds_text(seconds) +
                      " lies beyond the maximum render length, --max-length " +
                      seconds_text(max_seconds));
    };

    // Tracks play together: their events merge in time, each track's in its own order. A note
    // off ends the oldest sounding note of its channel and key: each channel and key keeps its
    // sounding notes in a list, first in, first out, so pairing takes constant time an event.
    // Notes enter the score in the order they end, those still held at the end in the order
    // they started.
    std::sort(events.begin(), events.end(), earlier<RawEvent>);
    constexpr std::size_t kNone = SIZE_MAX;
    std::vector<ScoreNote> started;
    std::vector<std::size_t> next_sounding; // by index into `started`: the next of its key
    std::vector<bool> held;                 // by index into `started`
    std::vector<std::size_t> ended;         // indices into `started`, in the order notes end
    struct Sounding {
        std::size_t oldest = kNone;
        std::size_t newest = kNone;
    };
    std::array<Sounding, 16 * 128> sounding{}; // by channel and key
    for (const RawEvent& event : events) {
        const double seconds = seconds_at(event.tick);
        if (!(seconds <= max_seconds)) {
            return beyond(event.track, event.tick, seconds, "the event");
        }
        const Origin origin{0, event.track, event.tick};
        const int status = event.data[0] & 0xF0;
        const int channel = event.data[0] & 0x0F;
        const int key = event.data[1];
        const int velocity = event.data[2];
        Sounding& list = sounding[static_cast<std::size_t>(channel * 128 + key)];
        if (status == 0x90 && velocity > 0) {
            const std::size_t index = started.size();
            started.push_back({seconds, 0.0, key, velocity / 127.0, channel, origin});
            held.push_back(true);
            next_sounding.push_back(kNone);
            if (list.newest == kNone) {
                list.oldest = index;
            } else {
                next_sounding[list.newest] = index;
            }
            list.newest = index;
        } else if (status == 0x80 || status == 0x90) {
            if (const std::size_t oldest = list.oldest; oldest != kNone) {
                list.oldest = next_sounding[oldest];
                if (list.oldest == kNone) {
                    list.newest = kNone;
                }
                started[oldest].length = seconds - started[oldest].start;
                held[oldest] = false;
                ended.push_back(oldest);
            }
        } else {
            score.midi.push_back({seconds, {event.data[0], event.data[1], event.data[2]}, origin});
        }
    }
    // What follows needs no more than the notes.
    std::vector<RawEvent>().swap(events);
    std::vector<std::size_t>().swap(next_sounding);

    // Notes still held end where the last track ends.
    const double end = seconds_at(last.tick);
    const bool any_held = ended.size() < started.size();
    if (any_held && !(end <= max_seconds)) {
        return beyond(last.track, last.tick, end, "the end of the track (a held note ends there)");
    }
    score.notes.reserve(started.size());
    for (const std::size_t i : ended) {
        score.notes.push_back(started[i]);
    }
    for (std::size_t i = 0; i < started.size(); ++i) {
        if (held[i]) {
            started[i].length = end - started[i].start;
            score.notes.push_back(started[i]);
        }
    }
    return score;
}

} // namespace

std::optional<Score> read_midi(std::span<const std::uint8_t> bytes, const std::string& source,
                               double max_seconds, std::string& error, std::size_t max_events) {
    std::string what;
    std::optional<Score> score = read_file(bytes, source, max_seconds, max_events, what);
    if (!score) {
        error = "cannot read the MIDI file " + source + ": " + what;
    }
    return score;
}

Score parse_midi(std::span<const std::uint8_t> bytes, const std::string& source, double max_seconds,
                 std::size_t max_events) {
    std::string error;
    std::optional<Score> score = read_midi(bytes, source, max_seconds, error, max_events);
    if (!score) {
        throw InputError(error);
    }
    return std::move(*score);
}

Score load_midi_file(const std::string& path, double max_seconds) {
    return parse_midi(read_input_file(path, "MIDI file"), path, max_seconds);
}

} // namespace clap_render
