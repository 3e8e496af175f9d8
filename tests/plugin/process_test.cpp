/*
 * Runs blocks through an instance whose engine calls are captured by a RecordingDispatch, then
 * inspects two sides: the engine events each ENGINE_PROCESS call carried and the note ends the
 * host received in out. Recorded call bytes are decoded as an 8-byte prefix followed by whole
 * EngineEvent entries. The cases cover how note-ons, offs, chokes, MIDI, modulation, expressions
 * and parameter values are translated and matched against the sounding notes in plug->notes. They
 * also cover how a crowded block is split, and how queued notifications and foreign event spaces
 * are handled.
 */
#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/event_lists.h"
#include "fixtures/lock_holder.h"
#include "fixtures/recording_dispatch.h"
#include "fixtures/stub_host.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <ostream>

namespace {

// Frames per block for run(); every event time used with run() lies below it.
constexpr std::uint32_t kFrames = 64;

// A note end as the host hears it.
struct NoteEnd {
    std::int32_t note_id;
    std::int16_t port;
    std::int16_t channel;
    std::int16_t key;
    // Defaulted equality and the stream operator let EXPECT_EQ compare vectors of these records
    // and print readable failures.
    bool operator==(const NoteEnd&) const = default;
};
std::ostream& operator<<(std::ostream& stream, const NoteEnd& end) {
    return stream << "{id " << end.note_id << " port " << end.port << " channel " << end.channel
                  << " key " << end.key << "}";
}

// A note-off entry as the engine reads it.
struct EngineOff {
    std::int32_t key;
    // The note field the engine reads: the cases show it holds the note id, or the key for a note
    // started without id.
    std::int32_t field;
    std::uint16_t channel;
    std::uint16_t port;
    bool operator==(const EngineOff&) const = default;
};
std::ostream& operator<<(std::ostream& stream, const EngineOff& off) {
    return stream << "{key " << off.key << " field " << off.field << " channel " << off.channel
                  << " port " << off.port << "}";
}

// Builds on note_event and adds channel and port; the off and choke cases use -1 in either to
// address every channel or port.
clap_event_note_t note_at(std::uint16_t type, std::int16_t key, std::int32_t note_id,
                          std::int16_t channel = 0, std::int16_t port = 0) {
    clap_event_note_t note = note_event(type, key, note_id);
    note.channel = channel;
    note.port_index = port;
    return note;
}

class Process : public ::testing::Test {
protected:
    // The recorder is attached once the wrapper exists, so it captures every engine call of a
    // test. param_info is the record it hands back for parameter-info queries, later checked as
    // the cookie of a host value event.
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        plug->time_info = new TimeInfo(new_time_info());
        engine.attach(*plug->engine);
        engine.param_info = &param_info;
    }
    void TearDown() override { plugin->destroy(plugin); }

    // Runs one block with the given input events.
    void run(InputEvents& in) {
        // process_stereo_block gives the block a stereo output; a block without one does not reach
        // the engine at all, as a later test shows.
        EXPECT_EQ(process_stereo_block(plugin, kFrames, &in.list, &out.list),
                  CLAP_PROCESS_CONTINUE);
    }
    void run() {
        InputEvents none;
        run(none);
    }

    // The events the engine received with the last ENGINE_PROCESS call.
    std::vector<EngineEvent> sent() const {
        // Walks back from the newest call, so only the last ENGINE_PROCESS counts. The entry count
        // is (size - 8) / sizeof(EngineEvent), for example 8 + 3 entries decodes to 3.
        for (auto call = engine.calls.rbegin(); call != engine.calls.rend(); ++call) {
            if (call->opcode == ENGINE_PROCESS) {
                std::vector<EngineEvent> events((call->record.size() - 8) / sizeof(EngineEvent));
                // memcpy is skipped for an empty vector, whose data() may be null.
                if (!events.empty()) {
                    std::memcpy(events.data(), call->record.data() + 8,
                                events.size() * sizeof(EngineEvent));
                }
                return events;
            }
        }
        // A test that expects engine events but saw no ENGINE_PROCESS fails here rather than
        // comparing against an empty list unnoticed.
        ADD_FAILURE() << "no ENGINE_PROCESS call";
        return {};
    }

