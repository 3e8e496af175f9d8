#include "midi_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <sstream>

namespace clap_render {

namespace {

// What is wrong with a file, without its name.
struct Malformed {
    std::string what;
};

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

// The chunk that starts at `pos`, which moves past it. Its length must lie inside the file.
Chunk next_chunk(std::span<const std::uint8_t> file, std::size_t& pos) {
    if (file.size() - pos < 8) {
        throw Malformed{"the file ends inside a chunk header" + at_byte(pos)};
    }
    Chunk chunk{};
    std::memcpy(chunk.type, file.data() + pos, 4);
    chunk.offset = pos;
    const std::uint32_t length = big_endian(file.data() + pos + 4, 4);
    if (length > file.size() - pos - 8) {
        throw Malformed{"the chunk" + at_byte(pos) + " claims " + std::to_string(length) +
                        " bytes, past the end of the file (" + std::to_string(file.size()) +
                        " bytes)"};
    }
    chunk.body = file.subspan(pos + 8, length);
    pos += 8 + std::size_t{length};
    return chunk;
}

// One track's bytes, read front to back; no read passes the chunk's end.
class TrackReader {
public:
    TrackReader(const Chunk& chunk, std::uint32_t track)
        : bytes_(chunk.body), base_(chunk.offset + 8), name_("track " + std::to_string(track)) {}

    bool at_end() const { return pos_ >= bytes_.size(); }
    std::size_t offset() const { return base_ + pos_; }
    void begin_event() { event_ = offset(); }

    std::uint8_t byte() {
        if (at_end()) {
            fail("ends inside the event" + at_byte(event_));
        }
        return bytes_[pos_++];
    }

    std::uint8_t data_byte() {
        const std::size_t where = offset();
        const std::uint8_t value = byte();
        if (value >= 0x80) {
            fail(": data byte " + hex_byte(value) + " where a value 0 to 127 belongs" +
                 at_byte(where));
        }
        return value;
    }

    // A variable-length number: at most four bytes of seven bits each.
    std::uint32_t var_len() {
        const std::size_t where = offset();
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint8_t b = byte();
            value = (value << 7) | (b & 0x7Fu);
            if ((b & 0x80) == 0) {
                return value;
            }
        }
        fail(": variable-length number longer than 4 bytes" + at_byte(where));
    }

    std::span<const std::uint8_t> take(std::uint32_t count) {
        if (count > bytes_.size() - pos_) {
            fail("ends inside the event" + at_byte(event_));
        }
        const auto result = bytes_.subspan(pos_, count);
        pos_ += count;
        return result;
    }

