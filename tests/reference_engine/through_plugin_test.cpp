// The engine's note addressing, notifications, state and LFO as a host meets them: the real
// plug-in over the signed reference engine, driven through the plug-in's C tables.

#include "reference_engine/hosted_plugin.h"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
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

// The host's view of the voices: every note the host started ends for it once, whatever
// silenced it, and each event reaches exactly the voices it addresses.
class VoiceEnds : public ReferenceEngineHosted {
protected:
    // The note ends pushed since the last call: (note id, key, sample offset).
    std::vector<std::array<std::int32_t, 3>> take_ends() {
        std::vector<std::array<std::int32_t, 3>> ends;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out.header(i).type == CLAP_EVENT_NOTE_END) {
                const auto end = out.at<clap_event_note_t>(i);
                ends.push_back({end.note_id, end.key, static_cast<std::int32_t>(end.header.time)});
            }
        }
        out.clear();
        return ends;
    }
    using Ends = std::vector<std::array<std::int32_t, 3>>;

    // A choke of every note, on every port and channel: what is left to end ends.
    Ends choke_all() {
        take_ends();
        InputEvents in;
        clap_event_note_t choke = note_event(CLAP_EVENT_NOTE_CHOKE, -1, -1);
        choke.channel = -1;
        choke.port_index = -1;
        in.add(choke);
        render(0.01, in);
        return take_ends();
    }
};

clap_event_midi2_t midi2_controller(std::uint8_t channel, std::uint8_t controller,
                                    std::uint32_t time) {
    clap_event_midi2_t event{};
    event.header = {sizeof event, time, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI2, 0};
    event.data[0] = 0x40B00000u | std::uint32_t{channel} << 16 | std::uint32_t{controller} << 8;
    return event;
}

// An All Notes Off or All Sound Off, as MIDI 1 or MIDI 2 and on any channel, ends every note for
// the host at its own offset, and the instrument falls silent once the release is over.
TEST_F(VoiceEnds, AllNotesOffEndsEveryNoteAtItsOffset) {
    struct Case {
        const char* what;
        std::function<void(InputEvents&)> add;
    };
    const Case cases[] = {
        {"MIDI 1 All Notes Off", [](InputEvents& in) { in.add(midi_event(0xB0, 123, 0, 40)); }},
        {"MIDI 1 All Sound Off on channel 9",
         [](InputEvents& in) { in.add(midi_event(0xB9, 120, 0, 40)); }},
        {"MIDI 2 All Notes Off", [](InputEvents& in) { in.add(midi2_controller(0, 123, 40)); }},
        {"MIDI 2 All Sound Off", [](InputEvents& in) { in.add(midi2_controller(3, 120, 40)); }},
    };
    pure_sine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputEvents on;
        on.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7));
        on.add(note_event(CLAP_EVENT_NOTE_ON, 64, -1));
        on.add(midi_event(0x92, 67, 100));
        ASSERT_GT(peak(render(0.05, on)), 0.01f);
        take_ends();
        InputEvents off;
        c.add(off);
        const StereoBlock after = render(0.1, off);
        EXPECT_EQ(take_ends(), (Ends{{7, 60, 40}, {-1, 64, 40}, {-1, 67, 40}}));
        EXPECT_EQ(peak(after, 2400), 0.0f);
        // Nothing is left to end.
        EXPECT_TRUE(choke_all().empty());
    }
}

