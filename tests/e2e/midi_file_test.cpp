// The MIDI file reader: what a well-formed file means, and that no part of one is read as a file.

#include "e2e_fixture.h"
#include "midi_file.h"

#include <gmock/gmock.h>

using namespace clap_render;

namespace {

std::string bytes(std::initializer_list<int> values) {
    std::string text;
    for (const int v : values) {
        text += static_cast<char>(v);
    }
    return text;
}

Score parse(const std::string& file, double max_seconds = kDefaultMaxSeconds) {
    return parse_midi({reinterpret_cast<const std::uint8_t*>(file.data()), file.size()}, "f.mid",
                      max_seconds);
}

// Format 1 at 96 ticks per beat: a tempo track (60 BPM, from beat 1 on 120 BPM) and a track with
// running status across a system exclusive event, a programme change and a controller.
std::string two_track_file() {
    const std::string tempo = bytes({0x00, 0xFF, 0x51, 0x03, 0x0F, 0x42, 0x40, // 60 BPM
                                     0x60, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20, // tick 96: 120
                                     0x00, 0xFF, 0x2F, 0x00});
    const std::string notes = bytes({0x00, 0x90, 60,   100,        // tick 0: C4 on
                                     0x30, 64,   80,               // tick 48: E4 on, running status
                                     0x30, 60,   0,                // tick 96: C4 off
                                     0x00, 0xF0, 0x02, 0x7E, 0xF7, // system exclusive, skipped
                                     0x00, 67,   127,              // G4 on, running status
                                     0x00, 0xC1, 5,                // programme change
                                     0x60, 0xB0, 74,   64,         // tick 192: controller 74
                                     0x00, 0xFF, 0x2F, 0x00,       // end of track
                                     0x90, 1,    2});              // after the end: ignored
    return midi_file(1, 96, {tempo, notes}) + midi_chunk("XTRA", "not a track");
}

} // namespace

TEST(MidiFile, NotesMessagesAndTempoBecomeTheScore) {
    const Score score = parse(two_track_file());
    ASSERT_EQ(score.notes.size(), 3u);
    // C4 ends first; E4 and G4 are held to the end of the last track, tick 192 = 1.5 s.
    EXPECT_EQ(score.notes[0].key, 60);
    EXPECT_DOUBLE_EQ(score.notes[0].start, 0.0);
    EXPECT_DOUBLE_EQ(score.notes[0].length, 1.0);
    EXPECT_NEAR(score.notes[0].velocity, 100 / 127.0, 1e-12);
    EXPECT_EQ(score.notes[1].key, 64);
    EXPECT_DOUBLE_EQ(score.notes[1].start, 0.5);
    EXPECT_DOUBLE_EQ(score.notes[1].length, 1.0);
    EXPECT_EQ(score.notes[2].key, 67);
    EXPECT_DOUBLE_EQ(score.notes[2].start, 1.0);
    EXPECT_DOUBLE_EQ(score.notes[2].length, 0.5);
    ASSERT_EQ(score.midi.size(), 2u);
    EXPECT_DOUBLE_EQ(score.midi[0].time, 1.0);
    EXPECT_THAT(score.midi[0].data, ::testing::ElementsAre(0xC1, 5, 0));
    EXPECT_DOUBLE_EQ(score.midi[1].time, 1.5);
    EXPECT_THAT(score.midi[1].data, ::testing::ElementsAre(0xB0, 74, 64));
    EXPECT_EQ(score.where(score.midi[1].origin), "f.mid, track 2 at tick 192");
    EXPECT_DOUBLE_EQ(score.tempo.bpm_at(0.9), 60.0);
    EXPECT_DOUBLE_EQ(score.tempo.bpm_at(1.1), 120.0);
    EXPECT_DOUBLE_EQ(score.end_seconds(), 1.5);
}

// Cut anywhere, a file is refused with one line naming it; nothing is read past the cut (the
// sanitizers watch).
TEST(MidiFile, EveryTruncationIsRefused) {
    const std::string file = two_track_file();
    const std::size_t whole = file.size() - midi_chunk("XTRA", "not a track").size();
    for (std::size_t size = 0; size < whole; ++size) {
        try {
            parse(file.substr(0, size));
            ADD_FAILURE() << "accepted the first " << size << " bytes";
        } catch (const InputError& e) {
            const std::string message = e.what();
            EXPECT_EQ(message.rfind("cannot read the MIDI file f.mid: ", 0), 0u) << message;
            EXPECT_EQ(message.find('\n'), std::string::npos) << message;
        }
    }
}