    // Note ends the host was told: (note id, key), each on port 0 and channel 0.
    std::vector<std::pair<std::int32_t, std::int16_t>> note_ends() const {
        std::vector<std::pair<std::int32_t, std::int16_t>> ends;
        for (const NoteEnd& end : full_note_ends()) {
            // This narrower view also demands port 0 and channel 0 for every end, reporting one
            // failure per mismatch.
            EXPECT_EQ(end.port, 0);
            EXPECT_EQ(end.channel, 0);
            ends.emplace_back(end.note_id, end.key);
        }
        return ends;
    }
    std::vector<NoteEnd> full_note_ends() const {
        std::vector<NoteEnd> ends;
        for (std::size_t i = 0; i < out.size(); ++i) {
            // Only note ends are collected, and each must be a full 40-byte note record with
            // velocity 0.
            if (out.header(i).type == CLAP_EVENT_NOTE_END) {
                const auto end = out.at<clap_event_note_t>(i);
                EXPECT_EQ(end.header.size, 40u);
                EXPECT_EQ(end.velocity, 0.0);
                ends.push_back({end.note_id, end.port_index, end.channel, end.key});
            }
        }
        return ends;
    }
    // Every ENGINE_PROCESS call: its frames and events.
    std::vector<std::pair<std::uint32_t, std::vector<EngineEvent>>> engine_blocks() const {
        std::vector<std::pair<std::uint32_t, std::vector<EngineEvent>>> blocks;
        // Same decoding as sent(), over every ENGINE_PROCESS call in order, paired with the frames
        // it covered. This is for blocks that reach the engine in several parts.
        for (const RecordedCall& call : engine.calls) {
            if (call.opcode == ENGINE_PROCESS) {
                std::vector<EngineEvent> events((call.record.size() - 8) / sizeof(EngineEvent));
                if (!events.empty()) {
                    std::memcpy(events.data(), call.record.data() + 8,
                                events.size() * sizeof(EngineEvent));
                }
                blocks.emplace_back(call.frames, std::move(events));
            }
        }
        return blocks;
    }

    StubHost host;
    RecordingDispatch engine;
    EngineParamInfo param_info{};
    OutputEvents out;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

EngineEvent expected_event(std::uint32_t kind, std::int32_t id, float value, std::int32_t note_id,
                           std::uint32_t time) {
    // Every field other than kind, id, value, note field and time is zero, which is what
    // same_bytes then demands of the real entry.
    EngineEvent event{};
    event.kind = kind;
    event.id = id;
    event.value = value;
    event.note_id = note_id;
    event.time = time;
    return event;
}

bool same_bytes(const EngineEvent& a, const EngineEvent& b) {
    // A byte comparison, so fields the test never names must match too.
    return std::memcmp(&a, &b, sizeof a) == 0;
}

} // namespace

TEST_F(Process, NoteOnWithoutIdCarriesItsKey) {
    InputEvents in;
    // A note-on without id (-1) at time 17 with velocity 0.8 reaches the engine carrying its key
    // 60 in the note field, while the table keeps the -1 id. The list's flags still read 1 after
    // the call.
    in.add(note_event(CLAP_EVENT_NOTE_ON, 60, -1, 0.8, 17));
    run(in);
    const std::vector<EngineEvent> events = sent();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_TRUE(same_bytes(events[0], expected_event(0x390, 60, 0.8f, 60, 17)));
    ASSERT_EQ(plug->notes.size(), 1u);
    EXPECT_EQ(plug->notes.oldest()->key, 60);
    EXPECT_EQ(plug->notes.oldest()->note_id, -1);
    // The list is emptied after the call.
    EXPECT_EQ(plug->engine_events.count, 0u);
    EXPECT_EQ(plug->engine_events.flags, 1u);
}