// Calls outside a block that leave the engine without voices: the notes end for the host at the
// start of the next block, and once only.
TEST_F(VoiceEnds, ResetStopAndReactivationEndTheNotesAtTheNextBlock) {
    struct Case {
        const char* what;
        std::function<void(const clap_plugin_t*)> silence;
    };
    const Case cases[] = {
        {"reset", [](const clap_plugin_t* p) { p->reset(p); }},
        {"stop and start",
         [](const clap_plugin_t* p) {
             p->stop_processing(p);
             p->start_processing(p);
         }},
        {"stop, deactivate, activate and start",
         [](const clap_plugin_t* p) {
             p->stop_processing(p);
             p->deactivate(p);
             ASSERT_TRUE(p->activate(p, kRate, 1, 4096));
             p->start_processing(p);
         }},
        {"deactivate and activate without stopping",
         [](const clap_plugin_t* p) {
             p->deactivate(p);
             ASSERT_TRUE(p->activate(p, kRate, 1, 4096));
             p->start_processing(p);
         }},
    };
    pure_sine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputEvents on;
        on.add(note_event(CLAP_EVENT_NOTE_ON, 60, -1));
        on.add(note_event(CLAP_EVENT_NOTE_ON, 62, 7));
        ASSERT_GT(peak(render(0.05, on)), 0.01f);
        take_ends();
        c.silence(plugin);
        EXPECT_TRUE(take_ends().empty());
        // A new note on the same key, begun and ended in the first block after.
        InputEvents again;
        again.add(note_event(CLAP_EVENT_NOTE_ON, 60, -1, 1.0, 10));
        again.add(note_event(CLAP_EVENT_NOTE_OFF, 60, -1, 0.0, 20));
        render(0.01, again);
        EXPECT_EQ(take_ends(), (Ends{{-1, 60, 0}, {7, 62, 0}, {-1, 60, 20}}));
        EXPECT_TRUE(choke_all().empty());
    }
}

// A note-off for a note sounding on another channel than it names still ends the note it ends
// for the host; one that ends no note (an id equal to a key of a note without id) ends nothing.
TEST_F(VoiceEnds, TheEngineEndsExactlyWhatTheHostEnded) {
    pure_sine();
    for (const std::int16_t off_key : {60, -1}) {
        SCOPED_TRACE(off_key);
        InputEvents on;
        clap_event_note_t note = note_event(CLAP_EVENT_NOTE_ON, 60, 5);
        note.channel = 3;
        on.add(note);
        ASSERT_GT(peak(render(0.05, on)), 0.01f);
        InputEvents off;
        note = note_event(CLAP_EVENT_NOTE_OFF, off_key, 5, 0.0);
        note.channel = 0;
        off.add(note);
        const StereoBlock after = render(0.1, off);
        EXPECT_EQ(take_ends(), (Ends{{5, 60, 0}}));
        EXPECT_EQ(peak(after, 2400), 0.0f);
    }

    InputEvents on;
    on.add(note_event(CLAP_EVENT_NOTE_ON, 60, -1));
    const float held = peak(render(0.05, on));
    ASSERT_GT(held, 0.01f);
    InputEvents stray;
    stray.add(note_event(CLAP_EVENT_NOTE_OFF, 60, 60, 0.0));
    stray.add(note_event(CLAP_EVENT_NOTE_OFF, -1, 60, 0.0));
    const StereoBlock after = render(0.1, stray);
    EXPECT_TRUE(take_ends().empty());
    EXPECT_NEAR(peak(after, 2400), held, held * 0.05f);
}

// Two notes without id on one key, on channels 1 and 2: an expression or per-note modulation for
// channel 1's note silences that note only.
TEST_F(VoiceEnds, PerNoteEventsReachOnlyTheirChannel) {
    struct Case {
        const char* what;
        std::function<void(InputEvents&)> add;
    };
    const Case cases[] = {
        {"volume expression 0",
         [](InputEvents& in) {
             clap_event_note_expression_t expression =
                 note_expression(CLAP_NOTE_EXPRESSION_VOLUME, 60, -1, 0.0);
             expression.channel = 1;
             in.add(expression);
         }},
        {"volume modulation -1",
         [](InputEvents& in) {
             clap_event_param_mod_t mod = param_mod(0, -1, -1.0);
             mod.key = 60;
             mod.channel = 1;
             in.add(mod);
         }},
    };
    pure_sine();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        InputEvents on;
        for (const std::int16_t channel : {1, 2}) {
            clap_event_note_t note = note_event(CLAP_EVENT_NOTE_ON, 60, -1);
            note.channel = channel;
            on.add(note);
        }
        const StereoBlock both = render(0.1, on);
        const float two = peak(both, 2400);
        ASSERT_GT(two, 0.01f);
        InputEvents one;
        c.add(one);
        const StereoBlock after = render(0.1, one);
        EXPECT_NEAR(peak(after, 2400), two / 2, two * 0.05f);
        InputEvents all_off;
        all_off.add(midi_event(0xB0, 120, 0));
        render(0.01, all_off);
        take_ends();
    }
}