TEST(MidiFile, MalformedEventsAreNamedWithTheirTrackAndByte) {
    const std::pair<std::string, const char*> cases[] = {
        {bytes({0x00, 0x90, 0x90, 100}),
         "track 1: data byte 0x90 where a value 0 to 127 belongs at byte 24"},
        {bytes({0x00, 0xFF, 0x51, 0x02, 0x07, 0xA1}),
         "track 1: tempo event of 2 bytes, 3 expected, at byte 23"},
        {bytes({0x00, 0xFF, 0x51, 0x03, 0x00, 0x00, 0x00}),
         "track 1: tempo of 0 microseconds per quarter note at byte 23"},
        {bytes({0x00, 0xF2, 0x00, 0x00}),
         "track 1: status byte 0xF2 has no place in a MIDI file at byte 23"},
        {bytes({0x00, 0x90, 60}), "track 1 ends inside the event at byte 22"},
        {bytes({0x00, 0xFF, 0x01, 0x05, 'a'}), "track 1 ends inside the event at byte 22"},
    };
    for (const auto& [track, message] : cases) {
        try {
            parse(midi_file(0, 96, {track}));
            ADD_FAILURE() << "accepted: " << message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("cannot read the MIDI file f.mid: ") + message);
        }
    }
    const std::pair<std::string, const char*> headers[] = {
        {midi_file(2, 96, {""}), "format 2 (independent sequences) is not supported"},
        {midi_file(3, 96, {""}), "unknown format 3"},
        {midi_file(0, 0, {""}), "a time division of 0 ticks per quarter note"},
        {midi_file(1, 96, {""}).substr(0, 14), "the header announces 1 tracks, the file holds 0"},
        {midi_chunk("MThd", "abc"), "a header chunk of 3 bytes, 6 expected"},
        {"RIFF", "it does not start with MThd: no Standard MIDI File"},
    };
    for (const auto& [file, message] : headers) {
        try {
            parse(file);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const InputError& e) {
            EXPECT_EQ(std::string(e.what()),
                      std::string("cannot read the MIDI file f.mid: ") + message);
        }
    }
}

TEST(MidiFile, ANoteHeldPastTheMaximumLengthIsRefused) {
    // A note on at tick 0 and the end of the track 10 s later, at 120 BPM.
    const std::string file =
        midi_file(0, 96, {bytes({0x00, 0x90, 60, 100, 0x8F, 0x00, 0xFF, 0x2F, 0x00})});
    EXPECT_DOUBLE_EQ(parse(file).notes.at(0).length, 10.0);
    try {
        parse(file, 5.0);
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(
            e.what(),
            "cannot read the MIDI file f.mid: track 1 at tick 1920: the end of the track (a "
            "held note ends there) at 10 s lies beyond the maximum render "
            "length, --max-length 5 s");
    }
}

// Notes stacked on one channel and key end oldest first; another channel's note on the same key
// is no part of that stack. Notes come in the order they end, the held one last.
TEST(MidiFile, StackedNotesEndOldestFirstOnTheirOwnChannel) {
    const std::string file =
        midi_file(0, 96, {bytes({0x00, 0x90, 60,   10,       // tick 0: ch 0 key 60 (a)
                                 0x01, 60,   20,             // tick 1: ch 0 (b)
                                 0x01, 60,   30,             // tick 2: ch 0 (c)
                                 0x01, 0x91, 60,   40,       // tick 3: ch 1 (d)
                                 0x07, 0x80, 60,   0,        // tick 10: ends a
                                 0x01, 0x91, 60,   0,        // tick 11: ends d
                                 0x01, 0x90, 60,   0,        // tick 12: ends b
                                 0x08, 0xFF, 0x2F, 0x00})}); // tick 20: c held
    const Score score = parse(file);
    struct Expected {
        std::uint64_t start_tick, end_tick;
        int channel, velocity;
    };
    const Expected expected[] = {{0, 10, 0, 10}, {3, 11, 1, 40}, {1, 12, 0, 20}, {2, 20, 0, 30}};
    ASSERT_EQ(score.notes.size(), std::size(expected));
    const double seconds_per_tick = 0.5 / 96; // 120 BPM
    for (std::size_t i = 0; i < std::size(expected); ++i) {
        const ScoreNote& note = score.notes[i];
        EXPECT_EQ(note.key, 60) << i;
        EXPECT_EQ(note.channel, expected[i].channel) << i;
        EXPECT_DOUBLE_EQ(note.start, expected[i].start_tick * seconds_per_tick) << i;
        EXPECT_NEAR(note.start + note.length, expected[i].end_tick * seconds_per_tick, 1e-12) << i;
        EXPECT_NEAR(note.velocity, expected[i].velocity / 127.0, 1e-12) << i;
    }
}

// Every channel message and tempo change a file holds counts towards the events one render plays
// (notes count their start and their end); one more is refused, naming the limit. The limit is
// kMaxRenderEvents; a small one shows where it lies.
TEST(MidiFile, MoreEventsThanARenderPlaysAreRefusedNamingTheLimit) {
    const std::size_t limit = 10;
    const auto read = [&](const std::string& track) {
        return parse_midi({reinterpret_cast<const std::uint8_t*>(track.data()), track.size()},
                          "f.mid", kDefaultMaxSeconds, limit);
    };
    // A tempo change, four notes (on, and off in running status) and a programme change.
    std::string track = bytes({0x00, 0xFF, 0x51, 0x03, 0x07, 0xA1, 0x20});
    for (int key = 60; key < 64; ++key) {
        track += bytes({0x00, 0x90, key, 100, 0x10, key, 0});
    }
    const std::string at_limit = track + bytes({0x00, 0xC0, 5});
    const Score score = read(midi_file(0, 96, {at_limit}));
    EXPECT_EQ(score.notes.size(), 4u);
    EXPECT_EQ(score.midi.size(), 1u);
    try {
        // One more message, whose status byte is byte 22 + 7 + 4 * 7 + 3 + 1.
        read(midi_file(0, 96, {at_limit + bytes({0x00, 0xB0, 7, 100})}));
        ADD_FAILURE() << "accepted";
    } catch (const InputError& e) {
        EXPECT_STREQ(e.what(), "cannot read the MIDI file f.mid: track 1 at byte 61: the file "
                               "holds more than 10 events, the most one render plays (a note "
                               "counts two: its start and its end)");
    }
}
