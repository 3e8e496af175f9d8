// The score format: what a file means in seconds, and the line a mistake is reported on.

#include "score.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

using namespace clap_render;

// Tempo lines out of order are still applied by beat: 120 BPM until beat 4 (2 s), then 60. The
// note from beat 2 to beat 6 runs from 1 s to 2 s + 2 s, so it is 3 s long, and each listed key
// becomes a note of its own.
TEST(Score, BeatsBecomeSecondsThroughTheTempoChanges) {
    const Score score = parse_score("# two bars\n"
                                    "tempo 4 60      # from beat 4 on\n"
                                    "tempo 0 120\n"
                                    "note 2 4 C4,E4 0.5   # across the change\n"
                                    "param 6 6 800\n"
                                    "\n",
                                    "s");
    ASSERT_EQ(score.notes.size(), 2u);
    EXPECT_DOUBLE_EQ(score.notes[0].start, 1.0);
    EXPECT_DOUBLE_EQ(score.notes[0].length, 1.0 + 2.0);
    EXPECT_EQ(score.notes[0].key, 60);
    EXPECT_EQ(score.notes[1].key, 64);
    EXPECT_DOUBLE_EQ(score.notes[1].velocity, 0.5);
    ASSERT_EQ(score.params.size(), 1u);
    // Beat 6 lies two beats past the change, at 60 BPM: 2 s + 2 s.
    EXPECT_DOUBLE_EQ(score.params[0].time, 2.0 + 2.0);
    EXPECT_EQ(score.params[0].id, 6u);
    EXPECT_EQ(score.params[0].origin.line, 5u);
    // The note's end and the change both sit at 4 s, so that is where the score ends.
    EXPECT_DOUBLE_EQ(score.end_seconds(), 4.0);
    // 3 s is 2 s to reach beat 4 plus 1 s at 60 BPM, so beat 5; just before 2 s the first tempo
    // still holds.
    EXPECT_DOUBLE_EQ(score.tempo.beat_at(3.0), 5.0);
    EXPECT_DOUBLE_EQ(score.tempo.bpm_at(1.99), 120.0);
}

TEST(Score, ARampMovesFromItsStartToItsEndValue) {
    // At 60 BPM beats are seconds: two beats in 1/32 steps give 64 intervals and 65 points, and
    // point 32, the middle one, lies halfway between 100 and 200.
    const Score score = parse_score("tempo 0 60\nramp 1 2 6 100 200\n", "s");
    ASSERT_EQ(score.params.size(), 65u); // every 1/32 beat, both ends included
    EXPECT_DOUBLE_EQ(score.params.front().time, 1.0);
    EXPECT_DOUBLE_EQ(score.params.front().value, 100.0);
    EXPECT_DOUBLE_EQ(score.params[32].value, 150.0);
    EXPECT_DOUBLE_EQ(score.params.back().time, 3.0);
    EXPECT_DOUBLE_EQ(score.params.back().value, 200.0);
}

TEST(Score, KeysAreNumbersOrNoteNames) {
    // Note names run from C-1 = 0 to G9 = 127 with C4 = 60; sharps, flats and a lower-case letter
    // are read, while anything past 127 or below 0, without an octave, in the wrong order, with
    // trailing text, empty, or with an oversized octave gives -1.
    const std::pair<const char*, int> cases[] = {
        {"0", 0},           {"127", 127}, {"A4", 69}, {"C4", 60},  {"C-1", 0},  {"G9", 127},
        {"F#3", 54},        {"Bb2", 46},  {"c4", 60}, {"128", -1}, {"G#9", -1}, {"H4", -1},
        {"G300008175", -1}, {"C", -1},    {"4C", -1}, {"", -1},    {"-1", -1},  {"C4x", -1},
    };
    for (const auto& [text, key] : cases) {
        EXPECT_EQ(parse_key(text), key) << text;
    }
}

