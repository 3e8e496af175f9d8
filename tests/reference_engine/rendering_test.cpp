#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(ReferenceEngineRendering, WritesExactlyTheRequestedFramesAlsoPastTheBlockMaximum) {
    EngineInstance engine; // activated with at most 512 frames per block
    for (const bool note : {false, true}) {
        SCOPED_TRACE(note ? "with a note" : "without notes");
        constexpr std::uint32_t frames = 3000;
        std::vector<float> left(frames + 16, kNaN);
        std::vector<float> right(frames + 16, kNaN);
        std::vector<EngineEvent> events;
        if (note) {
            events.push_back(note_on(60, 0.9f));
        }
        ASSERT_EQ(engine.process(frames, events, left.data(), right.data()), 0);
        bool sounding = false;
        for (std::uint32_t i = 0; i < frames; ++i) {
            ASSERT_FALSE(std::isnan(left[i]) || std::isnan(right[i])) << i;
            sounding = sounding || left[i] != 0.0f;
        }
        EXPECT_EQ(sounding, note);
        for (std::uint32_t i = frames; i < left.size(); ++i) {
            ASSERT_TRUE(std::isnan(left[i]) && std::isnan(right[i])) << i;
        }
    }
}

// Every way a note can start and end: CLAP notes, MIDI 1 (also velocity 0 as an end), MIDI 2.
TEST(ReferenceEngineRendering, ANoteSoundsAndItsTailEndsInExactSilence) {
    struct Case {
        const char* name;
        EngineEvent on;
        EngineEvent off;
    };
    const Case cases[] = {
        {"note events", note_on(60, 0.8f), note_off(60)},
        {"MIDI 1", midi(0x90, 60, 100), midi(0x80, 60, 0)},
        {"MIDI 1 velocity 0", midi(0x93, 60, 100), midi(0x93, 60, 0)},
        {"MIDI 2", midi2(0x40903C00, 0xC0000000), midi2(0x40803C00, 0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance engine;
        EXPECT_GT(engine.render(4800, {c.on}).peak(), 0.01f);
        EXPECT_GT(engine.render(4800).peak(), 0.01f); // still held
        const Stereo released = engine.render(4800, {c.off});
        EXPECT_GT(released.peak(), 0.0f); // the release tail
        ASSERT_TRUE(engine.decaysToSilence(2.0));
        EXPECT_TRUE(engine.render(4800).silent());
    }
}

TEST(ReferenceEngineRendering, EventsTakeEffectAtTheirSampleOffset) {
    EngineInstance engine;
    const Stereo out = engine.render(256, {note_on(60, 1.0f, 100)});
    for (std::size_t i = 0; i < 100; ++i) {
        ASSERT_EQ(out.left[i], 0.0f) << i;
    }
    bool sounding = false;
    for (std::size_t i = 100; i < 110; ++i) {
        sounding = sounding || out.left[i] != 0.0f;
    }
    EXPECT_TRUE(sounding);
}

// Polyphony 2: a third note takes the voice released longest ago, else the oldest. Which voice
// went shows in what still sounds after the other notes end.
TEST(ReferenceEngineRendering, StealsTheOldestReleasedVoiceElseTheOldestPastThePolyphony) {
    struct Case {
        const char* name;
        std::vector<EngineEvent> play; // three note-ons, some note-offs
        std::vector<EngineEvent> end;  // note-offs for the notes that should still sound
        bool silent_after_end;
    };
    const Case cases[] = {
        // 67 takes 60's voice: ending 64 and 67 leaves nothing.
        {"oldest",
         {note_on(60, 0.8f), note_on(64, 0.8f), note_on(67, 0.8f)},
         {note_off(64), note_off(67)},
         true},
        // 64 is released, so 67 takes its voice and 60 keeps sounding.
        {"oldest released",
         {note_on(60, 0.8f), note_on(64, 0.8f), note_off(64), note_on(67, 0.8f)},
         {note_off(67)},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance engine;
        engine.set({{15, 2.0f}, {11, 0.05f}});
        std::vector<EngineEvent> play = c.play;
        for (std::size_t i = 0; i < play.size(); ++i) {
            play[i].time = static_cast<std::uint32_t>(100 * i);
        }
        engine.render(4800, play);
        engine.render(4800, c.end);
        EXPECT_EQ(engine.decaysToSilence(1.0), c.silent_after_end);
    }
}

// Synced to the host, the LFO (here one cycle per beat, sweeping the cutoff) takes its phase from
// the song position: a whole cycle later sounds the same, half a cycle later does not.
TEST(ReferenceEngineRendering, TheSyncedLfoFollowsTheSongPosition) {
    auto render_at = [](double position_beats) {
        EngineInstance engine;
        engine.set({{12, 1.0f}, {13, 4.0f}, {14, 1.0f}, {6, 800.0f}});
        TimeInfo time{};
        time.tempo = 120.0;
        time.beats_per_bar = 4.0;
        time.position_beats = position_beats;
        time.playing = 1;
        Stereo out{std::vector<float>(4800), std::vector<float>(4800)};
        engine.process(4800, {note_on(48, 0.8f)}, out.left.data(), out.right.data(), &time);
        return out.left;
    };
    const std::vector<float> reference = render_at(0.25);
    EXPECT_EQ(render_at(1.25), reference);
    EXPECT_NE(render_at(0.75), reference);
}

TEST(ReferenceEngineRendering, AnAllNotesOffControllerEndsEveryNote) {
    EngineInstance engine;
    engine.render(4800, {note_on(60, 0.8f), note_on(64, 0.8f), midi(0xB0, 64, 127)});
    engine.render(480, {note_off(60)}); // held by the pedal
    EXPECT_FALSE(engine.decaysToSilence(0.5));
    engine.render(480, {midi(0xB0, 123, 0)});
    EXPECT_TRUE(engine.decaysToSilence(2.0));
}

} // namespace