// The host's note-offs and chokes, each against the notes sounding: the notes that end, each
// reported once with its own address in the same block, and the note-offs the engine reads.
TEST_F(Process, NoteEventsEndExactlyTheNotesTheyAddress) {
    constexpr auto kOn = CLAP_EVENT_NOTE_ON;
    constexpr auto kOff = CLAP_EVENT_NOTE_OFF;
    constexpr auto kChoke = CLAP_EVENT_NOTE_CHOKE;
    // One block per case: its host events, the ends the host must hear in order, the note-offs the
    // engine must read in order, and how many notes stay in the table.
    struct Case {
        const char* what;
        std::vector<clap_event_note_t> notes;
        std::vector<NoteEnd> ends;
        std::vector<EngineOff> offs;
        std::size_t left_sounding;
    };
    // Worked case: ids 5, 5 + 2048 and 5 + 4096 share one index of the table. The off for 5 + 2048
    // ends only that note and the off by id 5 only the first, so one note is left. Likewise an off
    // with id 60 does not end a note without id whose note field is 60.
    const Case cases[] = {
        {"off by id",
         {note_at(kOn, 60, 7), note_at(kOff, 60, 7)},
         {{7, 0, 0, 60}},
         {{60, 7, 0, 0}},
         0},
        {"ids 1 and 2; off id 1; off by key",
         {note_at(kOn, 60, 1), note_at(kOn, 60, 2), note_at(kOff, 60, 1), note_at(kOff, 60, -1)},
         {{1, 0, 0, 60}, {2, 0, 0, 60}},
         {{60, 1, 0, 0}, {60, 2, 0, 0}},
         0},
        {"off by key ends a note with id and one without, one engine entry each",
         {note_at(kOn, 60, 5), note_at(kOn, 60, -1), note_at(kOff, 60, -1)},
         {{5, 0, 0, 60}, {-1, 0, 0, 60}},
         {{60, 5, 0, 0}, {60, 60, 0, 0}},
         0},
        {"off by key on any channel reaches the engine with the note's channel",
         {note_at(kOn, 60, -1, 4), note_at(kOff, 60, -1, -1)},
         {{-1, 0, 4, 60}},
         {{60, 60, 4, 0}},
         0},
        {"off by id with key -1 reaches the engine with the note's key",
         {note_at(kOn, 60, 7), note_at(kOff, -1, 7)},
         {{7, 0, 0, 60}},
         {{60, 7, 0, 0}},
         0},
        {"off by id on another channel reaches the engine with the note's channel",
         {note_at(kOn, 60, 5, 3), note_at(kOff, 60, 5, 0), note_at(kOn, 62, 6, 3),
          note_at(kOff, -1, 6, 0, 1)},
         {{5, 0, 3, 60}, {6, 0, 3, 62}},
         {{60, 5, 3, 0}, {62, 6, 3, 0}},
         0},
        {"off with every field -1 ends every note",
         {note_at(kOn, 60, 7), note_at(kOn, 64, -1, 3, 1), note_at(kOff, -1, -1, -1, -1)},
         {{7, 0, 0, 60}, {-1, 1, 3, 64}},
         {{60, 7, 0, 0}, {64, 64, 3, 1}},
         0},
        {"off on channel 1 leaves channel 0",
         {note_at(kOn, 60, -1, 0), note_at(kOn, 60, -1, 1), note_at(kOff, 60, -1, 1)},
         {{-1, 0, 1, 60}},
         {{60, 60, 1, 0}},
         1},
        {"off on port 2 leaves port 0",
         {note_at(kOn, 60, 4, 0, 0), note_at(kOn, 60, 5, 0, 2), note_at(kOff, 60, -1, -1, 2)},
         {{5, 2, 0, 60}},
         {{60, 5, 0, 2}},
         1},
        {"ids that share the table's index: each off ends its own note",
         {note_at(kOn, 60, 5), note_at(kOn, 62, 5 + 2048), note_at(kOn, 64, 5 + 4096),
          note_at(kOff, 62, 5 + 2048), note_at(kOff, -1, 5)},
         {{5 + 2048, 0, 0, 62}, {5, 0, 0, 60}},
         {{62, 5 + 2048, 0, 0}, {60, 5, 0, 0}},
         1},
        {"the largest id and an id sharing its bucket",
         {note_at(kOn, 60, INT32_MAX), note_at(kOn, 62, 2047), note_at(kOff, -1, INT32_MAX)},
         {{INT32_MAX, 0, 0, 60}},
         {{60, INT32_MAX, 0, 0}},
         1},
        {"two notes with one id: an off by the id ends both",
         {note_at(kOn, 62, 7), note_at(kOn, 60, 7), note_at(kOn, 64, 8), note_at(kOff, -1, 7)},
         {{7, 0, 0, 60}, {7, 0, 0, 62}},
         {{60, 7, 0, 0}, {62, 7, 0, 0}},
         1},
        {"off with an id no note has ends nothing and reaches no engine note",
         {note_at(kOn, 60, 1), note_at(kOn, 60, 2), note_at(kOff, 60, 5)},
         {},
         {},
         2},
        {"off by an id equal to a key without a note of that id reaches nothing",
         {note_at(kOn, 60, -1), note_at(kOff, 60, 60), note_at(kOff, -1, 60)},
         {},
         {},
         1},
        {"two notes without ids on one key each end",
         {note_at(kOn, 60, -1), note_at(kOn, 60, -1), note_at(kOff, 60, -1)},
         {{-1, 0, 0, 60}, {-1, 0, 0, 60}},
         {{60, 60, 0, 0}, {60, 60, 0, 0}},
         0},
        {"choke by id",
         {note_at(kOn, 60, 7), note_at(kOn, 62, 8), note_at(kChoke, -1, 7, -1, -1)},
         {{7, 0, 0, 60}},
         {{60, 7, 0, 0}},
         1},
        {"choke by key on a channel",
         {note_at(kOn, 60, 7, 2), note_at(kOn, 60, -1, 2), note_at(kOn, 60, 9, 3),
          note_at(kChoke, 60, -1, 2, -1)},
         {{7, 0, 2, 60}, {-1, 0, 2, 60}},
         {{60, 7, 2, 0}, {60, 60, 2, 0}},
         1},
        {"choke of nothing", {note_at(kOn, 60, 7), note_at(kChoke, 61, -1)}, {}, {}, 1},
    };
    // Each case starts with an empty table and output, so no note leaks from one case into the
    // next. Older recorded calls remain, but sent() reads only the newest block.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        plug->notes.clear();
        out.clear();
        InputEvents in;
        for (const clap_event_note_t& note : c.notes) {
            in.add(note);
        }
        run(in);
        EXPECT_EQ(full_note_ends(), c.ends);
        std::vector<EngineOff> offs;
        for (const EngineEvent& event : sent()) {
            // The note-off entries are those of kind 0x480; EngineOff takes the key from id and
            // the note field from note_id.
            if (event.kind == 0x480) {
                offs.push_back({event.id, event.note_id, event.channel, event.port_index});
            }
        }
        EXPECT_EQ(offs, c.offs);
        EXPECT_EQ(plug->notes.size(), c.left_sounding);
        // Nothing is reported again.
        out.clear();
        run();
        EXPECT_TRUE(full_note_ends().empty());
    }
}