    [[noreturn]] void fail(const std::string& what) const {
        throw Malformed{name_ + (what.front() == ':' ? "" : " ") + what};
    }

private:
    std::span<const std::uint8_t> bytes_;
    std::size_t base_;
    std::string name_;
    std::size_t pos_ = 0;
    std::size_t event_ = 0;
};

// A channel message as the file has it, before times are known.
struct RawEvent {
    std::uint64_t tick;
    std::uint32_t track;
    std::uint8_t data[3];
};

struct RawTempo {
    std::uint64_t tick;
    std::uint32_t micros_per_quarter;
};

struct TrackEnd {
    std::uint64_t tick = 0;
    std::uint32_t track = 0;
};

// Reads one track's events, keeping channel messages and tempo changes. Running status carries
// across meta and system exclusive events, as many files in the wild expect.
TrackEnd read_track(const Chunk& chunk, std::uint32_t track, std::vector<RawEvent>& events,
                    std::vector<RawTempo>& tempos) {
    TrackReader in(chunk, track);
    std::uint64_t tick = 0; // at most 2^28 per event of at least 2 bytes: no overflow
    std::uint8_t running = 0;
    while (!in.at_end()) {
        in.begin_event();
        tick += in.var_len();
        const std::size_t status_at = in.offset();
        std::uint8_t status = in.byte();
        if (status == 0xFF) {
            const std::uint8_t type = in.byte();
            const std::span<const std::uint8_t> data = in.take(in.var_len());
            if (type == 0x2F) {
                break; // end of track; what follows is no part of it
            }
            if (type == 0x51) {
                if (data.size() != 3) {
                    in.fail(": tempo event of " + std::to_string(data.size()) +
                            " bytes, 3 expected," + at_byte(status_at));
                }
                const std::uint32_t micros = big_endian(data.data(), 3);
                if (micros == 0) {
                    in.fail(": tempo of 0 microseconds per quarter note" + at_byte(status_at));
                }
                tempos.push_back({tick, micros});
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
        }
        RawEvent event{tick, track, {status, 0, 0}};
        if (status < 0x80) {
            if (running == 0) {
                in.fail(": running status with no status byte before it" + at_byte(status_at));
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
        events.push_back(event);
    }
    return {tick, track};
}

Score read_file(std::span<const std::uint8_t> file, const std::string& source, double max_seconds) {
    if (file.empty()) {
        throw Malformed{"the file is empty"};
    }
    if (file.size() < 4 || std::memcmp(file.data(), "MThd", 4) != 0) {
        throw Malformed{"it does not start with MThd: no Standard MIDI File"};
    }
    std::size_t pos = 0;
    const Chunk header = next_chunk(file, pos);
    if (header.body.size() < 6) {
        throw Malformed{"a header chunk of " + std::to_string(header.body.size()) +
                        " bytes, 6 expected"};
    }
    const std::uint32_t format = big_endian(header.body.data(), 2);
    const std::uint32_t track_count = big_endian(header.body.data() + 2, 2);
    const std::uint32_t division = big_endian(header.body.data() + 4, 2);
    if (format == 2) {
        throw Malformed{"format 2 (independent sequences) is not supported"};
    }
    if (format > 2) {
        throw Malformed{"unknown format " + std::to_string(format)};
    }
    if (track_count == 0) {
        throw Malformed{"it holds no tracks"};
    }
    if ((division & 0x8000) != 0) {
        throw Malformed{"SMPTE time division is not supported, only ticks per quarter note"};
    }
    if (division == 0) {
        throw Malformed{"a time division of 0 ticks per quarter note"};
    }

    std::vector<RawEvent> events;
    std::vector<RawTempo> tempos;
    TrackEnd last;
    // Chunks of other types are skipped; chunks after the announced tracks are ignored.
    for (std::uint32_t track = 1; track <= track_count;) {
        if (pos == file.size()) {
            throw Malformed{"the header announces " + std::to_string(track_count) +
                            " tracks, the file holds " + std::to_string(track - 1)};
        }
        const Chunk chunk = next_chunk(file, pos);
        if (std::memcmp(chunk.type, "MTrk", 4) != 0) {
            continue;
        }
        const TrackEnd end = read_track(chunk, track, events, tempos);
        if (end.tick >= last.tick) {
            last = end;
        }
        ++track;
    }

    const double ticks_per_beat = division;
    std::stable_sort(tempos.begin(), tempos.end(),
                     [](const RawTempo& a, const RawTempo& b) { return a.tick < b.tick; });
    std::vector<std::pair<double, double>> tempo_changes;
    for (const RawTempo& t : tempos) {
        tempo_changes.emplace_back(static_cast<double>(t.tick) / ticks_per_beat,
                                   60e6 / t.micros_per_quarter);
    }
    Score score{source, {}, {}, {}, TempoMap(tempo_changes)};
    const auto seconds_at = [&](std::uint64_t tick) {
        return score.tempo.seconds_at(static_cast<double>(tick) / ticks_per_beat);
    };
    const auto beyond = [&](std::uint32_t track, std::uint64_t tick, double seconds,
                            const char* what) {
        return Malformed{"track " + std::to_string(track) + " at tick " + std::to_string(tick) +
                         ": " + what + " at " + seconds_text(seconds) +
                         " lies beyond the maximum render length of " + seconds_text(max_seconds)};
    };

    // Tracks play together: their events merge in time, each track's in its own order.
    std::stable_sort(events.begin(), events.end(),
                     [](const RawEvent& a, const RawEvent& b) { return a.tick < b.tick; });
    // Sounding notes by channel and key, oldest first: an off ends the oldest.
    std::map<std::pair<int, int>, std::deque<ScoreNote>> sounding;
    for (const RawEvent& event : events) {
        const double seconds = seconds_at(event.tick);
        if (!(seconds <= max_seconds)) {
            throw beyond(event.track, event.tick, seconds, "the event");
        }
        const Origin origin{0, event.track, event.tick};
        const int status = event.data[0] & 0xF0;
        const int channel = event.data[0] & 0x0F;
        const int key = event.data[1];
        const int velocity = event.data[2];
        if (status == 0x90 && velocity > 0) {
            sounding[{channel, key}].push_back(
                {seconds, 0.0, key, velocity / 127.0, channel, origin});
        } else if (status == 0x80 || status == 0x90) {
            auto& queue = sounding[{channel, key}];
            if (!queue.empty()) {
                ScoreNote note = queue.front();
                queue.pop_front();
                note.length = seconds - note.start;
                score.notes.push_back(note);
            }
        } else {
            score.midi.push_back({seconds, {event.data[0], event.data[1], event.data[2]}, origin});
        }
    }
    // Notes still held end where the last track ends.
    const double end = seconds_at(last.tick);
    for (auto& [where, queue] : sounding) {
        for (ScoreNote note : queue) {
            if (!(end <= max_seconds)) {
                throw beyond(last.track, last.tick, end,
                             "the end of the track (a held note ends there)");
            }
            note.length = end - note.start;
            score.notes.push_back(note);
        }
    }
    return score;
}

} // namespace

Score parse_midi(std::span<const std::uint8_t> bytes, const std::string& source,
                 double max_seconds) {
    try {
        return read_file(bytes, source, max_seconds);
    } catch (const Malformed& e) {
        throw InputError("cannot read the MIDI file " + source + ": " + e.what);
    }
}

Score load_midi_file(const std::string& path, double max_seconds) {
    return parse_midi(read_input_file(path, "MIDI file"), path, max_seconds);
}

} // namespace clap_render
