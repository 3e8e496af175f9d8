#include "plugin/process.h"

#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/time_info.h"

#include <cstring>
#include <mutex>

// The audio thread's path: note ends and queued parameter events out to the host, the block's
// events into the engine's fixed list, one ENGINE_PROCESS call that renders straight into the
// host's output buffers. Nothing here waits for a lock, and nothing allocates in steady state:
// events travel in the fixed list and the note maps live in storage reserved at construction
// (only beyond kReservedNotes notes do they grow on the heap).

namespace {

constexpr std::uint32_t kNoteOn = 0x390;
constexpr std::uint32_t kNoteOff = 0x480;
constexpr std::uint32_t kNoteExpression = 0x500;
constexpr std::uint32_t kParamValue = 0x100;
constexpr std::uint32_t kParamMod = 0x200;
constexpr std::uint32_t kMidi2Marker = 0x7F800000; // a 32-bit float +infinity

// The next entry of the list, counted as used; null when the list is full, and the event is then
// dropped without notice. Entries from count on are zero, so the callers write only the fields
// their event sets, straight into the list (no temporary to copy).
EngineEvent* next_entry(EngineEventList& list) noexcept {
    return list.count < ENGINE_EVENT_CAPACITY ? &list.events[list.count++] : nullptr;
}

// The event as its type's record, or null when the host's record is too small to be one.
template <typename Event> const Event* as(const clap_event_header_t& header) noexcept {
    return header.size >= sizeof(Event) ? reinterpret_cast<const Event*>(&header) : nullptr;
}

void append_note(EngineEventList& list, const clap_event_note_t& note,
                 std::uint32_t kind) noexcept {
    if (EngineEvent* event = next_entry(list)) {
        event->kind = kind;
        event->id = note.key;
        event->value = static_cast<float>(note.velocity);
        event->channel = static_cast<std::uint16_t>(note.channel);
        event->port_index = static_cast<std::uint16_t>(note.port_index);
        event->note_id = note.note_id == -1 ? note.key : note.note_id;
        event->time = note.header.time;
    }
}

void note_on(my_plug_t& plug, const clap_event_note_t& note) {
    append_note(plug.engine_events, note, kNoteOn);
    plug.active_notes.add(note.key, note.note_id);
}

void note_off(my_plug_t& plug, const clap_event_note_t& note) {
    if (note.note_id != -1) {
        plug.ended_notes.set(note.note_id, note.key);
    } else {
        for (const ActiveNotes::Note& sounding : plug.active_notes.on_key(note.key)) {
            plug.ended_notes.set(sounding.note_id, note.key);
        }
    }
    plug.active_notes.remove_key(note.key);
    append_note(plug.engine_events, note, kNoteOff);
}

void append_expression(EngineEventList& list, const clap_event_note_expression_t& expression,
                       std::int32_t note_id) noexcept {
    if (EngineEvent* event = next_entry(list)) {
        event->kind = kNoteExpression;
        event->id = expression.expression_id;
        const double scale =
            expression.expression_id == CLAP_NOTE_EXPRESSION_TUNING ? 100.0 : 1.0;
        event->value = static_cast<float>(expression.value * scale);
        event->channel = static_cast<std::uint16_t>(expression.channel);
        event->port_index = static_cast<std::uint16_t>(expression.port_index);
        event->note_id = note_id;
        event->time = expression.header.time;
    }
}

// An expression without note id applies to every note sounding on its key, each entry carrying
// in its note field what that note's note-on carried: its id, or its key when the host started
// it without one.
void note_expression(my_plug_t& plug, const clap_event_note_expression_t& expression) {
    if (expression.note_id != -1) {
        append_expression(plug.engine_events, expression, expression.note_id);
        return;
    }
    for (const ActiveNotes::Note& sounding : plug.active_notes.on_key(expression.key)) {
        append_expression(plug.engine_events, expression,
                          sounding.note_id == -1 ? expression.key : sounding.note_id);
    }
}

template <typename Event>
void append_param(EngineEventList& list, const Event& param, std::uint32_t kind,
                  double value) noexcept {
    if (EngineEvent* event = next_entry(list)) {
        event->kind = kind;
        event->id = static_cast<std::int32_t>(param.param_id);
        event->value = static_cast<float>(value);
        event->channel = static_cast<std::uint16_t>(param.channel);
        event->port_index = static_cast<std::uint16_t>(param.port_index);
        event->note_id = param.note_id;
        event->time = param.header.time;
    }
}

void append_midi(EngineEventList& list, const clap_event_midi_t& midi) noexcept {
    if (EngineEvent* event = next_entry(list)) {
        std::memcpy(event->data, midi.data, sizeof midi.data);
        event->data[3] = 1;
        event->time = midi.header.time;
    }
}

// The four MIDI 2 words in the first four fields, the port zero-extended over offsets 16 to 19.
void append_midi2(EngineEventList& list, const clap_event_midi2_t& midi) noexcept {
    if (EngineEvent* event = next_entry(list)) {
        event->kind = midi.data[0];
        event->id = static_cast<std::int32_t>(midi.data[1]);
        std::memcpy(&event->value, &midi.data[2], sizeof event->value);
        std::memcpy(event->data, &midi.data[3], sizeof event->data);
        event->channel = midi.port_index;
        event->port_index = 0;
        event->marker = kMidi2Marker;
        event->time = midi.header.time;
    }
}

void push_note_ends(my_plug_t& plug, const clap_output_events_t* out) {
    for (const EndedNotes::Note& ended : plug.ended_notes) {
        clap_event_note_t end{};
        end.header.size = sizeof end;
        end.header.time = 0;
        end.header.space_id = CLAP_CORE_EVENT_SPACE_ID;
        end.header.type = CLAP_EVENT_NOTE_END;
        end.header.flags = 0;
        end.note_id = ended.note_id;
        end.port_index = 0;
        end.channel = 0;
        end.key = ended.key;
        end.velocity = 0.0;
        if (out != nullptr && out->try_push != nullptr) {
            out->try_push(out, &end.header);
        }
    }
    plug.ended_notes.clear();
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

} // namespace

void convert_input_event(my_plug_t& plug, const clap_event_header_t& header,
                         std::uint32_t frames) {
    // In another event space the same type numbers mean other events.
    if (header.space_id != CLAP_CORE_EVENT_SPACE_ID) {
        return;
    }
    switch (header.type) {
    case CLAP_EVENT_NOTE_ON:
        if (const auto* note = as<clap_event_note_t>(header)) {
            note_on(plug, *note);
        }
        break;
    case CLAP_EVENT_NOTE_OFF:
        if (const auto* note = as<clap_event_note_t>(header)) {
            note_off(plug, *note);
        }
        break;
    case CLAP_EVENT_NOTE_EXPRESSION:
        if (const auto* expression = as<clap_event_note_expression_t>(header)) {
            note_expression(plug, *expression);
        }
        break;
    case CLAP_EVENT_PARAM_VALUE:
        if (const auto* param = as<clap_event_param_value_t>(header)) {
            append_param(plug.engine_events, *param, kParamValue, param->value);
        }
        break;
    case CLAP_EVENT_PARAM_MOD:
        if (const auto* param = as<clap_event_param_mod_t>(header)) {
            append_param(plug.engine_events, *param, kParamMod, param->amount);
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
            append_midi(plug.engine_events, *midi);
        }
        break;
    case CLAP_EVENT_MIDI2:
        if (const auto* midi = as<clap_event_midi2_t>(header)) {
            append_midi2(plug.engine_events, *midi);
        }
        break;
    default:
        // Chokes, note ends, gestures, SysEx and unknown types are not for the engine.
        break;
    }
}

void drain_notify_queue(my_plug_t& plug, const clap_output_events_t* out) noexcept {
    // Only the entries queued so far. Asking the engine for a slot's record may make it notify
    // on this thread (the lock is re-entrant), which appends to the queue and may move it: each
    // entry is copied before that, and what the engine adds meanwhile waits for the next drain.
    const std::size_t count = plug.notify_queue.size();
    // A host without output events loses the entries, like a host that refuses a push.
    if (out != nullptr && out->try_push != nullptr) {
        for (std::size_t i = 0; i < count; ++i) {
            const NotifyEntry entry = plug.notify_queue[i];
            push_queued_event(plug, entry, *out);
        }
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
    {
        // Never wait for an engine thread: a busy queue waits for the next block.
        std::unique_lock<velmora::Mutex> hold(plug->lock, std::try_to_lock);
        if (hold.owns_lock()) {
            drain_notify_queue(*plug, process->out_events);
        }
    }
    try {
        if (!plug->ended_notes.empty()) {
            push_note_ends(*plug, process->out_events);
        }
        const clap_input_events_t* in = process->in_events;
        const std::uint32_t count =
            in != nullptr && in->size != nullptr && in->get != nullptr ? in->size(in) : 0;
        if (process->transport != nullptr && plug->time_info != nullptr) {
            apply_transport(*plug->time_info, *process->transport, process->frames_count,
                            plug->sample_rate);
        }
        for (std::uint32_t i = 0; i < count; ++i) {
            if (const clap_event_header_t* header = in->get(in, i)) {
                convert_input_event(*plug, *header, process->frames_count);
            }
        }
    } catch (...) {
        // Out of memory for the note bookkeeping: the block's remaining events are lost.
    }

    EngineEventList& events = plug->engine_events;
    // Without an engine (or its time record, which a failed init never makes) the events are
    // dropped: nothing may reach the engine.
    const bool engine_ready = plug->engine_available() && plug->time_info != nullptr;
    float* channels[2] = {};
    if (engine_ready && !stereo_output(*process, channels)) {
        // A block the engine cannot render into: its events, note-offs among them, wait for
        // the next block that reaches the engine.
        return CLAP_PROCESS_CONTINUE;
    }
    if (engine_ready) {
        EngineProcessBlock block{};
        block.output_channels = 2;
        block.events = &events;
        block.outputs = channels;
        block.time_info = plug->time_info;
        block.frames = process->frames_count;
        const AudioThreadMark audio_thread(*plug);
        plug->engine->process(&block);
    }

    // Entries from count on are zero already; only the used ones need clearing.
    std::memset(events.events, 0, events.count * sizeof(EngineEvent));
    events.count = 0;
    return CLAP_PROCESS_CONTINUE;
}