// MIDI note messages start and end notes like notes without id; the engine gets the messages.
TEST_F(Process, MidiNotesEndAndAreReported) {
    InputEvents in;
    clap_event_midi_t midi{};
    midi.header = {sizeof midi, 0, 0, CLAP_EVENT_MIDI, 0};
    midi.port_index = 1;
    for (const auto& bytes : {std::array<std::uint8_t, 3>{0x92, 60, 100},
                              {0x93, 60, 100},
                              {0x92, 60, 0},
                              {0x83, 60, 0}}) {
        std::memcpy(midi.data, bytes.data(), 3);
        in.add(midi);
    }
    clap_event_midi2_t midi2{};
    midi2.header = {sizeof midi2, 0, 0, CLAP_EVENT_MIDI2, 0};
    midi2.data[0] = 0x40953E00; // note on, channel 5, key 62
    in.add(midi2);
    midi2.data[0] = 0x40853E00; // its note off
    in.add(midi2);
    run(in);
    // The ends take their channel from each message and their port from the event: port 1 with
    // channels 2 and 3 for the MIDI 1 notes, and port 0 with channel 5 for the MIDI 2 note. Each
    // of the six messages is one engine entry, and no note stays sounding.
    EXPECT_EQ(full_note_ends(),
              (std::vector<NoteEnd>{{-1, 1, 2, 60}, {-1, 1, 3, 60}, {-1, 0, 5, 62}}));
    EXPECT_EQ(sent().size(), 6u);
    EXPECT_TRUE(plug->notes.empty());
}

// A full table ends its oldest note to make room: the engine and the host hear of it. The
// oldest is the first to arrive of those still sounding, whatever its key.
TEST_F(Process, AFullNoteTableEndsItsOldestNote) {
    InputEvents in;
    const auto capacity = static_cast<std::int32_t>(NoteTable::kCapacity);
    const auto key_of = [](std::int32_t i) { return static_cast<std::int16_t>(127 - i % 128); };
    for (std::int32_t i = 0; i < capacity; ++i) {
        in.add(note_at(CLAP_EVENT_NOTE_ON, key_of(i), 100 + i));
    }
    in.add(note_at(CLAP_EVENT_NOTE_OFF, key_of(0), 100));
    // The table is full with ids 100 onward, the off frees the slot of id 100, and the first extra
    // note fits. The second extra note forces out the oldest still sounding, id 101 on key 126, so
    // the table ends at capacity.
    for (std::int32_t i = capacity; i <= capacity + 1; ++i) {
        in.add(note_at(CLAP_EVENT_NOTE_ON, key_of(i), 100 + i));
    }
    run(in);
    EXPECT_EQ(full_note_ends(), (std::vector<NoteEnd>{{100, 0, 0, 127}, {101, 0, 0, 126}}));
    EXPECT_EQ(plug->notes.size(), NoteTable::kCapacity);
    std::vector<std::int32_t> offs;
    for (const auto& [frames, events] : engine_blocks()) {
        for (const EngineEvent& event : events) {
            if (event.kind == 0x480) {
                offs.push_back(event.note_id);
            }
        }
    }
    // Both ends reach the engine as note-offs too: 100 from the host's off and 101 from the
    // eviction.
    EXPECT_EQ(offs, (std::vector<std::int32_t>{100, 101}));
}

