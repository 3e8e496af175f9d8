// The engine's note addressing, notifications, state and LFO as a host meets them: the real
// plug-in over the signed reference engine, driven through the plug-in's C tables.

#include "reference_engine/hosted_plugin.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace {

constexpr clap_id kOsc1Wave = 2;
constexpr clap_id kOscMix = 5;
constexpr clap_id kCutoff = 6;
constexpr clap_id kResonance = 7;
constexpr clap_id kAttack = 8;
constexpr clap_id kSustain = 10;
constexpr clap_id kRelease = 11;
constexpr clap_id kLfoSync = 12;
constexpr clap_id kLfoDivision = 13;
constexpr clap_id kLfoToCutoff = 14;

class ReferenceEngineHosted : public HostedPlugin {
protected:
    // Oscillator 1 alone as a sine through the open filter at full sustain, with a release short
    // enough that an ended note is silent within a few milliseconds.
    void pure_sine() {
        set({{kOsc1Wave, 0.0},
             {kOscMix, 0.0},
             {kCutoff, 20000.0},
             {kResonance, 0.0},
             {kAttack, 0.001},
             {kSustain, 1.0},
             {kRelease, 0.001}});
    }
};

struct Note {
    std::int16_t key;
    std::int32_t note_id;
};

struct NoteOffCase {
    const char* what;
    std::vector<Note> started;
    Note ended;
    bool still_sounding;
};

TEST_F(ReferenceEngineHosted, ANoteOffEndsTheNotesItNames) {
    const NoteOffCase cases[] = {
        {"an id equal to the key ends only its own note", {{60, 0}, {60, 60}}, {60, 60}, true},
        {"an id ends only its own note", {{62, 3}, {62, 4}}, {62, 4}, true},
        {"no id ends the notes started with ids", {{64, 1}, {64, 2}}, {64, -1}, false},
        {"no id ends the notes started without", {{65, -1}, {65, -1}}, {65, -1}, false},
        {"an id ends a note started with it", {{67, 67}}, {67, 67}, false},
    };
    pure_sine();
    for (const NoteOffCase& c : cases) {
        SCOPED_TRACE(c.what);
        InputEvents on;
        for (const Note& note : c.started) {
            on.add(note_event(CLAP_EVENT_NOTE_ON, note.key, note.note_id));
        }
        ASSERT_GT(peak(render(0.05, on)), 0.01f);
        InputEvents off;
        off.add(note_event(CLAP_EVENT_NOTE_OFF, c.ended.key, c.ended.note_id, 0.0));
        const StereoBlock after = render(0.1, off);
        if (c.still_sounding) {
            EXPECT_GT(peak(after, after.left.size() / 2), 0.01f);
        } else {
            EXPECT_EQ(peak(after, after.left.size() / 2), 0.0f);
        }
        // All notes off before the next case.
        InputEvents all_off;
        all_off.add(midi_event(0xB0, 123, 0));
        EXPECT_EQ(peak(render(0.1, all_off), 2400), 0.0f);
    }
}

// A tuning expression of +12 semitones sent by key reaches the note whether or not the host
// gave it an id: A4 moves from 440 to 880 Hz.
TEST_F(ReferenceEngineHosted, AnExpressionByKeyReachesNotesWithAndWithoutId) {
    pure_sine();
    for (const std::int32_t note_id : {-1, 7}) {
        SCOPED_TRACE(note_id);
        InputEvents on;
        on.add(note_event(CLAP_EVENT_NOTE_ON, 69, note_id));
        EXPECT_NEAR(tone_frequency(render(0.25, on), kRate), 440.0, 1.0);
        InputEvents tune;
        tune.add(note_expression(CLAP_NOTE_EXPRESSION_TUNING, 69, -1, 12.0));
        EXPECT_NEAR(tone_frequency(render(0.25, tune), kRate), 880.0, 1.0);
        InputEvents off;
        off.add(note_event(CLAP_EVENT_NOTE_OFF, 69, note_id, 0.0));
        EXPECT_EQ(peak(render(0.1, off), 2400), 0.0f);
    }
}

// Volume modulation of -1 addressed to a note that has ended must not silence the instrument;
// addressed to the held note, it silences that note.
TEST_F(ReferenceEngineHosted, ModulationForANoteWithoutVoiceIsDropped) {
    pure_sine();
    InputEvents notes;
    notes.add(note_event(CLAP_EVENT_NOTE_ON, 60, 1));
    notes.add(note_event(CLAP_EVENT_NOTE_ON, 64, 2));
    notes.add(note_event(CLAP_EVENT_NOTE_OFF, 64, 2, 0.0, 2400));
    const StereoBlock before = render(0.2, notes);
    const float held = peak(before, before.left.size() / 2);
    ASSERT_GT(held, 0.01f);

    InputEvents ended;
    ended.add(param_mod(0, 2, -1.0));
    const StereoBlock after = render(0.2, ended);
    EXPECT_EQ(peak(after, after.left.size() / 2), held);

    InputEvents sounding;
    sounding.add(param_mod(0, 1, -1.0));
    const StereoBlock silenced = render(0.2, sounding);
    EXPECT_LT(peak(silenced, silenced.left.size() / 2), 1e-4f);
}

