#include "plugin/process.h"

#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/time_info.h"

#include <algorithm>
#include <cstring>
#include <mutex>

// The audio thread's path: queued parameter events out to the host, the block's events into
// the engine's fixed list, ENGINE_PROCESS calls that render straight into the host's output
// buffers. A block normally makes one call; a block whose events do not fit the list is handed
// over in consecutive parts, each with its own frames and its own events at their own sample
// offsets, so that no event is lost to the list's size. Nothing here waits for a lock or
// allocates: events travel in the fixed list and the note table lives inside the instance.

namespace {

constexpr std::uint32_t kNoteOn = 0x390;
constexpr std::uint32_t kNoteOff = 0x480;
constexpr std::uint32_t kNoteExpression = 0x500;
constexpr std::uint32_t kParamValue = 0x100;
constexpr std::uint32_t kParamMod = 0x200;
constexpr std::uint32_t kMidi2Marker = 0x7F800000; // a 32-bit float +infinity

bool engine_ready(const my_plug_t& plug) noexcept {
    // Without its time record (which a failed init never makes) nothing may reach the engine.
    return plug.engine_available() && plug.time_info != nullptr;
}

// The musical time of the part of a block that starts `offset` frames in and lasts `frames`.
TimeInfo time_for_part(const TimeInfo& block, std::uint32_t offset, std::uint32_t frames,
                       std::uint64_t rate) noexcept {
    TimeInfo part = block;
    if (part.playing == 1 && offset > 0 && rate > 0) {
        part.position_samples += offset;
        part.position_beats += part.tempo / 60.0 * offset / static_cast<double>(rate);
    }
    update_time_info(part, static_cast<std::int16_t>(frames & 0xFFFF), static_cast<double>(rate));
    return part;
}

// One ENGINE_PROCESS call with the list as it stands, which is then emptied. Entries from count
// on are zero already; only the used ones need clearing.
void call_engine(my_plug_t& plug, float* (&channels)[2], TimeInfo* time,
                 std::uint32_t frames) noexcept {
    EngineEventList& events = plug.engine_events;
    EngineProcessBlock block{};
    block.output_channels = 2;
    block.events = &events;
    block.outputs = channels;
    block.time_info = time;
    block.frames = frames;
    {
        const AudioThreadMark audio_thread(plug);
        plug.engine->process(&block);
    }
    std::memset(events.events, 0, events.count * sizeof(EngineEvent));
    events.count = 0;
}

// Hands the engine the frames of the block from feed.start up to `until`, with the events
// converted so far, their sample offsets counted from the part's start.
void render_part(my_plug_t& plug, std::uint32_t until) noexcept {
    BlockFeed& feed = plug.feed;
    const std::uint32_t start = feed.start;
    EngineEventList& events = plug.engine_events;
    if (start > 0) {
        for (std::uint32_t i = 0; i < events.count; ++i) {
            std::uint32_t& time = events.events[i].time;
            time = time >= start ? time - start : 0;
        }
    }
    float* channels[2] = {feed.outputs[0] + start, feed.outputs[1] + start};
    if (start == 0 && until == feed.frames) {
        call_engine(plug, channels, plug.time_info, until);
    } else {
        TimeInfo part = time_for_part(*plug.time_info, start, until - start, plug.sample_rate);
        call_engine(plug, channels, &part, until - start);
    }
    feed.start = until;
}

// The list is full: the engine takes what it holds now. In a block that renders, that is the
// part of the block up to the event being converted. Without audio to render into (a block
// without stereo output, or the parameters flush while processing) it is a block of no
// frames. Outside both (the flush of an instance that is not processing) the list stays full.
[[gnu::cold, gnu::noinline]] void hand_over_full_list(my_plug_t& plug) noexcept {
    BlockFeed& feed = plug.feed;
    if (feed.in_process && feed.renders) {
        render_part(plug, std::max(feed.start, feed.now));
        return;
    }
    if (engine_ready(plug) && (feed.in_process || plug.processing)) {
        static float scratch[2][1];
        float* channels[2] = {scratch[0], scratch[1]};
        call_engine(plug, channels, plug.time_info, 0);
    }
}

// The next entry of the list, counted as used. Entries from count on are zero, so the callers
// write only the fields their event sets, straight into the list. Null only when the list is
// full and cannot be handed over (see above); the event is then dropped.
EngineEvent* next_entry(my_plug_t& plug) noexcept {
    EngineEventList& list = plug.engine_events;
    if (list.count >= ENGINE_EVENT_CAPACITY) {
        hand_over_full_list(plug);
        if (list.count >= ENGINE_EVENT_CAPACITY) {
            return nullptr;
        }
    }
    return &list.events[list.count++];
}

// The event as its type's record, or null when the host's record is too small to be one.
template <typename Event> const Event* as(const clap_event_header_t& header) noexcept {
    return header.size >= sizeof(Event) ? reinterpret_cast<const Event*>(&header) : nullptr;
}

// Tells the host that a note ended, with the note's own id, port, channel and key.
void report_end(const my_plug_t& plug, const SoundingNote& note,
                const clap_output_events_t* out) noexcept {
    clap_event_note_t end{};
    end.header.size = sizeof end;
    // At the ending event's offset, inside the block.
    end.header.time = std::min(plug.feed.now, plug.feed.last);
    end.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
    end.header.type = CLAP_EVENT_NOTE_END;
    end.header.flags = 0;
    end.note_id = note.note_id;
    end.port_index = note.port;
    end.channel = note.channel;
    end.key = note.key;
    end.velocity = 0.0;
    out->try_push(out, &end.header);
}

// A note-off entry for one sounding note, carrying what its note-on carried.
void append_note_off(my_plug_t& plug, const SoundingNote& note, double velocity,
                     std::uint32_t time) noexcept {
    if (EngineEvent* event = next_entry(plug)) {
        event->kind = kNoteOff;
        event->id = note.key;
        event->value = static_cast<float>(velocity);
        event->channel = static_cast<std::uint16_t>(note.channel);
        event->port_index = static_cast<std::uint16_t>(note.port);
        event->note_id = note.field();
        event->time = time;
    }
}

// A full table ends its oldest note to make room: the engine and the host hear of it as of any
// other note that ends. Retired notes are older than any sounding one, and silent already: only
// the host hears of them, now instead of at the next block (a flush between a silence and the
// next block can fill the table).
void make_room(my_plug_t& plug, std::uint32_t time, const clap_output_events_t* out) noexcept {
    if (!plug.notes.full()) {
        return;
    }
    if (plug.notes.has_retired()) {
        plug.notes.release_retired(
            [&](const SoundingNote& ended) { report_end(plug, ended, out); });
        return;
    }
    const SoundingNote* found = plug.notes.oldest();
    const SoundingNote oldest = *found;
    plug.notes.remove(*found);
    append_note_off(plug, oldest, 0.0, time);
    report_end(plug, oldest, out);
}

void append_note(my_plug_t& plug, const clap_event_note_t& note, std::uint32_t kind) noexcept {
    const std::int32_t field = note.note_id == -1 ? note.key : note.note_id;
    if (EngineEvent* event = next_entry(plug)) {
        event->kind = kind;
        event->id = note.key;
        event->value = static_cast<float>(note.velocity);
        event->channel = static_cast<std::uint16_t>(note.channel);
        event->port_index = static_cast<std::uint16_t>(note.port_index);
        event->note_id = field;
        event->time = note.header.time;
    }
}

NoteAddress address_of(std::int32_t note_id, std::int16_t port, std::int16_t channel,
                       std::int16_t key) noexcept {
    return NoteAddress{note_id, port, channel, key};
}

void note_on(my_plug_t& plug, const clap_event_note_t& note,
             const clap_output_events_t* out) noexcept {
    make_room(plug, note.header.time, out);
    append_note(plug, note, kNoteOn);
    plug.notes.add(SoundingNote{note.note_id, note.port_index, note.channel, note.key});
}

// A note-off reaches the engine as one entry per note it ends, each with that note's own key,
// note field, channel and port, so that the engine ends exactly the notes whose end the host
// hears; one that ends no note does not reach it (its fields could name another note there).
void note_off(my_plug_t& plug, const clap_event_note_t& note,
              const clap_output_events_t* out) noexcept {
    plug.notes.remove_matches(address_of(note.note_id, note.port_index, note.channel, note.key),
                              [&](const SoundingNote& ended) {
                                  append_note_off(plug, ended, note.velocity, note.header.time);
                                  report_end(plug, ended, out);
                              });
}

// A choke ends its notes at once; the protocol's closest word for that is a note-off per note.
void note_choke(my_plug_t& plug, const clap_event_note_t& note,
                const clap_output_events_t* out) noexcept {
    plug.notes.remove_matches(address_of(note.note_id, note.port_index, note.channel, note.key),
                              [&](const SoundingNote& ended) {
                                  append_note_off(plug, ended, 0.0, note.header.time);
                                  report_end(plug, ended, out);
                              });
}

void append_expression(my_plug_t& plug, const clap_event_note_expression_t& expression,
                       const SoundingNote& note) noexcept {
    if (EngineEvent* event = next_entry(plug)) {
        event->kind = kNoteExpression;
        event->id = expression.expression_id;
        const double scale =
            expression.expression_id == CLAP_NOTE_EXPRESSION_TUNING ? 100.0 : 1.0;
        event->value = static_cast<float>(expression.value * scale);
        event->channel = static_cast<std::uint16_t>(note.channel);
        event->port_index = static_cast<std::uint16_t>(note.port);
        event->note_id = note.field();
        event->time = expression.header.time;
    }
}

// One entry per note the expression addresses, each carrying what that note's note-on carried:
// its note field (its id, or its key when the host started it without one), channel and port.
void note_expression(my_plug_t& plug, const clap_event_note_expression_t& expression) noexcept {
    plug.notes.for_each_match(
        address_of(expression.note_id, expression.port_index, expression.channel, expression.key),
        [&](const SoundingNote& note) { append_expression(plug, expression, note); });
}

// A parameter entry at `time` carrying `note_field`, `channel` and `port`.
void append_param(my_plug_t& plug, std::uint32_t kind, clap_id param_id, double value,
                  std::int32_t note_field, std::int16_t channel, std::int16_t port,
                  std::uint32_t time) noexcept {
    if (EngineEvent* event = next_entry(plug)) {
        event->kind = kind;
        event->id = static_cast<std::int32_t>(param_id);
        event->value = static_cast<float>(value);
        event->channel = static_cast<std::uint16_t>(channel);
        event->port_index = static_cast<std::uint16_t>(port);
        event->note_id = note_field;
        event->time = time;
    }
}

// Modulation without note id and key is the whole instrument's. Any other reaches each note it
// addresses, with that note's note field, channel and port; with no such note it is dropped.
void param_mod(my_plug_t& plug, const clap_event_param_mod_t& mod) noexcept {
    if (mod.note_id == -1 && mod.key == -1) {
        append_param(plug, kParamMod, mod.param_id, mod.amount, -1, mod.channel, mod.port_index,
                     mod.header.time);
        return;
    }
    plug.notes.for_each_match(address_of(mod.note_id, mod.port_index, mod.channel, mod.key),
                              [&](const SoundingNote& note) {
                                  append_param(plug, kParamMod, mod.param_id, mod.amount,
                                               note.field(), note.channel, note.port,
                                               mod.header.time);
                              });
}

// The engine keeps one value per parameter: a value is the whole instrument's. Outside a block
// (the flush) it waits in the instance's flushed values, the last one for a slot winning, and
// reaches the engine with the next block.
void param_value(my_plug_t& plug, const clap_event_param_value_t& param) noexcept {
    if (!plug.feed.in_process && plug.flushed_values.put(param.param_id, param.value)) {
        return;
    }
    append_param(plug, kParamValue, param.param_id, param.value, param.note_id, param.channel,
                 param.port_index, param.header.time);
}

// The controllers after which the engine sounds no voice, on any channel: All Sound Off (120)
// and All Notes Off (123).
constexpr bool silences_voices(std::uint32_t controller) noexcept {
    return controller == 120 || controller == 123;
}

// MIDI note messages start and end notes as CLAP notes without id do; the engine gets the
// message itself.
void midi_note(my_plug_t& plug, bool on, std::uint16_t port, std::uint8_t channel, std::uint8_t key,
               const clap_output_events_t* out) noexcept {
    const auto port_index = static_cast<std::int16_t>(port);
    if (on) {
        plug.notes.add(SoundingNote{-1, port_index, channel, key});
        return;
    }
    plug.notes.remove_matches(address_of(-1, port_index, channel, key),
                              [&](const SoundingNote& ended) { report_end(plug, ended, out); });
}

void append_midi(my_plug_t& plug, const clap_event_midi_t& midi,
                 const clap_output_events_t* out) noexcept {
    const std::uint8_t status = midi.data[0] & 0xF0;
    const bool note_on = status == 0x90 && (midi.data[2] & 0x7F) != 0;
    const bool note_off = status == 0x80 || (status == 0x90 && !note_on);
    if (note_on) {
        make_room(plug, midi.header.time, out);
    }
    if (EngineEvent* event = next_entry(plug)) {
        std::memcpy(event->data, midi.data, sizeof midi.data);
        event->data[3] = 1;
        event->time = midi.header.time;
    }
    if (note_on || note_off) {
        midi_note(plug, note_on, midi.port_index, midi.data[0] & 0x0F, midi.data[1] & 0x7F, out);
    } else if (status == 0xB0 && silences_voices(midi.data[1] & 0x7F)) {
        engine_voices_silenced(plug, out);
    }
}

// The four MIDI 2 words in the first four fields, the port zero-extended over offsets 16 to 19.
void append_midi2(my_plug_t& plug, const clap_event_midi2_t& midi,
                  const clap_output_events_t* out) noexcept {
    const std::uint32_t word0 = midi.data[0];
    const std::uint32_t status = word0 >> 28 == 0x4 ? word0 >> 20 & 0xF : 0;
    if (status == 0x9) {
        make_room(plug, midi.header.time, out);
    }
    if (EngineEvent* event = next_entry(plug)) {
        event->kind = midi.data[0];
        event->id = static_cast<std::int32_t>(midi.data[1]);
        std::memcpy(&event->value, &midi.data[2], sizeof event->value);
        std::memcpy(event->data, &midi.data[3], sizeof event->data);
        event->channel = midi.port_index;
        event->port_index = 0;
        event->marker = kMidi2Marker;
        event->time = midi.header.time;
    }
    if (status == 0x9 || status == 0x8) {
        midi_note(plug, status == 0x9, midi.port_index, word0 >> 16 & 0xF, word0 >> 8 & 0x7F, out);
    } else if (status == 0xB && silences_voices(word0 >> 8 & 0x7F)) {
        engine_voices_silenced(plug, out);
    }
}

// The host's first output port as the engine's two channel pointers; false when the block
// lacks the stereo output the instrument declares.
bool stereo_output(const clap_process_t& process, float* (&channels)[2]) noexcept {
    if (process.audio_outputs_count < 1 || process.audio_outputs == nullptr) {
        return false;
    }
    const clap_audio_buffer_t& port = process.audio_outputs[0];
    if (port.channel_count < 2 || port.data32 == nullptr || port.data32[0] == nullptr ||
        port.data32[1] == nullptr) {
        return false;
    }
    channels[0] = port.data32[0];
    channels[1] = port.data32[1];
    return true;
}

// One queued parameter event as the host's event, with the engine's record as its cookie;
// entries for slots the engine does not describe are dropped.
void push_queued_event(const my_plug_t& plug, const NotifyEntry& entry,
                       const clap_output_events_t& out) noexcept {
    EngineParamInfo* info = plug.engine_param_info(static_cast<std::uint16_t>(entry.slot));
    if (info == nullptr) {
        return;
    }
    if (entry.kind == CLAP_EVENT_PARAM_VALUE) {
        clap_event_param_value_t value{};
        value.header = {sizeof value, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
        value.param_id = entry.slot;
        value.cookie = info;
        value.note_id = -1;
        value.port_index = -1;
        value.channel = -1;
        value.key = -1;
        value.value = entry.value;
        out.try_push(&out, &value.header);
    } else if (entry.kind == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
               entry.kind == CLAP_EVENT_PARAM_GESTURE_END) {
        clap_event_param_gesture_t gesture{};
        gesture.header = {sizeof gesture, 0, CLAP_CORE_EVENT_SPACE_ID,
                          static_cast<std::uint16_t>(entry.kind), 0};
        gesture.param_id = entry.slot;
        out.try_push(&out, &gesture.header);
    }
}

bool CLAP_ABI refuse_event(const clap_output_events_t*, const clap_event_header_t*) {
    return false;
}

// What waits for the block from outside it: the ends of the notes the engine silenced since the
// last block, at its start, and the flushed parameter values, ahead of its own events.
void feed_waiting(my_plug_t& plug, const clap_output_events_t* out) noexcept {
    if (plug.notes.has_retired()) {
        plug.notes.release_retired(
            [&](const SoundingNote& ended) { report_end(plug, ended, out); });
    }
    plug.flushed_values.take_all([&](clap_id slot, float value) {
        append_param(plug, kParamValue, slot, value, -1, -1, -1, 0);
    });
}

} // namespace

void engine_voices_silenced(my_plug_t& plug, const clap_output_events_t* out) noexcept {
    if (plug.feed.in_process) {
        plug.notes.remove_matches(NoteAddress{},
                                  [&](const SoundingNote& ended) { report_end(plug, ended, out); });
    } else {
        plug.notes.retire_all();
    }
}

void convert_input_event(my_plug_t& plug, const clap_event_header_t& header, std::uint32_t frames,
                         const clap_output_events_t* out) noexcept {
    // In another event space the same type numbers mean other events.
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID) {
        return;
    }
    switch (header.type) {
    case CLAP_EVENT_NOTE_ON:
        if (const auto* note = as<clap_event_note_t>(header)) {
            note_on(plug, *note, out);
        }
        break;
    case CLAP_EVENT_NOTE_OFF:
        if (const auto* note = as<clap_event_note_t>(header)) {
            note_off(plug, *note, out);
        }
        break;
    case CLAP_EVENT_NOTE_CHOKE:
        if (const auto* note = as<clap_event_note_t>(header)) {
            note_choke(plug, *note, out);
        }
        break;
    case CLAP_EVENT_NOTE_EXPRESSION:
        if (const auto* expression = as<clap_event_note_expression_t>(header)) {
            note_expression(plug, *expression);
        }
        break;
    case CLAP_EVENT_PARAM_VALUE:
        if (const auto* param = as<clap_event_param_value_t>(header)) {
            param_value(plug, *param);
        }
        break;
    case CLAP_EVENT_PARAM_MOD:
        if (const auto* param = as<clap_event_param_mod_t>(header)) {
            param_mod(plug, *param);
        }
        break;
    case CLAP_EVENT_TRANSPORT:
        if (const auto* transport = as<clap_event_transport_t>(header);
            transport != nullptr && plug.time_info != nullptr) {
            apply_transport(*plug.time_info, *transport, frames, plug.sample_rate);
        }
        break;
    case CLAP_EVENT_MIDI:
        if (const auto* midi = as<clap_event_midi_t>(header)) {
            append_midi(plug, *midi, out);
        }
        break;
    case CLAP_EVENT_MIDI2:
        if (const auto* midi = as<clap_event_midi2_t>(header)) {
            append_midi2(plug, *midi, out);
        }
        break;
    default:
        // Note ends, gestures, SysEx and unknown types are not for the engine.
        break;
    }
}