// Per-note modulation reaches each note it addresses with that note's field; modulation for no
// sounding note is dropped; without id and key it is the whole instrument's.
TEST_F(Process, ModulationReachesTheNotesItAddresses) {
    InputEvents in;
    in.add(note_at(CLAP_EVENT_NOTE_ON, 60, -1));
    in.add(note_at(CLAP_EVENT_NOTE_ON, 60, 9));
    in.add(note_at(CLAP_EVENT_NOTE_ON, 61, 10));
    clap_event_param_mod_t mod{};
    mod.header = {sizeof mod, 0, 0, CLAP_EVENT_PARAM_MOD, 0};
    mod.param_id = 6;
    mod.amount = 0.5;
    mod.port_index = -1;
    mod.channel = -1;
    for (const auto& [note_id, key] :
         {std::pair{-1, 60}, std::pair{10, -1}, std::pair{11, -1}, std::pair{-1, -1}}) {
        mod.note_id = note_id;
        mod.key = static_cast<std::int16_t>(key);
        in.add(mod);
    }
    run(in);
    std::vector<std::int32_t> fields;
    for (const EngineEvent& event : sent()) {
        if (event.kind == 0x200) {
            fields.push_back(event.note_id);
        }
    }
    // Key 60 yields two entries, 60 for the note without id and 9 for the other note on that key.
    // Id 10 yields one entry and id 11 none, and the modulation addressing neither keeps -1.
    EXPECT_EQ(fields, (std::vector<std::int32_t>{60, 9, 10, -1}));
}

TEST_F(Process, NoteExpressions) {
    InputEvents in;
    in.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7));
    clap_event_note_expression_t expression{};
    expression.header = {sizeof expression, 3, 0, CLAP_EVENT_NOTE_EXPRESSION, 0};
    expression.expression_id = CLAP_NOTE_EXPRESSION_TUNING;
    expression.note_id = 7;
    expression.key = 60;
    expression.value = 0.5;
    in.add(expression);
    expression.expression_id = CLAP_NOTE_EXPRESSION_VOLUME;
    in.add(expression);
    // Without an id: one entry per note sounding on the key, none for a silent key.
    expression.note_id = -1;
    in.add(expression);
    expression.key = 61;
    in.add(expression);
    run(in);

    // Entry 0 is the note-on. A tuning of 0.5 reaches the engine as 50.0, while volume passes
    // unchanged. The by-key volume resolves to the only note on key 60, id 7, and key 61 adds
    // nothing.
    const std::vector<EngineEvent> events = sent();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_TRUE(same_bytes(events[1],
                           expected_event(0x500, CLAP_NOTE_EXPRESSION_TUNING, 50.0f, 7, 3)));
    EXPECT_TRUE(
        same_bytes(events[2], expected_event(0x500, CLAP_NOTE_EXPRESSION_VOLUME, 0.5f, 7, 3)));
    EXPECT_TRUE(
        same_bytes(events[3], expected_event(0x500, CLAP_NOTE_EXPRESSION_VOLUME, 0.5f, 7, 3)));
}

// The engine finds a note by what its note-on carried in the note field: for a note started
// without an id that is its key, so an expression sent by key must carry the key too.
TEST_F(Process, ExpressionByKeyCarriesWhatEachNoteOnCarried) {
    InputEvents in;
    in.add(note_event(CLAP_EVENT_NOTE_ON, 62, -1));
    in.add(note_event(CLAP_EVENT_NOTE_ON, 62, 9));
    clap_event_note_expression_t expression{};
    expression.header = {sizeof expression, 3, 0, CLAP_EVENT_NOTE_EXPRESSION, 0};
    expression.expression_id = CLAP_NOTE_EXPRESSION_VOLUME;
    expression.note_id = -1;
    expression.key = 62;
    expression.value = 0.5;
    in.add(expression);
    run(in);

    // Entries 0 and 1 are the note-ons. The by-key expression then gives one entry per note on key
    // 62, in start order: 62 for the note without id, then 9.
    const std::vector<EngineEvent> events = sent();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].note_id, 62);
    EXPECT_TRUE(
        same_bytes(events[2], expected_event(0x500, CLAP_NOTE_EXPRESSION_VOLUME, 0.5f, 62, 3)));
    EXPECT_TRUE(
        same_bytes(events[3], expected_event(0x500, CLAP_NOTE_EXPRESSION_VOLUME, 0.5f, 9, 3)));
}