// 400 moves of controller 74 within 10 ms: the host ends up holding the last value, with every
// gesture it was told of begun and ended.
TEST_F(ReferenceEngineHosted, ABurstOfControllerMovesLeavesTheHostWithTheLastValue) {
    InputEvents burst;
    std::uint8_t last = 0;
    for (std::uint32_t i = 0; i < 400; ++i) {
        last = static_cast<std::uint8_t>((i * 37 + 11) % 128);
        burst.add(midi_event(0xB0, 74, last, i * 480 / 400));
    }
    process(480, burst);
    const double expected = value(kCutoff);
    EXPECT_FLOAT_EQ(static_cast<float>(expected),
                    20.0f * std::pow(1000.0f, static_cast<float>(last) / 127.0f));

    // The engine notifies from its own thread; the host takes the events with its blocks.
    double host_value = -1.0;
    int open = 0;
    int gestures = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!(host_value == expected && open == 0) && std::chrono::steady_clock::now() < deadline) {
        out.clear();
        process(kBlockFrames, InputEvents());
        for (std::size_t i = 0; i < out.size(); ++i) {
            const clap_event_header_t& header = out.header(i);
            if (header.type == CLAP_EVENT_PARAM_GESTURE_BEGIN) {
                EXPECT_EQ(out.at<clap_event_param_gesture_t>(i).param_id, kCutoff);
                EXPECT_EQ(open++, 0) << "a gesture begun inside another";
                ++gestures;
            } else if (header.type == CLAP_EVENT_PARAM_GESTURE_END) {
                EXPECT_EQ(open--, 1) << "a gesture ended that was not begun";
            } else if (header.type == CLAP_EVENT_PARAM_VALUE) {
                const auto event = out.at<clap_event_param_value_t>(i);
                EXPECT_EQ(event.param_id, kCutoff);
                EXPECT_EQ(open, 1) << "a value outside a gesture";
                host_value = event.value;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(host_value, expected);
    EXPECT_EQ(open, 0);
    EXPECT_GE(gestures, 1);
    EXPECT_LE(gestures, 400);
}

// A song saved by the first engine: version 1, one entry per slot of the first parameter set.
// Every value differs from its default.
const std::uint8_t kVersion1Block[] = {
    0x51, 0x52, 0x56, 0x53, 0x01, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
    0xCD, 0xCC, 0x0C, 0x3F, 0x01, 0x00, 0x00, 0x00, 0x9A, 0x99, 0x99, 0x3E, 0x02, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x40, 0x03, 0x00, 0x00, 0x00, 0x66, 0x66, 0x66, 0x3F, 0x04, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x48, 0xC1, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x3E, 0x06, 0x00, 0x00, 0x00,
    0x00, 0x50, 0x9A, 0x44, 0x07, 0x00, 0x00, 0x00, 0x9A, 0x99, 0x19, 0x3F, 0x08, 0x00, 0x00, 0x00,
    0x0A, 0xD7, 0xA3, 0x3C, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00, 0x40, 0x3F, 0x0A, 0x00, 0x00, 0x00,
    0xCD, 0xCC, 0xCC, 0x3E, 0x0B, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x3F, 0x0C, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x00, 0x0D, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 0x0E, 0x00, 0x00, 0x00,
    0x33, 0x33, 0xB3, 0x3E, 0x0F, 0x00, 0x00, 0x00, 0x00, 0x00, 0xC0, 0x40, 0x10, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x40, 0x41, 0x11, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x12, 0x00, 0x00, 0x00,
    0x00, 0x00, 0x00, 0x3E, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x20, 0x3F, 0xDF, 0xC5, 0xAB, 0xD5,
};

TEST_F(ReferenceEngineHosted, AVersion1SongLoads) {
    struct Expected {
        clap_id id;
        float value;
    };
    const Expected expected[] = {{0, 0.55f}, {1, 0.3f},    {2, 2.0f},  {3, 0.9f},   {4, -12.5f},
                                 {5, 0.25f}, {6, 1234.5f}, {7, 0.6f},  {8, 0.02f},  {9, 0.75f},
                                 {10, 0.4f}, {11, 1.5f},   {12, 0.0f}, {13, 8.0f},  {14, 0.35f},
                                 {15, 6.0f}, {16, 12.0f},  {17, 0.0f}, {18, 0.125f}};
    std::size_t offset = 0;
    const clap_istream_t stream{
        &offset, [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
            auto& at = *static_cast<std::size_t*>(s->ctx);
            const std::size_t count = std::min<std::size_t>(size, sizeof kVersion1Block - at);
            std::memcpy(buffer, kVersion1Block + at, count);
            at += count;
            return static_cast<std::int64_t>(count);
        }};
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    ASSERT_TRUE(state->load(plugin, &stream));
    for (const Expected& e : expected) {
        EXPECT_EQ(value(e.id), static_cast<double>(e.value)) << "parameter " << e.id;
    }
}

// The peak of a high sine under a low cutoff follows how far the LFO opens the filter: at 16 Hz
// it must open as far as at 1 Hz.
TEST_F(ReferenceEngineHosted, TheLfoReachesItsFullDepthAtAnyRate) {
    pure_sine();
    set({{kCutoff, 500.0}, {kLfoSync, 0.0}, {kLfoToCutoff, 1.0}});
    float peaks[2] = {};
    const double rates[2] = {1.0, 16.0};
    for (int i = 0; i < 2; ++i) {
        set({{kLfoDivision, rates[i]}});
        InputEvents on;
        on.add(note_event(CLAP_EVENT_NOTE_ON, 107, 1)); // about 3.95 kHz
        const StereoBlock sound = render(1.25, on);
        peaks[i] = peak(sound, 4800);
        InputEvents off;
        off.add(note_event(CLAP_EVENT_NOTE_OFF, 107, 1, 0.0));
        render(0.1, off);
    }
    ASSERT_GT(peaks[0], 0.0f);
    EXPECT_GT(peaks[1] / peaks[0], 0.9f) << peaks[1] << " at 16 Hz, " << peaks[0] << " at 1 Hz";
}

} // namespace
