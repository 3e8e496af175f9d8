// The score format: what a file means in seconds, and the line a mistake is reported on.

#include "score.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

using namespace clap_render;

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
    EXPECT_DOUBLE_EQ(score.params[0].time, 2.0 + 2.0);
    EXPECT_EQ(score.params[0].id, 6u);
    EXPECT_EQ(score.params[0].line, 5);
    EXPECT_DOUBLE_EQ(score.end_seconds(), 4.0);
    EXPECT_DOUBLE_EQ(score.tempo.beat_at(3.0), 5.0);
    EXPECT_DOUBLE_EQ(score.tempo.bpm_at(1.99), 120.0);
}

TEST(Score, ARampMovesFromItsStartToItsEndValue) {
    const Score score = parse_score("tempo 0 60\nramp 1 2 6 100 200\n", "s");
    ASSERT_EQ(score.params.size(), 65u); // every 1/32 beat, both ends included
    EXPECT_DOUBLE_EQ(score.params.front().time, 1.0);
    EXPECT_DOUBLE_EQ(score.params.front().value, 100.0);
    EXPECT_DOUBLE_EQ(score.params[32].value, 150.0);
    EXPECT_DOUBLE_EQ(score.params.back().time, 3.0);
    EXPECT_DOUBLE_EQ(score.params.back().value, 200.0);
}

TEST(Score, KeysAreNumbersOrNoteNames) {
    const std::pair<const char*, int> cases[] = {
        {"0", 0},    {"127", 127}, {"A4", 69}, {"C4", 60},  {"C-1", 0},  {"G9", 127},
        {"F#3", 54}, {"Bb2", 46},  {"c4", 60}, {"128", -1}, {"G#9", -1}, {"H4", -1},
        {"C", -1},   {"4C", -1},   {"", -1},   {"-1", -1},  {"C4x", -1},
    };
    for (const auto& [text, key] : cases) {
        EXPECT_EQ(parse_key(text), key) << text;
    }
}

TEST(Score, AMalformedLineIsReportedWithItsNumber) {
    const std::pair<const char*, const char*> cases[] = {
        {"note 0 1 60", "s:2: expected \"note BEAT LENGTH KEY[,KEY...] VELOCITY\""},
        {"note 0 0 60 0.5", "s:2: length must be greater than 0, got 0"},
        {"note -1 1 60 0.5", "s:2: beat must be at least 0, got -1"},
        {"note 0 1 60 1.5", "s:2: velocity must lie between 0 and 1, got 1.5"},
        {"note 0 1 60,,62 0.5", "s:2: no key 0 to 127 or note name like C4: \"\""},
        {"note 0 1e400 60 0.5", "s:2: length is no number: \"1e400\""},
        {"tempo 0 0", "s:2: tempo must be greater than 0, got 0"},
        {"param 0 -6 1", "s:2: parameter id is no unsigned integer: \"-6\""},
        {"param 0 6 loud", "s:2: value is no number: \"loud\""},
        {"ramp 0 1 6 1", "s:2: expected \"ramp BEAT LENGTH ID FROM TO\""},
        {"chord 0 1 60 0.5", "s:2: unknown command \"chord\" (tempo, note, param or ramp)"},
    };
    for (const auto& [line, message] : cases) {
        try {
            parse_score(std::string("note 0 1 60 0.5\n") + line + "\n", "s");
            ADD_FAILURE() << "accepted: " << line;
        } catch (const InputError& e) {
            EXPECT_STREQ(e.what(), message);
        }
    }
}

TEST(Score, TheDemoScoreParses) {
    const Score score = load_score_file(E2E_EXAMPLES_DIR "/demo.score");
    EXPECT_GT(score.notes.size(), 20u);
    EXPECT_NEAR(score.end_seconds(), 10.0, 1.0);
}