TEST_F(Process, ParameterAndMidiEventsKeepTheirFields) {
    InputEvents in;
    clap_event_param_value_t value{};
    value.header = {sizeof value, 5, 0, CLAP_EVENT_PARAM_VALUE, 0};
    value.param_id = 12;
    value.note_id = -1;
    value.port_index = -1;
    value.channel = 3;
    value.value = 0.25;
    in.add(value);
    clap_event_param_mod_t mod{};
    mod.header = {sizeof mod, 6, 0, CLAP_EVENT_PARAM_MOD, 0};
    mod.param_id = 13;
    mod.note_id = -1;
    mod.key = -1;
    mod.amount = -0.5;
    in.add(mod);
    clap_event_midi_t midi{};
    midi.header = {sizeof midi, 7, 0, CLAP_EVENT_MIDI, 0};
    midi.port_index = 4;
    midi.data[0] = 0x90;
    midi.data[1] = 60;
    midi.data[2] = 100;
    in.add(midi);
    clap_event_midi2_t midi2{};
    midi2.header = {sizeof midi2, 8, 0, CLAP_EVENT_MIDI2, 0};
    midi2.port_index = 0x1234;
    midi2.data[0] = 0x40903C00;
    midi2.data[1] = 0x80000000;
    midi2.data[2] = 0x3F800000;
    midi2.data[3] = 0x01020304;
    in.add(midi2);
    run(in);

    const std::vector<EngineEvent> events = sent();
    ASSERT_EQ(events.size(), 4u);
    // The value's port -1 appears as 0xFFFF in the 16-bit port field, and channel 3 is kept.
    EngineEvent param = expected_event(0x100, 12, 0.25f, -1, 5);
    param.channel = 3;
    param.port_index = 0xFFFF;
    EXPECT_TRUE(same_bytes(events[0], param));
    // The modulation's port and channel were left at 0 by its initializer, matching
    // expected_event's zeros.
    EXPECT_TRUE(same_bytes(events[1], expected_event(0x200, 13, -0.5f, -1, 6)));

    // The MIDI entries are compared as raw 32-byte images, so their layout and every unused byte
    // count.
    const unsigned char midi_bytes[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x90, 0x3C, 0x64, 0x01,
                                          0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&events[2], midi_bytes, 32), 0);
    const unsigned char midi2_bytes[32] = {
        0x00, 0x3C, 0x90, 0x40, 0x00, 0x00, 0x00, 0x80, 0x00, 0x00, 0x80, 0x3F, 0x04, 0x03, 0x02, 0x01,
        0x34, 0x12, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0x7F, 8, 0, 0, 0};
    EXPECT_EQ(std::memcmp(&events[3], midi2_bytes, 32), 0);
}

// A block with more entries than the engine's list holds reaches the engine in consecutive
// parts: every event arrives, at its own sample offset counted from its part's start, and the
// parts cover the block's frames once, in order. The note-off at the block's end is not lost.
TEST_F(Process, TwentyThousandEventsReachTheEngineInParts) {
    constexpr std::uint32_t kBlock = 4096;
    constexpr int kEvents = 20000;
    InputEvents in;
    in.add(note_at(CLAP_EVENT_NOTE_ON, 62, 9));
    for (int i = 0; i < kEvents; ++i) {
        clap_event_param_value_t value{};
        // Event i sits at frame i * 4096 / 20000, computed in 64 bits; for example i = 19999 lands
        // at frame 4095, the frame the off also uses.
        const auto time =
            static_cast<std::uint32_t>(static_cast<std::uint64_t>(i) * kBlock / kEvents);
        value.header = {sizeof value, time, 0, CLAP_EVENT_PARAM_VALUE, 0};
        value.param_id = static_cast<clap_id>(i % 128);
        value.value = i;
        in.add(value);
    }
    clap_event_note_t off = note_at(CLAP_EVENT_NOTE_OFF, 62, 9);
    off.header.time = kBlock - 1;
    in.add(off);
    std::vector<float> left(kBlock), right(kBlock);
    float* channels[2] = {left.data(), right.data()};
    clap_audio_buffer_t output{};
    output.data32 = channels;
    output.channel_count = 2;
    clap_process_t process{};
    process.frames_count = kBlock;
    process.audio_outputs = &output;
    process.audio_outputs_count = 1;
    process.in_events = &in.list;
    process.out_events = &out.list;
    EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);

    std::uint32_t start = 0;
    int values = 0;
    int offs = 0;
    std::size_t call = 0;
    // Each part must start where the previous one ended in the output buffer and hold at most
    // ENGINE_EVENT_CAPACITY entries. Times count from the part's start, so an event at frame 1000
    // in a part starting at frame 960 has time 40.
    for (const RecordedCall& recorded : engine.calls) {
        if (recorded.opcode != ENGINE_PROCESS) {
            continue;
        }
        EXPECT_EQ(recorded.left, left.data() + start) << "part " << call;
        const std::vector<EngineEvent> events = engine_blocks()[call++].second;
        EXPECT_LE(events.size(), static_cast<std::size_t>(ENGINE_EVENT_CAPACITY));
        for (const EngineEvent& event : events) {
            if (event.kind == 0x100) {
                // Each value carried its index i, so the value doubles as an order and loss check.
                const auto i = static_cast<std::uint64_t>(event.value);
                EXPECT_EQ(i, static_cast<std::uint64_t>(values)) << "in order, none lost";
                EXPECT_EQ(start + event.time, i * kBlock / kEvents) << "at its own offset";
                EXPECT_LE(event.time, recorded.frames);
                ++values;
            } else if (event.kind == 0x480) {
                EXPECT_EQ(start + event.time, kBlock - 1);
                ++offs;
            }
        }
        start += recorded.frames;
    }
    EXPECT_GE(call, 10u);
    // The parts' frames add up to exactly 4096, so no frame is skipped or processed twice.
    EXPECT_EQ(start, kBlock);
    EXPECT_EQ(values, kEvents);
    EXPECT_EQ(offs, 1);
    EXPECT_EQ(note_ends(), (std::vector<std::pair<std::int32_t, std::int16_t>>{{9, 62}}));
}