const clap_output_events_t* usable_output(const clap_output_events_t* out) noexcept {
    static const clap_output_events_t refuses_all{nullptr, refuse_event};
    return out != nullptr && out->try_push != nullptr ? out : &refuses_all;
}

void drain_notify_queue(my_plug_t& plug, const clap_output_events_t* out) noexcept {
    // Only the entries queued so far. Asking the engine for a slot's record may make it notify
    // on this thread (the lock is re-entrant), which appends to the queue and may move it: each
    // entry is copied before that, and what the engine adds meanwhile waits for the next drain.
    const std::size_t count = plug.notify_queue.size();
    // A host without output events loses the entries, like a host that refuses a push.
    for (std::size_t i = 0; i < count; ++i) {
        const NotifyEntry entry = plug.notify_queue[i];
        push_queued_event(plug, entry, *out);
    }
    // The storage stays for the next entries.
    plug.notify_queue.erase(plug.notify_queue.begin(),
                            plug.notify_queue.begin() + static_cast<std::ptrdiff_t>(count));
}

clap_process_status CLAP_ABI plugin_process(const clap_plugin_t* plugin,
                                            const clap_process_t* process) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || process == nullptr) {
        return CLAP_PROCESS_CONTINUE;
    }
    const AudioThreadMark audio_thread(*plug);
    const clap_output_events_t* out = usable_output(process->out_events);
    {
        // Never wait for an engine thread: a busy queue waits for the next block.
        std::unique_lock<velmora::Mutex> hold(plug->lock, std::try_to_lock);
        if (hold.owns_lock()) {
            drain_notify_queue(*plug, out);
        }
    }

    const bool ready = engine_ready(*plug);
    float* channels[2] = {};
    const bool stereo = stereo_output(*process, channels);
    BlockFeed& feed = plug->feed;
    feed = BlockFeed{};
    feed.outputs[0] = channels[0];
    feed.outputs[1] = channels[1];
    feed.frames = process->frames_count;
    feed.last = feed.frames > 0 ? feed.frames - 1 : 0;
    feed.in_process = true;
    feed.renders = ready && stereo;
    feed_waiting(*plug, out);

    if (process->transport != nullptr && plug->time_info != nullptr) {
        apply_transport(*plug->time_info, *process->transport, process->frames_count,
                        plug->sample_rate);
    }
    const clap_input_events_t* in = process->in_events;
    const std::uint32_t count =
        in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (const clap_event_header_t* header = in->get(in, i)) {
            feed.now = std::min(header->time, feed.frames);
            convert_input_event(*plug, *header, process->frames_count, out);
        }
    }

    if (feed.renders) {
        render_part(*plug, feed.frames);
    } else if (!ready) {
        // Nothing may reach the engine: the events are dropped.
        std::memset(plug->engine_events.events, 0, plug->engine_events.count * sizeof(EngineEvent));
        plug->engine_events.count = 0;
    }
    // A block the engine cannot render into keeps its events, note-offs among them, for the
    // next block that reaches the engine.
    feed = BlockFeed{};
    return CLAP_PROCESS_CONTINUE;
}
