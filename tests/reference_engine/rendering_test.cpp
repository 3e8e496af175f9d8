#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <algorithm>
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

// Controllers 7, 10 and 11 shape the notes of their MIDI channel apart from the patch: the
// values hosts send at every transport change (and the reset, 121) leave the sound as it is, and
// neither the parameters nor the state move.
TEST(ReferenceEngineRendering, ChannelControllersShapeTheirChannelApartFromThePatch) {
    const auto render = [](std::vector<EngineEvent> events, std::uint16_t note_channel = 0) {
        EngineInstance engine;
        std::uint8_t* block = nullptr;
        std::int32_t size = 0;
        engine.call(ENGINE_GET_STATE, &block, &size);
        const std::vector<std::uint8_t> before(block, block + size);
        EngineEvent note = note_on(60, 0.8f);
        note.channel = note_channel;
        events.push_back(note);
        const Stereo out = engine.render(4800, events);
        engine.call(ENGINE_GET_STATE, &block, &size);
        EXPECT_EQ(std::vector<std::uint8_t>(block, block + size), before);
        EXPECT_EQ(engine.param(0), 0.7f); // Volume
        EXPECT_EQ(engine.param(1), 0.5f); // Pan
        return out;
    };
    const Stereo plain = render({});
    ASSERT_GT(plain.peak(), 0.01f);

    struct Same {
        const char* name;
        std::vector<EngineEvent> events;
    };
    const Same same[] = {
        {"what hosts chase",
         {midi(0xB0, 121, 0), midi(0xB0, 7, 127), midi(0xB0, 10, 64), midi(0xB0, 11, 127)}},
        {"reset after changes",
         {midi(0xB0, 7, 20), midi(0xB0, 10, 0), midi(0xB0, 11, 30), midi(0xB0, 121, 0)}},
        {"another channel's controllers", {midi(0xB1, 7, 0), midi(0xB1, 10, 127)}},
    };
    for (const Same& c : same) {
        SCOPED_TRACE(c.name);
        const Stereo out = render(c.events);
        EXPECT_EQ(out.left, plain.left);
        EXPECT_EQ(out.right, plain.right);
    }

    // Volume and expression are gains of (value / 127) squared.
    for (const std::uint8_t number : {std::uint8_t{7}, std::uint8_t{11}}) {
        SCOPED_TRACE(number);
        const float expected = (64.0f / 127.0f) * (64.0f / 127.0f);
        EXPECT_NEAR(render({midi(0xB0, number, 64)}).peak() / plain.peak(), expected, 0.01f);
    }
    // Pan 0 is hard left, 127 hard right.
    const auto zero = [](const std::vector<float>& samples) {
        return std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; });
    };
    const Stereo left = render({midi(0xB0, 10, 0)});
    EXPECT_TRUE(zero(left.right));
    EXPECT_GT(left.peak(), plain.peak());
    const Stereo right = render({midi(0xB0, 10, 127)});
    EXPECT_TRUE(zero(right.left));
    EXPECT_GT(right.peak(), plain.peak());
    // A note keeps the channel it started on.
    EXPECT_TRUE(render({midi(0xB1, 7, 0)}, 1).silent());
}

} // namespace