// A host note end and a gesture begin are not passed on, and the header-only note-on is too short
// to be read. Only the first note-on reaches the engine and the table.
TEST_F(Process, EndsAndOtherEventsAreNotForTheEngine) {
    InputEvents in;
    in.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7));
    in.add(note_event(CLAP_EVENT_NOTE_END, 60, 7));
    clap_event_param_gesture_t gesture{};
    gesture.header = {sizeof gesture, 0, 0, CLAP_EVENT_PARAM_GESTURE_BEGIN, 0};
    in.add(gesture);
    // A record too small for its type is ignored rather than read past its end.
    clap_event_header_t truncated{sizeof truncated, 0, 0, CLAP_EVENT_NOTE_ON, 0};
    in.add(truncated);
    run(in);
    EXPECT_EQ(sent().size(), 1u);
    EXPECT_EQ(plug->notes.size(), 1u);
}

// Three queued entries become three host events. The gesture records are 20 bytes each. The
// 56-byte value record carries note id and key -1, and its cookie is the record returned by an
// ENGINE_GET_PARAM_INFO call for slot 12, the first engine call made. The queue is empty
// afterwards.
TEST_F(Process, QueuedParameterEventsReachTheHostWithTheEngineRecord) {
    plug->notify_queue = {{CLAP_EVENT_PARAM_GESTURE_BEGIN, 12, 0.0f},
                          {CLAP_EVENT_PARAM_VALUE, 12, 0.75f},
                          {CLAP_EVENT_PARAM_GESTURE_END, 12, 0.0f}};
    run();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.header(0).type, CLAP_EVENT_PARAM_GESTURE_BEGIN);
    EXPECT_EQ(out.header(0).size, 20u);
    EXPECT_EQ(out.at<clap_event_param_gesture_t>(0).param_id, 12u);
    const auto value = out.at<clap_event_param_value_t>(1);
    EXPECT_EQ(value.header.size, 56u);
    EXPECT_EQ(value.header.type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(value.param_id, 12u);
    EXPECT_EQ(value.cookie, &param_info);
    EXPECT_EQ(value.note_id, -1);
    EXPECT_EQ(value.key, -1);
    EXPECT_EQ(value.value, 0.75);
    EXPECT_EQ(out.header(2).type, CLAP_EVENT_PARAM_GESTURE_END);
    EXPECT_TRUE(plug->notify_queue.empty());
    EXPECT_EQ(engine.calls.front().opcode, ENGINE_GET_PARAM_INFO);
    EXPECT_EQ(engine.calls.front().index, 12);
}

// While the lock is held elsewhere the block does not wait: it emits nothing and leaves the entry
// queued. The next block, with the lock free, delivers it.
TEST_F(Process, BusyQueueWaitsForTheNextBlock) {
    plug->notify_queue = {{CLAP_EVENT_PARAM_VALUE, 12, 0.75f}};
    LockHolder holder(plug->lock);
    run();
    EXPECT_EQ(out.size(), 0u);
    EXPECT_EQ(plug->notify_queue.size(), 1u);
    holder.release();
    run();
    EXPECT_EQ(out.size(), 1u);
}

// A block with no events still makes exactly one engine call, ENGINE_PROCESS, with an empty list.
TEST_F(Process, EmptyBlocksStillReachTheEngine) {
    run();
    EXPECT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_PROCESS});
    EXPECT_TRUE(sent().empty());
}

