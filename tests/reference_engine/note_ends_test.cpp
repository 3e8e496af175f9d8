// Note streams as a host author would try them, through the real plug-in over the signed
// reference engine: every note that ends is reported once with its own address, and 1.5 s after
// the last note-off (release 0.4 s) the output is exactly silent, unless a note the stream left
// held still sounds. Then a random host plays fixed-seed streams and checks the same invariants.

#include "fixtures/random_host.h"
#include "reference_engine/hosted_plugin.h"

#include <gtest/gtest.h>

#include <tuple>

#if VELMORA_COUNTS_ALLOCATIONS
std::size_t allocations_on_this_thread();
#endif

namespace {

constexpr auto kOn = CLAP_EVENT_NOTE_ON;
constexpr auto kOff = CLAP_EVENT_NOTE_OFF;
constexpr auto kChoke = CLAP_EVENT_NOTE_CHOKE;

clap_event_note_t note(std::uint16_t type, std::int16_t key, std::int32_t note_id,
                       std::int16_t channel = 0, std::int16_t port = 0) {
    clap_event_note_t event = note_event(type, key, note_id, type == kOn ? 0.8 : 0.0);
    event.channel = channel;
    event.port_index = port;
    return event;
}

// (note id, port, channel, key)
using End = std::tuple<std::int32_t, std::int16_t, std::int16_t, std::int16_t>;

struct StreamCase {
    const char* what;
    std::vector<clap_event_note_t> notes;
    std::vector<End> ends;
    // The note the stream leaves held, which must still sound and is ended afterwards.
    bool leaves_one_held;
    // Parameter events that come before the stream's last event in the same block.
    int parameter_events_before_last;
};

class NoteEnds : public HostedPlugin {
protected:
    std::vector<End> ends() {
        std::vector<End> found;
        for (std::size_t i = 0; i < out.size(); ++i) {
            if (out.header(i).type == CLAP_EVENT_NOTE_END) {
                const auto end = out.at<clap_event_note_t>(i);
                found.emplace_back(end.note_id, end.port_index, end.channel, end.key);
            }
        }
        out.clear();
        return found;
    }
};

TEST_F(NoteEnds, EveryNoteOfTheStreamEndsAndIsReportedOnce) {
    const StreamCase cases[] = {
        {"ids 1 and 2; off id 1; off by key",
         {note(kOn, 60, 1), note(kOn, 60, 2), note(kOff, 60, 1), note(kOff, 60, -1)},
         {{1, 0, 0, 60}, {2, 0, 0, 60}},
         false,
         0},
        {"id 5 and a note without id; off by key",
         {note(kOn, 60, 5), note(kOn, 60, -1), note(kOff, 60, -1)},
         {{5, 0, 0, 60}, {-1, 0, 0, 60}},
         false,
         0},
        {"id 7; off by id with key -1",
         {note(kOn, 60, 7), note(kOff, -1, 7)},
         {{7, 0, 0, 60}},
         false,
         0},
        {"id 7; off with key -1 and id -1",
         {note(kOn, 60, 7), note(kOff, -1, -1, -1, -1)},
         {{7, 0, 0, 60}},
         false,
         0},
        {"notes without id on channels 0 and 1; off on channel 1",
         {note(kOn, 60, -1, 0), note(kOn, 60, -1, 1), note(kOff, 60, -1, 1)},
         {{-1, 0, 1, 60}},
         true,
         0},
        {"id 9 on key 62; its note-off after 2100 parameter events",
         {note(kOn, 62, 9), note(kOff, 62, 9)},
         {{9, 0, 0, 62}},
         false,
         2100},
        {"id 3 on channel 2 of port 1; off by key on any channel and port",
         {note(kOn, 64, 3, 2, 1), note(kOff, 64, -1, -1, -1)},
         {{3, 1, 2, 64}},
         false,
         0},
        {"id 7 choked", {note(kOn, 60, 7), note(kChoke, 60, 7)}, {{7, 0, 0, 60}}, false, 0},
        {"notes with ids on two keys; a choke of every note",
         {note(kOn, 60, 11), note(kOn, 67, 12), note(kChoke, -1, -1, -1, -1)},
         {{11, 0, 0, 60}, {12, 0, 0, 67}},
         false,
         0},
        {"id 60 on key 62 and a note without id on key 60; off id 60",
         {note(kOn, 62, 60), note(kOn, 60, -1), note(kOff, 62, 60)},
         {{60, 0, 0, 62}},
         true,
         0},
    };
    for (const StreamCase& c : cases) {
        SCOPED_TRACE(c.what);
        InputEvents in;
        for (std::size_t i = 0; i < c.notes.size(); ++i) {
            if (i + 1 == c.notes.size()) {
                for (int p = 0; p < c.parameter_events_before_last; ++p) {
                    in.add(param_mod(6, -1, 0.0));
                }
            }
            in.add(c.notes[i]);
        }
        StereoBlock sound = render(1.5, in);
        EXPECT_EQ(ends(), c.ends);
        const std::size_t last_tenth = sound.left.size() - static_cast<std::size_t>(kRate / 10);
        if (c.leaves_one_held) {
            EXPECT_GT(peak(sound, last_tenth), 0.001f);
            InputEvents rest;
            rest.add(note(kOff, -1, -1, -1, -1));
            sound = render(1.5, rest);
            EXPECT_EQ(ends().size(), 1u);
        }
        EXPECT_EQ(peak(sound, last_tenth), 0.0f);
    }
}

// Fixed seeds of the random host (the fuzz target runs the same host on the fuzzer's bytes).
TEST_F(NoteEnds, RandomStreamsEndEveryNote) {
    RandomHost host(plugin, kRate, 4096);
#if VELMORA_COUNTS_ALLOCATIONS
    host.allocations = allocations_on_this_thread;
#endif
    for (std::uint64_t seed = 1; seed <= 24; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        SeededSource source(seed);
        const std::vector<std::string> faults = host.play_stream(source);
        for (const std::string& fault : faults) {
            ADD_FAILURE() << fault;
        }
        if (!faults.empty()) {
            break;
        }
    }
    EXPECT_GT(host.notes_started, 100u);
}

} // namespace