// A state block of the current version holding only the given values.
std::vector<std::uint8_t> state_with(const std::vector<std::pair<std::uint32_t, float>>& values) {
    std::vector<std::uint8_t> block = {'Q', 'R', 'V', 'S'};
    const auto put = [&block](std::uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            block.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    };
    put(2);
    put(static_cast<std::uint32_t>(values.size()));
    for (const auto& [slot, value] : values) {
        put(slot);
        std::uint32_t bits = 0;
        std::memcpy(&bits, &value, sizeof bits);
        put(bits);
    }
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : block) {
        hash = (hash ^ byte) * 16777619u;
    }
    put(hash);
    return block;
}

// Values flushed while the instance is inactive: the last one for a parameter wins, however many
// there are; get_value answers it at once and the engine has it after the next block; a state
// load that follows wins over them, also for a parameter the state leaves at its default.
TEST_F(VoiceEnds, FlushedValuesLoseNothingAndLoseToALaterLoad) {
    constexpr clap_id kVolume = 0;
    const auto flush = [this](clap_id id, double value) {
        InputEvents in;
        in.add(param_value_event(id, value));
        OutputEvents flushed;
        params->flush(plugin, &in.list, &flushed.list);
    };
    const auto load = [this](const std::vector<std::uint8_t>& block) {
        std::pair<const std::vector<std::uint8_t>*, std::size_t> source{&block, 0};
        const clap_istream_t stream{
            &source, [](const clap_istream_t* s, void* buffer, std::uint64_t size) -> std::int64_t {
                auto& [bytes, at] = *static_cast<decltype(source)*>(s->ctx);
                const std::size_t count = std::min<std::size_t>(size, bytes->size() - at);
                std::memcpy(buffer, bytes->data() + at, count);
                at += count;
                return static_cast<std::int64_t>(count);
            }};
        return state->load(plugin, &stream);
    };
    const auto restart = [this] {
        ASSERT_TRUE(plugin->activate(plugin, kRate, 1, 4096));
        ASSERT_TRUE(plugin->start_processing(plugin));
        render(0.01);
        plugin->stop_processing(plugin);
        plugin->deactivate(plugin);
    };
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);

    for (int i = 0; i < 3000; ++i) {
        flush(kVolume, i < 2048 ? 0.0 : 0.6);
    }
    EXPECT_FLOAT_EQ(value(kVolume), 0.6);
    restart();
    EXPECT_FLOAT_EQ(value(kVolume), 0.6);

    flush(kVolume, 0.0);
    flush(kCutoff, 500.0);
    EXPECT_FLOAT_EQ(value(kCutoff), 500.0);
    ASSERT_TRUE(load(state_with({{kVolume, 0.7f}})));
    EXPECT_FLOAT_EQ(value(kVolume), 0.7);
    EXPECT_FLOAT_EQ(value(kCutoff), 3000.0);
    restart();
    EXPECT_FLOAT_EQ(value(kVolume), 0.7);
    EXPECT_FLOAT_EQ(value(kCutoff), 3000.0);

    // A refused load leaves the flushed value waiting.
    flush(kVolume, 0.25);
    EXPECT_FALSE(load({'Q', 'R', 'V', 'S', 0}));
    restart();
    EXPECT_FLOAT_EQ(value(kVolume), 0.25);
    ASSERT_TRUE(plugin->activate(plugin, kRate, 1, 4096));
    ASSERT_TRUE(plugin->start_processing(plugin));
}