// The block goes through plugin->process with no audio output, so the engine is not called. The
// note-on and off are kept and reach the engine ahead of the next block's note-on, and their end
// is not reported a second time.
TEST_F(Process, EventsOfABlockWithoutStereoOutputReachTheEngineWithTheNextBlock) {
    InputEvents first;
    first.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7));
    first.add(note_event(CLAP_EVENT_NOTE_OFF, 60, 7));
    OutputEvents ends;
    clap_process_t process{};
    process.frames_count = kFrames;
    process.in_events = &first.list;
    process.out_events = &ends.list;
    EXPECT_EQ(plugin->process(plugin, &process), CLAP_PROCESS_CONTINUE);
    EXPECT_TRUE(engine.calls.empty());
    // The host hears of the note's end at once, as in any block.
    ASSERT_EQ(ends.size(), 1u);
    EXPECT_EQ(ends.at<clap_event_note_t>(0).note_id, 7);

    InputEvents second;
    second.add(note_event(CLAP_EVENT_NOTE_ON, 62, 8));
    run(second);
    const std::vector<EngineEvent> events = sent();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].kind, 0x390u);
    EXPECT_EQ(events[1].kind, 0x480u);
    EXPECT_EQ(events[1].note_id, 7);
    EXPECT_EQ(events[2].note_id, 8);
    EXPECT_TRUE(note_ends().empty());
}

// Every event carries space id 0x4242 instead of the core space. Neither the parameter flush nor
// the block acts on any of them: there are no engine entries and no notes, the tempo stays at 120,
// and the following block reports no ends.
TEST_F(Process, EventsOfAnotherSpaceReachNothing) {
    constexpr std::uint16_t kOtherSpace = 0x4242;
    InputEvents in;
    clap_event_note_t note = note_event(CLAP_EVENT_NOTE_ON, 60, 7);
    note.header.space_id = kOtherSpace;
    in.add(note);
    note.header.type = CLAP_EVENT_NOTE_OFF;
    in.add(note);
    clap_event_note_expression_t expression{};
    expression.header = {sizeof expression, 0, kOtherSpace, CLAP_EVENT_NOTE_EXPRESSION, 0};
    expression.note_id = 7;
    in.add(expression);
    clap_event_param_value_t value{};
    value.header = {sizeof value, 0, kOtherSpace, CLAP_EVENT_PARAM_VALUE, 0};
    in.add(value);
    clap_event_param_mod_t mod{};
    mod.header = {sizeof mod, 0, kOtherSpace, CLAP_EVENT_PARAM_MOD, 0};
    in.add(mod);
    clap_event_transport_t transport{};
    transport.header = {sizeof transport, 0, kOtherSpace, CLAP_EVENT_TRANSPORT, 0};
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO;
    transport.tempo = 90.0;
    in.add(transport);
    clap_event_midi_t midi{};
    midi.header = {sizeof midi, 0, kOtherSpace, CLAP_EVENT_MIDI, 0};
    midi.data[0] = 0x90;
    in.add(midi);
    clap_event_midi2_t midi2{};
    midi2.header = {sizeof midi2, 0, kOtherSpace, CLAP_EVENT_MIDI2, 0};
    in.add(midi2);

    // Through the parameter flush, then through a block.
    const auto* params = static_cast<const clap_plugin_params_t*>(
        plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    params->flush(plugin, &in.list, &out.list);
    run(in);
    EXPECT_TRUE(sent().empty());
    EXPECT_TRUE(plug->notes.empty());
    EXPECT_EQ(plug->time_info->tempo, 120.0);
    run();
    EXPECT_TRUE(note_ends().empty());
}

// 2000 distinct ids spread over 128 keys, so keys repeat up to 16 times. The offs by id end each
// note once in arrival order, and a later empty block reports nothing more.
TEST_F(Process, TwoThousandHeldNotesEachEndOnce) {
    constexpr int kNotes = 2000;
    InputEvents on;
    InputEvents off;
    for (int i = 0; i < kNotes; ++i) {
        on.add(note_event(CLAP_EVENT_NOTE_ON, static_cast<std::int16_t>(i % 128), 1000 + i));
        off.add(note_event(CLAP_EVENT_NOTE_OFF, static_cast<std::int16_t>(i % 128), 1000 + i));
    }
    run(on);
    ASSERT_EQ(plug->notes.size(), static_cast<std::size_t>(kNotes));
    EXPECT_TRUE(note_ends().empty());
    run(off);
    EXPECT_TRUE(plug->notes.empty());
    std::vector<std::pair<std::int32_t, std::int16_t>> expected;
    for (int i = 0; i < kNotes; ++i) {
        expected.emplace_back(1000 + i, static_cast<std::int16_t>(i % 128));
    }
    EXPECT_EQ(note_ends(), expected);
    out.clear();
    run();
    EXPECT_TRUE(note_ends().empty());
}