TEST(Score, AMalformedLineIsReportedWithItsNumber) {
    // Messages carry the source name and line; 1e400 overflows a double, and nan and inf are
    // refused as no number; a control byte is shown escaped; beats and lengths stop at 1e7, and
    // tempo lies within 1 to 1000.
    const std::pair<const char*, const char*> cases[] = {
        {"note 0 1 60", "s:2: expected \"note BEAT LENGTH KEY[,KEY...] VELOCITY\""},
        {"note 0 0 60 0.5", "s:2: length must be greater than 0, got 0"},
        {"note -1 1 60 0.5", "s:2: beat must be at least 0, got -1"},
        {"note 0 1 60 1.5", "s:2: velocity must lie between 0 and 1, got 1.5"},
        {"note 0 1 60,,62 0.5", "s:2: no key 0 to 127 or note name like C4: \"\""},
        {"note 0 1e400 60 0.5", "s:2: length is no number: \"1e400\""},
        {"tempo 0 0", "s:2: tempo must be at least 1, got 0"},
        {"param 0 -6 1", "s:2: parameter id is no unsigned integer: \"-6\""},
        {"param 0 6 loud", "s:2: value is no number: \"loud\""},
        {"ramp 0 1 6 1", "s:2: expected \"ramp BEAT LENGTH ID FROM TO\""},
        {"chord 0 1 60 0.5", "s:2: unknown command \"chord\" (tempo, note, param or ramp)"},
        {"note\x01 0 1 60 0.5", "s:2: unknown command \"note\\x01\" (tempo, note, param or ramp)"},
        {"note 0 1 60 nan", "s:2: velocity is no number: \"nan\""},
        {"param 0 6 inf", "s:2: value is no number: \"inf\""},
        {"note 1e12 1 60 0.5", "s:2: beat must be at most 1e+07, got 1e12"},
        {"ramp 0 1e9 6 0 1", "s:2: length must be at most 1e+07, got 1e9"},
        {"tempo 0 1001", "s:2: tempo must be at most 1000, got 1001"},
        {"tempo 0 0.5", "s:2: tempo must be at least 1, got 0.5"},
        {"note 0 1 C4#x 0.5", "s:2: no key 0 to 127 or note name like C4: \"C4#x\""},
    };
    for (const auto& [line, message] : cases) {
        try {
            // A valid first line makes every reported line number 2.
            parse_score(std::string("note 0 1 60 0.5\n") + line + "\n", "s");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

// `#` starts a comment only at the start of a line or after white space, so sharps stay; a byte
// order mark and CR LF line ends are no part of the text.
TEST(Score, SharpsByteOrderMarksAndCrLfAreRead) {
    const Score score = parse_score("\xEF\xBB\xBFtempo 0 60\r\n"
                                    "#note 0 1 C4 0.5\r\n"
                                    "note 0 1 F#3,G#3 0.5 #a comment\r\n"
                                    "note 1 1 C#4 0.5\t# after a tab\r\n",
                                    "s");
    ASSERT_EQ(score.notes.size(), 3u);
    EXPECT_EQ(score.notes[0].key, 54);
    EXPECT_EQ(score.notes[1].key, 56);
    EXPECT_EQ(score.notes[2].key, 61);
    EXPECT_EQ(score.notes[2].origin.line, 4u);
    // At 60 BPM, beat 1 starts at 1 s.
    EXPECT_DOUBLE_EQ(score.notes[2].start, 1.0);
}

TEST(Score, NothingMayHappenBeyondTheMaximumLength) {
    // With tempo 60, beats equal seconds against the default 3600 s limit: 3599 + 2 ends at 3601.
    const std::pair<const char*, const char*> cases[] = {
        {"note 3599 2 60 0.5", "s:2: the note's end at 3601 s lies beyond the maximum render "
                               "length, --max-length 3600 s"},
        {"param 3601 6 1",
         "s:2: the change at 3601 s lies beyond the maximum render length, --max-length 3600 s"},
        {"ramp 0 5000 6 0 1", "s:2: the ramp's end at 5000 s lies beyond the maximum render "
                              "length, --max-length 3600 s"},
    };
    for (const auto& [line, message] : cases) {
        try {
            parse_score(std::string("tempo 0 60\n") + line + "\n", "s");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
    // The limit is inclusive: a note ending exactly at 10 s passes, and one ending at 10.5 s does
    // not.
    EXPECT_EQ(parse_score("tempo 0 60\nnote 0 10 60 0.5\n", "s", 10.0).notes.size(), 1u);
    EXPECT_THROW(parse_score("tempo 0 60\nnote 0 10.5 60 0.5\n", "s", 10.0), InputError);
}

// A score may ask for no more events than one render plays: a note counts two, a ramp step one.
// The limit is kMaxRenderEvents; a small one shows where it lies.
TEST(Score, MoreEventsThanARenderPlaysAreRefusedNamingTheLimit) {
    const std::size_t limit = 10;
    // Five keys make exactly 10 events, the limit itself, and pass.
    EXPECT_EQ(parse_score("note 0 1 0,1,2,3,4 0.5\n", "s", 60.0, limit).notes.size(), 5u);
    // 5/32 beat of ramp gives six changes; with the tempo line and the note's two events, that
    // makes 9.
    EXPECT_EQ(parse_score("tempo 0 60\nnote 0 1 0 0.5\nramp 0 0.15625 6 0 1\n", "s", 60.0, limit)
                  .params.size(),
              6u);
    const std::string refusal = "the score holds more than 10 events, the most one render plays "
                                "(a note counts two: its start and its end)";
    const std::pair<std::string, std::string> cases[] = {
        {"note 0 1 0,1,2,3,4,5 0.5\n", "s:1: " + refusal},
        {"note 0 1 0,1,2,3,4 0.5\ntempo 0 60\n", "s:2: " + refusal},
        // Tempo and note make three; a ramp of 7/32 beat makes eight changes, both ends included.
        {"tempo 0 60\nnote 0 1 0 0.5\nramp 0 0.21875 6 0 1\n", "s:3: " + refusal},
    };
    for (const auto& [text, message] : cases) {
        try {
            parse_score(text, "s", 60.0, limit);
            ADD_FAILURE() << "accepted: " << message;
        } catch (const InputError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
    // The default limit.
    EXPECT_EQ(kMaxRenderEvents, 4'000'000u);
}

// A ramp between the largest values moves without overflowing.
TEST(Score, ARampBetweenHugeValuesStaysFinite) {
    // The span from -1e308 to 1e308 is larger than the largest double, yet each step stays finite;
    // with no tempo line, one beat yields 33 points, the middle one exactly 0.
    const Score score = parse_score("ramp 0 1 6 -1e308 1e308\n", "s");
    ASSERT_EQ(score.params.size(), 33u);
    for (const ScoreParam& p : score.params) {
        EXPECT_TRUE(std::isfinite(p.value)) << p.value;
    }
    EXPECT_DOUBLE_EQ(score.params[16].value, 0.0);
}

// E2E_EXAMPLES_DIR is joined to the file name by string literal concatenation.
TEST(Score, TheDemoScoreParses) {
    const Score score = load_score_file(E2E_EXAMPLES_DIR "/demo.score");
    EXPECT_GT(score.notes.size(), 20u);
    EXPECT_NEAR(score.end_seconds(), 10.0, 1.0);
}
