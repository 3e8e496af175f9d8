/*
 * Loads a CLAP plug-in library, picks one plug-in from its factory, and drives an instance of it
 * through an offline render of a Score. PluginModule owns the dlopen handle and the entry's
 * init/deinit pair; PluginInstance creates the plug-in with a host struct whose host_data points
 * back at the instance, so HostCallbacks can count requests and raise flags. A render runs
 * plan_render (ports checked, every event timed and range-checked, buffers wired), then activate,
 * then play on an audio thread, block by block through process_block, while the main thread
 * answers callbacks and reports progress in serve_while_playing. The two threads share only the
 * flags, counters and the wake_ counter, and the main thread joins the audio thread before it
 * deactivates.
 */
#include "plugin_host.h"

#include <dlfcn.h>

#include <algorithm>
#include <cfloat>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>

namespace clap_render {

// ---------------------------------------------------------------------------------------------
// The module
// ---------------------------------------------------------------------------------------------

PluginModule::PluginModule(const std::string& path, const std::string& plugin_id) : path_(path) {
    // With the error_code overload, a missing or unreadable path yields false and this message
    // instead of a filesystem exception.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) {
        throw HostError("no plug-in file " + path);
    }
    // A path without a slash would make dlopen search the library path.
    const std::string load_path = path.find('/') == std::string::npos ? "./" + path : path;
    // RTLD_NOW resolves every symbol now, so a missing one fails here with dlerror rather than in
    // the middle of a render; RTLD_LOCAL keeps the plug-in's symbols out of the lookup for
    // libraries loaded later.
    library_ = dlopen(load_path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        // dlerror gives the text of the last dl failure; when it has none, the path stands in the
        // message instead.
        const char* reason = dlerror();
        throw HostError(std::string("cannot load the plug-in ") +
                        (reason != nullptr ? reason : path.c_str()));
    }
    // clap_entry is a data symbol, a struct holding a version and function pointers, so it is cast
    // to that struct rather than called.
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(library_, "clap_entry"));
    std::string problem;
    // Each branch only records a problem; releasing and throwing happen once below. entry_ is
    // reset to null wherever init was not called or failed, so release() calls deinit only after
    // an init that succeeded.
    if (entry_ == nullptr) {
        problem = " is no CLAP plug-in: it exports no clap_entry";
    } else if (!clap_version_is_compatible(entry_->clap_version) || entry_->init == nullptr ||
               entry_->get_factory == nullptr || entry_->deinit == nullptr) {
        problem = " is no CLAP plug-in this host can use: incompatible clap_entry";
        entry_ = nullptr;
    } else if (!entry_->init(path.c_str())) {
        problem = ": clap_entry.init failed";
        entry_ = nullptr;
    } else {
        // get_factory may return null or a struct with empty slots; both are checked before any
        // factory call.
        factory_ =
            static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
        if (factory_ == nullptr || factory_->get_plugin_count == nullptr ||
            factory_->get_plugin_descriptor == nullptr || factory_->create_plugin == nullptr) {
            problem = " is no CLAP plug-in: it offers no plug-in factory";
        } else if (plugin_ids().empty()) {
            problem = ": its factory holds no plug-in";
        } else {
            const uint32_t count = factory_->get_plugin_count(factory_);
            // The first descriptor with a non-null id that equals plugin_id wins; an empty
            // plugin_id takes the first descriptor with any id. The loop stops once descriptor_ is
            // set.
            for (uint32_t i = 0; i < count && descriptor_ == nullptr; ++i) {
                const clap_plugin_descriptor_t* d = factory_->get_plugin_descriptor(factory_, i);
                if (d != nullptr && d->id != nullptr && (plugin_id.empty() || plugin_id == d->id)) {
                    descriptor_ = d;
                }
            }
            if (descriptor_ == nullptr) {
                // Joins the ids with ", ": ids "a" and "b" give "a, b".
                std::string ids;
                for (const std::string& id : plugin_ids()) {
                    ids += (ids.empty() ? "" : ", ") + id;
                }
                problem = " holds no plug-in " + plugin_id + " (it holds " + ids + ")";
            }
        }
    }
    // A constructor that throws runs no destructor, so release() must undo deinit and dlclose
    // here.
    if (!problem.empty()) {
        release();
        throw HostError(path + problem);
    }
}

// Ids in factory order, skipping null descriptors and null ids; factory_ must already be set and
// checked.
std::vector<std::string> PluginModule::plugin_ids() const {
    std::vector<std::string> ids;
    const uint32_t count = factory_->get_plugin_count(factory_);
    for (uint32_t i = 0; i < count; ++i) {
        const clap_plugin_descriptor_t* d = factory_->get_plugin_descriptor(factory_, i);
        if (d != nullptr && d->id != nullptr) {
            ids.emplace_back(d->id);
        }
    }
    return ids;
}

PluginModule::~PluginModule() {
    release();
}

// deinit runs before dlclose because its code lives in the library. Each handle is nulled after
// use, so a second call does nothing.
void PluginModule::release() {
    if (entry_ != nullptr) {
        entry_->deinit();
        entry_ = nullptr;
    }
    if (library_ != nullptr) {
        dlclose(library_);
        library_ = nullptr;
    }
}

// ---------------------------------------------------------------------------------------------
// The host interfaces the plug-in may call, from any thread
// ---------------------------------------------------------------------------------------------

namespace {

// host_data is set to the instance in its constructor, so every callback reaches the instance
// whose host struct the plug-in was given.
PluginInstance* from(const clap_host_t* host) {
    return static_cast<PluginInstance*>(host->host_data);
}

} // namespace

// Static functions the plug-in reaches through host_ and the extension tables below; each one
// finds its instance through from().
struct PluginInstance::HostCallbacks {
    // Unknown ids and null give nullptr, which tells the plug-in the host lacks that extension.
    // The tables are static constexpr, so they outlive every instance that hands them out.
    static const void* CLAP_ABI get_extension(const clap_host_t*, const char* id) {
        if (id == nullptr) {
            return nullptr;
        }
        if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
            return &kParams;
        }
        if (std::strcmp(id, CLAP_EXT_STATE) == 0) {
            return &kState;
        }
        if (std::strcmp(id, CLAP_EXT_GUI) == 0) {
            return &kGui;
        }
        if (std::strcmp(id, CLAP_EXT_VOICE_INFO) == 0) {
            return &kVoiceInfo;
        }
        if (std::strcmp(id, CLAP_EXT_THREAD_CHECK) == 0) {
            return &kThreadCheck;
        }
        return nullptr;
    }

    // [thread-safe] An offline render cannot restart midway; the request is counted.
    static void CLAP_ABI request_restart(const clap_host_t* host) {
        ++from(host)->counters_.restart_requests;
    }
    // [thread-safe] The render processes every block anyway.
    static void CLAP_ABI request_process(const clap_host_t*) {}
    // [thread-safe]
    static void CLAP_ABI request_callback(const clap_host_t* host) {
        // The flag is set before the wake, so the main thread sees it when it wakes;
        // service_main_thread then calls on_main_thread.
        from(host)->callback_requested_ = true;
        from(host)->wake_main_thread();
    }

    // [main-thread]
    static void CLAP_ABI params_rescan(const clap_host_t* host, clap_param_rescan_flags) {
        ++from(host)->counters_.rescans;
    }
    // [main-thread]
    static void CLAP_ABI params_clear(const clap_host_t*, clap_id, clap_param_clear_flags) {}
    // [thread-safe, !audio-thread] While processing, the next block drains what the plug-in
    // holds; otherwise the audio thread flushes while the plug-in is active, the main thread
    // while it is inactive.
    static void CLAP_ABI params_request_flush(const clap_host_t* host) {
        // Whoever runs next answers the request: process_block clears it before process, play
        // flushes before start_processing and after stop_processing, and service_main_thread
        // flushes only while inactive.
        from(host)->flush_requested_ = true;
        from(host)->wake_main_thread();
    }

    // [main-thread]
    static void CLAP_ABI state_mark_dirty(const clap_host_t* host) {
        ++from(host)->counters_.mark_dirty;
    }

    // [main-thread]
    static void CLAP_ABI voice_info_changed(const clap_host_t* host) {
        ++from(host)->counters_.voice_info_changes;
    }

    // There is no window: requests are counted and declined.
    static void CLAP_ABI gui_resize_hints_changed(const clap_host_t*) {}
    static bool CLAP_ABI gui_request_resize(const clap_host_t* host, uint32_t, uint32_t) {
        // No window exists, so every resize is counted and declined.
        ++from(host)->counters_.resize_requests;
        return false;
    }
    static bool CLAP_ABI gui_request_show(const clap_host_t*) { return false; }
    static bool CLAP_ABI gui_request_hide(const clap_host_t*) { return false; }
    static void CLAP_ABI gui_closed(const clap_host_t*, bool) {}

    // [thread-safe]
    static bool CLAP_ABI is_main_thread(const clap_host_t* host) {
        // main_thread_ is the thread that constructed the instance.
        return std::this_thread::get_id() == from(host)->main_thread_;
    }
    static bool CLAP_ABI is_audio_thread(const clap_host_t* host) {
        // audio_thread_ is set in play and reset to a default id after the join; a default id
        // equals no running thread, so outside a render this is false everywhere.
        return std::this_thread::get_id() == from(host)->audio_thread_.load();
    }

    // Each table lists its callbacks in the field order of the CLAP struct it fills.
    static constexpr clap_host_params_t kParams = {params_rescan, params_clear,
                                                   params_request_flush};
    static constexpr clap_host_state_t kState = {state_mark_dirty};
    static constexpr clap_host_voice_info_t kVoiceInfo = {voice_info_changed};
    static constexpr clap_host_gui_t kGui = {gui_resize_hints_changed, gui_request_resize,
                                             gui_request_show, gui_request_hide, gui_closed};
    static constexpr clap_host_thread_check_t kThreadCheck = {is_main_thread, is_audio_thread};
};

// ---------------------------------------------------------------------------------------------
// Event lists and streams
// ---------------------------------------------------------------------------------------------

namespace {

// One storage for any event the render sends. Every member starts with the header, so
// &event.header is what the plug-in receives, and header.size tells it the real kind.
union InputEvent {
    clap_event_header_t header;
    clap_event_note_t note;
    clap_event_param_value_t param;
    clap_event_midi_t midi;
};

// Events at the same frame go in this order: a note that ends where another on its key starts
// must end first.
enum class Order { initial_value, param, midi, note_off, note_on };

// frame counts from the render's start; order breaks ties at one frame.
struct TimedEvent {
    std::uint64_t frame;
    Order order;
    InputEvent event;
};

// The events of one block: a window into the plan's sorted events, reached through the input
// list's ctx.
struct InputSlice {
    const TimedEvent* first = nullptr;
    std::uint32_t count = 0;
};

uint32_t CLAP_ABI input_size(const clap_input_events_t* list) {
    return static_cast<const InputSlice*>(list->ctx)->count;
}

// An index past the block's events gives nullptr rather than reading past the window.
const clap_event_header_t* CLAP_ABI input_get(const clap_input_events_t* list, uint32_t index) {
    const auto* slice = static_cast<const InputSlice*>(list->ctx);
    return index < slice->count ? &slice->first[index].event.header : nullptr;
}

// ctx is the instance's counters_. Every non-null event is accepted and only counted by kind; its
// contents are not kept.
bool CLAP_ABI output_push(const clap_output_events_t* list, const clap_event_header_t* event) {
    auto& counters = *static_cast<HostCounters*>(list->ctx);
    if (event == nullptr) {
        return false;
    }
    const bool core = event->space_id == CLAP_CORE_EVENT_SPACE_ID;
    if (core && event->type == CLAP_EVENT_NOTE_END) {
        ++counters.note_ends;
    } else if (core && event->type == CLAP_EVENT_PARAM_VALUE) {
        ++counters.param_values;
    } else if (core && (event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
                        event->type == CLAP_EVENT_PARAM_GESTURE_END)) {
        ++counters.gestures;
    } else {
        ++counters.other_events;
    }
    return true;
}

// The events of a render go to the plug-in's first note input port.
constexpr int16_t kNotePort = 0;

// The header's time is 0 here; process_block sets it relative to the block. A note off carries
// velocity 0.
InputEvent note_event(uint16_t type, int32_t note_id, const ScoreNote& note) {
    InputEvent e{};
    e.note.header = {sizeof(clap_event_note_t), 0, CLAP_CORE_EVENT_SPACE_ID, type, 0};
    e.note.note_id = note_id;
    e.note.port_index = kNotePort;
    e.note.channel = static_cast<int16_t>(note.channel);
    e.note.key = static_cast<int16_t>(note.key);
    e.note.velocity = type == CLAP_EVENT_NOTE_ON ? note.velocity : 0.0;
    return e;
}

// note_id, port, channel and key at -1 are the CLAP wildcard: the value applies to the whole
// parameter, not to one note.
InputEvent param_event(const ParamDescription& param, double value) {
    InputEvent e{};
    e.param.header = {sizeof(clap_event_param_value_t), 0, CLAP_CORE_EVENT_SPACE_ID,
                      CLAP_EVENT_PARAM_VALUE, 0};
    e.param.param_id = param.id;
    e.param.cookie = param.cookie;
    e.param.note_id = -1;
    e.param.port_index = -1;
    e.param.channel = -1;
    e.param.key = -1;
    e.param.value = value;
    return e;
}

// position is the next byte to hand out of the borrowed vector.
struct ReadStream {
    const std::vector<std::uint8_t>* bytes;
    std::size_t position;
};

// Copies what remains, at most size: with 10 bytes at position 8, a read of 4 gives 2 and the next
// read gives 0, the end of the stream.
int64_t CLAP_ABI stream_read(const clap_istream_t* stream, void* buffer, uint64_t size) {
    auto* in = static_cast<ReadStream*>(stream->ctx);
    const std::size_t count =
        static_cast<std::size_t>(std::min<uint64_t>(size, in->bytes->size() - in->position));
    if (count > 0) {
        std::memcpy(buffer, in->bytes->data() + in->position, count);
    }
    in->position += count;
    return static_cast<int64_t>(count);
}

// An allocation failure becomes -1, a stream error for the plug-in, so no exception crosses the C
// interface.
int64_t CLAP_ABI stream_write(const clap_ostream_t* stream, const void* buffer, uint64_t size) {
    auto* out = static_cast<std::vector<std::uint8_t>*>(stream->ctx);
    try {
        const auto* bytes = static_cast<const std::uint8_t*>(buffer);
        out->insert(out->end(), bytes, bytes + size);
        return static_cast<int64_t>(size);
    } catch (...) {
        return -1;
    }
}

// Linear search; the first parameter with the id is taken.
const ParamDescription* find(const std::vector<ParamDescription>& params, clap_id id) {
    for (const ParamDescription& p : params) {
        if (p.id == id) {
            return &p;
        }
    }
    return nullptr;
}

// Rounds to the nearest frame and clamps negative times to 0: 0.5 s at 48000 Hz gives frame 24000.
std::uint64_t frame_at(double seconds, double rate) {
    return static_cast<std::uint64_t>(std::llround(std::max(0.0, seconds) * rate));
}

// The frame of a note's end event: at least one frame after its start.
std::uint64_t note_off_frame(const ScoreNote& note, double rate) {
    // A note of length 0 starting at 1.0 s at 48000 Hz starts at 48000 and ends at 48001, so its
    // end never shares a frame with its start.
    return std::max(frame_at(note.start, rate) + 1, frame_at(note.start + note.length, rate));
}

// The frame of the render's last event (what timeline() puts last), or nothing without events.
std::optional<std::uint64_t> last_event_frame(const Score& score, const RenderSettings& settings) {
    const double rate = settings.sample_rate;
    std::optional<std::uint64_t> last;
    // take keeps the largest frame seen; a note counts by its end frame, not its start.
    const auto take = [&](std::uint64_t frame) { last = std::max(last.value_or(0), frame); };
    // Initial values play at frame 0, so they alone make `last` 0 rather than nothing.
    if (!settings.initial_values.empty()) {
        take(0);
    }
    for (const ScoreParam& change : score.params) {
        take(frame_at(change.time, rate));
    }
    for (const ScoreMidi& message : score.midi) {
        take(frame_at(message.time, rate));
    }
    for (const ScoreNote& note : score.notes) {
        take(note_off_frame(note, rate));
    }
    return last;
}

// The frames every render of `score` lasts at least: through the block after its last event,
// which reports the last note ends.
std::uint64_t shortest_render(const Score& score, const RenderSettings& settings) {
    const std::optional<std::uint64_t> last = last_event_frame(score, settings);
    const std::uint64_t block = settings.block_frames;
    // With the last event at frame 1000 and blocks of 256, 1000/256 is 3, giving 4*256+1 = 1025
    // frames: the block from 1024 runs after the block holding frame 1000. Without events, 1
    // frame.
    return last ? (*last / block + 1) * block + 1 : 1;
}

// A number for a message: six significant digits.
std::string number_text(double value) {
    // The stream's default precision gives the six significant digits.
    std::ostringstream text;
    text << value;
    return text.str();
}

// The value out of range that a message names: the number the user wrote; for a step of a ramp,
// the ramp's end that lies outside (every step lies between its ends).
std::string refused_value(const Score& score, const ScoreParam& change,
                          const ParamDescription& param) {
    for (const ScoreRamp& ramp : score.ramps) {
        if (ramp.origin.line == change.origin.line && ramp.origin.line != 0) {
            const bool start_outside = !value_in_range(param, ramp.from).has_value();
            return written_number(start_outside ? ramp.from : ramp.to) + " at the ramp's " +
                   (start_outside ? "start" : "end");
        }
    }
    return written_number(change.value);
}

// Every event of the render with its frame, in playing order; parameters the plug-in does not
// list, or values outside their range, are refused before anything plays.
std::vector<TimedEvent> timeline(const Score& score, const RenderSettings& settings,
                                 const std::vector<ParamDescription>& params) {
    // Initial values enter first, at frame 0 with the lowest order, so they precede every other
    // event at that frame.
    const double rate = settings.sample_rate;
    std::vector<TimedEvent> events;
    for (const auto& [id, value] : settings.initial_values) {
        const ParamDescription* param = find(params, id);
        if (param == nullptr) {
            throw HostError("unknown parameter id " + std::to_string(id));
        }
        // The value sent is the one value_in_range gives back, clamped to the true bounds.
        const std::optional<double> sent = value_in_range(*param, value);
        if (!sent) {
            throw HostError(range_text(*param) + ", got " + written_number(value));
        }
        events.push_back({0, Order::initial_value, param_event(*param, *sent)});
    }
    for (const ScoreParam& change : score.params) {
        const ParamDescription* param = find(params, change.id);
        if (param == nullptr) {
            throw HostError(score.where(change.origin) + ": unknown parameter id " +
                            std::to_string(change.id));
        }
        const std::optional<double> sent = value_in_range(*param, change.value);
        if (!sent) {
            throw HostError(score.where(change.origin) + ": " + range_text(*param) + ", got " +
                            refused_value(score, change, *param));
        }
        events.push_back({frame_at(change.time, rate), Order::param, param_event(*param, *sent)});
    }
    for (const ScoreMidi& message : score.midi) {
        InputEvent e{};
        e.midi.header = {sizeof(clap_event_midi_t), 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_MIDI,
                         0};
        e.midi.port_index = kNotePort;
        // The message's three bytes pass unchanged.
        std::memcpy(e.midi.data, message.data, sizeof e.midi.data);
        events.push_back({frame_at(message.time, rate), Order::midi, e});
    }
    for (std::size_t i = 0; i < score.notes.size(); ++i) {
        // Every note has its own id, so that each of its ends reaches the host on its own.
        const ScoreNote& note = score.notes[i];
        // The id is the note's index in score.notes.
        const auto id = static_cast<int32_t>(i);
        const std::uint64_t on = frame_at(note.start, rate);
        const std::uint64_t off = note_off_frame(note, rate);
        events.push_back({on, Order::note_on, note_event(CLAP_EVENT_NOTE_ON, id, note)});
        events.push_back({off, Order::note_off, note_event(CLAP_EVENT_NOTE_OFF, id, note)});
    }
    // A stable sort keeps the insertion order among equal frame and order: scores' params, MIDI
    // and notes stay in score order.
    std::stable_sort(events.begin(), events.end(), [](const TimedEvent& a, const TimedEvent& b) {
        return a.frame != b.frame ? a.frame < b.frame : a.order < b.order;
    });
    return events;
}

// A position in the transport's fixed point; one beyond what the type holds stays at its end.
int64_t fixed_point(double value, double factor) {
    // 9.0e18 lies below the largest int64 (about 9.22e18), so llround never overflows: a product
    // of 1e19 becomes 9.0e18.
    constexpr double kLimit = 9.0e18;
    return std::llround(std::clamp(value * factor, -kLimit, kLimit));
}

// The transport of the block that starts `seconds` into the render: playing, in 4/4.
void fill_transport(clap_event_transport_t& transport, const TempoMap& tempo, double seconds) {
    // In 4/4 a bar is four beats: beat 9.5 gives bar 2, which starts at beat 8.
    const double beats = tempo.beat_at(seconds);
    const double bar = std::floor(beats / 4.0);
    transport = {};
    transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                      CLAP_TRANSPORT_HAS_SECONDS_TIMELINE | CLAP_TRANSPORT_HAS_TIME_SIGNATURE |
                      CLAP_TRANSPORT_IS_PLAYING;
    transport.song_pos_beats = fixed_point(beats, CLAP_BEATTIME_FACTOR);
    transport.song_pos_seconds = fixed_point(seconds, CLAP_SECTIME_FACTOR);
    transport.tempo = tempo.bpm_at(seconds);
    transport.bar_start = fixed_point(bar * 4.0, CLAP_BEATTIME_FACTOR);
    // The bar number is capped at the largest int32 before the cast.
    transport.bar_number = static_cast<int32_t>(std::min(bar, 2147483647.0));
    transport.tsig_num = 4;
    transport.tsig_denom = 4;
}

// Ports and channels past these are no plug-in this host renders.
constexpr uint32_t kMaxPorts = 64;
constexpr uint32_t kMaxChannels = 64;

std::string fixed_text(const char* text, std::size_t capacity) {
    // strnlen stops at the array's end when the plug-in left no terminating zero.
    return std::string(text, strnlen(text, capacity));
}

} // namespace

// An automatic tail takes max_seconds as its length and may end sooner on quiet; otherwise the
// score's end plus the tail. Never shorter than shortest_render.
std::uint64_t render_frames(const Score& score, const RenderSettings& settings) {
    const double end =
        settings.tail_auto ? settings.max_seconds : score.end_seconds() + settings.tail_seconds;
    return std::max(frame_at(end, settings.sample_rate), shortest_render(score, settings));
}

// A value a float holds exactly prints in the float's shortest form: 0.1f widened to double shows
// "0.1", not its long double digits.
std::string shown_number(double value) {
    char text[32];
    const bool single = std::isfinite(value) && std::fabs(value) <= FLT_MAX &&
                        static_cast<double>(static_cast<float>(value)) == value;
    const std::to_chars_result result =
        single ? std::to_chars(text, text + sizeof text, static_cast<float>(value))
               : std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// The shortest text that reads back to exactly this double.
std::string written_number(double value) {
    char text[32];
    const std::to_chars_result result = std::to_chars(text, text + sizeof text, value);
    return std::string(text, result.ptr);
}

// Bounds with min above max, or NaN, accept nothing, and a NaN value fails the negated test. A
// value is tolerated out to the bound as shown_number prints it: a min of 0.1f (0.100000001490116
// as double) prints "0.1", so a written 0.1 passes and is clamped to the true min.
std::optional<double> value_in_range(const ParamDescription& param, double value) {
    const double min = param.min_value;
    const double max = param.max_value;
    if (!(min <= max)) {
        return std::nullopt;
    }
    const auto as_shown = [](double bound) {
        const std::string text = shown_number(bound);
        double shown = bound;
        // Reads the shown text back; if parsing fails, `shown` keeps the exact bound.
        std::from_chars(text.data(), text.data() + text.size(), shown);
        return shown;
    };
    if (!(value >= std::min(min, as_shown(min)) && value <= std::max(max, as_shown(max)))) {
        return std::nullopt;
    }
    return std::clamp(value, min, max);
}

std::string range_text(const ParamDescription& param) {
    return param.name + " takes " + shown_number(param.min_value) + " to " +
           shown_number(param.max_value);
}

// ---------------------------------------------------------------------------------------------
// The instance
// ---------------------------------------------------------------------------------------------

PluginInstance::PluginInstance(const PluginModule& module)
    : descriptor_(module.descriptor()), main_thread_(std::this_thread::get_id()) {
    host_.clap_version = {1, 1, 8};
    // The plug-in keeps &host_, so this instance must stay at its address while the plug-in lives.
    host_.host_data = this;
    host_.name = "clap-render";
    host_.vendor = "Bravuna Lyreon tools";
    host_.url = "";
    host_.version = "1.0";
    host_.get_extension = HostCallbacks::get_extension;
    host_.request_restart = HostCallbacks::request_restart;
    host_.request_process = HostCallbacks::request_process;
    host_.request_callback = HostCallbacks::request_callback;

    plugin_ = module.factory().create_plugin(&module.factory(), &host_, descriptor_.id);
    if (plugin_ == nullptr) {
        throw HostError(module.path() + ": the factory created no plug-in");
    }
    // A failed init is answered by destroy and a null plugin_, then InitFailed; no destructor runs
    // for this object.
    if (!plugin_->init(plugin_)) {
        plugin_->destroy(plugin_);
        plugin_ = nullptr;
        throw InitFailed("the plug-in's init failed");
    }
    // Answers any on_main_thread or flush request the plug-in made during init.
    service_main_thread();
}

PluginInstance::~PluginInstance() {
    // A plug-in must be deactivated before destroy.
    if (active_) {
        deactivate();
    }
    plugin_->destroy(plugin_);
}

// wake_ is a counter: serve_while_playing waits only while it still holds the value read before
// its checks, so a wake between that read and the wait is not lost.
void PluginInstance::wake_main_thread() {
    ++wake_;
    wake_.notify_all();
}

void PluginInstance::service_main_thread() {
    if (callback_requested_.exchange(false)) {
        plugin_->on_main_thread(plugin_);
    }
    // While active, flushing belongs to the audio thread; the main thread flushes only an inactive
    // plug-in.
    if (!active_ && flush_requested_.exchange(false)) {
        flush();
    }
}

void PluginInstance::flush_if_requested() {
    if (flush_requested_.exchange(false)) {
        flush();
    }
}

// An empty input list; whatever the plug-in outputs is only counted.
void PluginInstance::flush() {
    const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    if (params != nullptr) {
        InputSlice nothing;
        const clap_input_events_t in{&nothing, input_size, input_get};
        const clap_output_events_t out{&counters_, output_push};
        params->flush(plugin_, &in, &out);
    }
}

// Parameters in index order; an index whose info the plug-in refuses is skipped.
std::vector<ParamDescription> PluginInstance::parameters() const {
    std::vector<ParamDescription> result;
    const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    if (params == nullptr) {
        return result;
    }
    const uint32_t count = params->count(plugin_);
    for (uint32_t i = 0; i < count; ++i) {
        clap_param_info_t info{};
        if (!params->get_info(plugin_, i, &info)) {
            continue;
        }
        result.push_back({info.id, info.cookie, fixed_text(info.name, sizeof info.name),
                          fixed_text(info.module, sizeof info.module), info.min_value,
                          info.max_value, info.default_value, info.flags});
    }
    return result;
}

double PluginInstance::param_value(clap_id id) const {
    const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    double value = 0.0;
    if (params == nullptr || !params->get_value(plugin_, id, &value)) {
        // NaN stands for a value the plug-in does not give.
        return std::nan("");
    }
    return value;
}

std::string PluginInstance::value_text(clap_id id, double value) const {
    const auto* params = extension<clap_plugin_params_t>(CLAP_EXT_PARAMS);
    char text[256] = {};
    // The buffer starts zeroed and fixed_text bounds the read, whatever the plug-in writes.
    if (params == nullptr || !params->value_to_text(plugin_, id, value, text, sizeof text)) {
        return {};
    }
    return fixed_text(text, sizeof text);
}

PortLayout PluginInstance::ports() const {
    PortLayout layout;
    if (const auto* audio = extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS)) {
        for (const bool input : {true, false}) {
            const uint32_t count = audio->count(plugin_, input);
            // A count above kMaxPorts is refused before any port is read.
            if (count > kMaxPorts) {
                throw HostError("the plug-in claims " + std::to_string(count) + " audio " +
                                (input ? "inputs" : "outputs"));
            }
            for (uint32_t i = 0; i < count; ++i) {
                clap_audio_port_info_t info{};
                if (!audio->get(plugin_, i, input, &info)) {
                    throw HostError("the plug-in does not describe its audio port " +
                                    std::to_string(i));
                }
                (input ? layout.audio_inputs : layout.audio_outputs)
                    .push_back({info.id, fixed_text(info.name, sizeof info.name),
                                info.channel_count, info.port_type != nullptr ? info.port_type : "",
                                (info.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0});
            }
        }
    }
    if (const auto* notes = extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS)) {
        for (const bool input : {true, false}) {
            const uint32_t count = notes->count(plugin_, input);
            if (count > kMaxPorts) {
                throw HostError("the plug-in claims " + std::to_string(count) + " note " +
                                (input ? "inputs" : "outputs"));
            }
            for (uint32_t i = 0; i < count; ++i) {
                clap_note_port_info_t info{};
                if (!notes->get(plugin_, i, input, &info)) {
                    throw HostError("the plug-in does not describe its note port " +
                                    std::to_string(i));
                }
                (input ? layout.note_inputs : layout.note_outputs)
                    .push_back({info.id, fixed_text(info.name, sizeof info.name),
                                info.supported_dialects, info.preferred_dialect});
            }
        }
    }
    return layout;
}

namespace {

// The output a render writes: the port flagged main, else the first.
std::size_t main_output(const PortLayout& layout) {
    for (std::size_t i = 0; i < layout.audio_outputs.size(); ++i) {
        if (layout.audio_outputs[i].main) {
            return i;
        }
    }
    // Returns 0 with no main port flagged; callers check that outputs exist first.
    return 0;
}

// Throws HostError when a render of `score` cannot use these ports.
void check_ports(const PortLayout& layout, const Score& score) {
    // Checked first, since main_output's index is used below.
    if (layout.audio_outputs.empty()) {
        throw HostError("the plug-in has no audio output");
    }
    for (const auto* list : {&layout.audio_inputs, &layout.audio_outputs}) {
        for (const AudioPort& port : *list) {
            if (port.channels > kMaxChannels) {
                throw HostError("the plug-in's audio port \"" + port.name + "\" claims " +
                                std::to_string(port.channels) + " channels");
            }
        }
    }
    if (layout.audio_outputs[main_output(layout)].channels == 0) {
        throw HostError("the plug-in's main audio output has no channels");
    }
    // The render sends to note port 0; without note inputs the dialects are 0, so both checks
    // below fail for a score that needs them.
    const uint32_t dialects =
        layout.note_inputs.empty() ? 0 : layout.note_inputs[kNotePort].dialects;
    // Notes need the CLAP dialect and MIDI messages the MIDI dialect; a score with neither needs
    // no note port.
    if (!score.notes.empty() && (dialects & CLAP_NOTE_DIALECT_CLAP) == 0) {
        throw HostError(layout.note_inputs.empty()
                            ? "the plug-in has no note input for the notes of " + score.source
                            : "the plug-in's note input takes no CLAP notes, which " +
                                  score.source + " needs");
    }
    if (!score.midi.empty() && (dialects & CLAP_NOTE_DIALECT_MIDI) == 0) {
        throw HostError("the plug-in's note input takes no MIDI, which " + score.source +
                        " needs for its " + std::to_string(score.midi.size()) + " MIDI messages");
    }
}

} // namespace

std::uint32_t PluginInstance::render_channels(const Score& score) const {
    const PortLayout layout = ports();
    check_ports(layout, score);
    return layout.audio_outputs[main_output(layout)].channels;
}

std::vector<std::uint8_t> PluginInstance::save_state() {
    const auto* state = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    if (state == nullptr) {
        throw HostError("the plug-in has no state extension");
    }
    std::vector<std::uint8_t> bytes;
    // The stream's ctx is the vector that stream_write appends to.
    const clap_ostream_t stream{&bytes, stream_write};
    if (!state->save(plugin_, &stream)) {
        throw HostError("the plug-in could not save its state");
    }
    return bytes;
}

void PluginInstance::load_state(const std::vector<std::uint8_t>& bytes, const std::string& source) {
    const auto* state = extension<clap_plugin_state_t>(CLAP_EXT_STATE);
    if (state == nullptr) {
        throw HostError("the plug-in has no state extension to load " + source);
    }
    ReadStream in{&bytes, 0};
    const clap_istream_t stream{&in, stream_read};
    if (!state->load(plugin_, &stream)) {
        throw HostError("the plug-in refused the state in " + source);
    }
    // Answers callbacks the plug-in requested while loading.
    service_main_thread();
}

bool PluginInstance::activate(double sample_rate, std::uint32_t max_frames) {
    // Frames per block range from 1 up to the block size.
    active_ = plugin_->activate(plugin_, sample_rate, 1, max_frames);
    service_main_thread();
    return active_;
}

void PluginInstance::deactivate() {
    plugin_->deactivate(plugin_);
    active_ = false;
    // Now inactive, so a pending flush is answered here on the main thread.
    service_main_thread();
}

// ---------------------------------------------------------------------------------------------
// The render
// ---------------------------------------------------------------------------------------------

// Everything one render needs, made on the main thread before the audio thread starts and used
// by the audio thread alone until it ends.
struct PluginInstance::RenderPlan {
    RenderPlan() = default;
    // Copies are deleted because the plan's tables point into its own members.
    RenderPlan(const RenderPlan&) = delete;
    RenderPlan& operator=(const RenderPlan&) = delete;

    // Borrowed: the score must outlive the render.
    const Score* score = nullptr;
    const BlockSink* sink = nullptr;
    double rate = 0.0;
    std::uint32_t block = 0;
    std::vector<TimedEvent> events;
    // Index of the first event not yet handed to a block.
    std::size_t next_event = 0;
    // The most frames the render lasts; an automatic tail may end it sooner.
    std::uint64_t total_frames = 0;
    bool tail_auto = false;
    std::uint64_t shortest = 0;     // an automatic tail ends no sooner
    std::uint64_t silent_since = 0; // the first frame, after the last event, of the quiet
    std::uint64_t silent_frames = 0;
    std::uint64_t end_frame = 0;       // the render ended after this many frames
    std::uint64_t expected_frames = 0; // for the progress
    const std::atomic<int>* stop = nullptr;

    // One buffer per channel of every audio port: inputs stay silent, outputs are cleared
    // before each block. The pointer tables and port buffers point into them.
    std::vector<std::vector<float>> channels;
    std::vector<std::vector<float*>> port_channels;
    std::vector<clap_audio_buffer_t> inputs;
    std::vector<clap_audio_buffer_t> outputs;
    std::size_t main_output = 0;

    InputSlice slice;
    clap_input_events_t in{};
    clap_output_events_t out{};
    clap_event_transport_t transport{};
    clap_process_t process{};

    RenderResult result;
    // An exception caught on the audio thread, rethrown on the main thread after the join.
    std::exception_ptr failure;
};

// The plan points into itself: it is filled where it stays.
void PluginInstance::plan_render(const Score& score, const RenderSettings& settings,
                                 RenderPlan& plan) {
    const PortLayout layout = ports();
    check_ports(layout, score);

    plan.score = &score;
    plan.rate = settings.sample_rate;
    plan.block = settings.block_frames;
    // timeline throws on an unknown parameter or a value out of range before activation, so
    // nothing has played.
    plan.events = timeline(score, settings, parameters());

    // The tail follows the score; the block after the last event reports its note ends.
    plan.total_frames = render_frames(score, settings);
    plan.tail_auto = settings.tail_auto;
    plan.shortest = shortest_render(score, settings);
    plan.silent_since = last_event_frame(score, settings).value_or(0);
    // At least one frame, so a tiny kSilentSeconds still needs a quiet frame.
    plan.silent_frames = std::max<std::uint64_t>(frame_at(kSilentSeconds, plan.rate), 1);
    plan.stop = settings.stop;
    // With an automatic tail the progress counts to the last event and the quiet after it.
    plan.expected_frames =
        plan.tail_auto ? std::min(plan.total_frames,
                                  std::max(plan.shortest, plan.silent_since + plan.silent_frames))
                       : plan.total_frames;

    const std::size_t port_count = layout.audio_inputs.size() + layout.audio_outputs.size();
    // Sized once, so the per-port tables never move; growing `channels` moves its inner vectors,
    // which keeps each float buffer where it is.
    plan.port_channels.resize(port_count);
    std::size_t port = 0;
    for (const auto* list : {&layout.audio_inputs, &layout.audio_outputs}) {
        for (const AudioPort& p : *list) {
            for (uint32_t c = 0; c < p.channels; ++c) {
                plan.channels.emplace_back(plan.block, 0.0f);
                plan.port_channels[port].push_back(plan.channels.back().data());
            }
            clap_audio_buffer_t buffer{};
            // Taken after all of the port's channels are pushed, since a push may move the table.
            buffer.data32 = plan.port_channels[port].data();
            buffer.channel_count = p.channels;
            (list == &layout.audio_inputs ? plan.inputs : plan.outputs).push_back(buffer);
            ++port;
        }
    }
    plan.main_output = main_output(layout);

    // The output list's ctx is counters_, where output_push counts what the plug-in emits.
    plan.in = {&plan.slice, input_size, input_get};
    plan.out = {&counters_, output_push};
    plan.process.transport = &plan.transport;
    plan.process.audio_inputs = plan.inputs.data();
    plan.process.audio_inputs_count = static_cast<uint32_t>(plan.inputs.size());
    plan.process.audio_outputs = plan.outputs.data();
    plan.process.audio_outputs_count = static_cast<uint32_t>(plan.outputs.size());
    plan.process.in_events = &plan.in;
    plan.process.out_events = &plan.out;
}

bool PluginInstance::process_block(RenderPlan& plan, std::uint64_t position) {
    // The last block may be short: with 1025 frames and blocks of 256, the block at 1024 has 1
    // frame.
    const auto frames = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(plan.block, plan.total_frames - position));
    // The events of this block, their times relative to its start.
    plan.slice.first = plan.events.data() + plan.next_event;
    plan.slice.count = 0;
    // Events are sorted by frame, so this block's events are the contiguous run from next_event:
    // an event at frame 1000 in the block at 768 gets time 232.
    while (plan.next_event < plan.events.size() &&
           plan.events[plan.next_event].frame < position + frames) {
        TimedEvent& event = plan.events[plan.next_event];
        event.event.header.time = static_cast<uint32_t>(event.frame - position);
        ++plan.next_event;
        ++plan.slice.count;
    }

    const double seconds = static_cast<double>(position) / plan.rate;
    fill_transport(plan.transport, plan.score->tempo, seconds);
    // Every channel, inputs included, is zeroed before each block.
    for (std::vector<float>& channel : plan.channels) {
        std::fill(channel.begin(), channel.end(), 0.0f);
    }
    plan.process.steady_time = static_cast<int64_t>(position);
    plan.process.frames_count = frames;

    // This call achieves any flush asked for so far.
    flush_requested_ = false;
    // Only CLAP_PROCESS_ERROR stops the render; every other status continues.
    if (plugin_->process(plugin_, &plan.process) == CLAP_PROCESS_ERROR) {
        throw HostError("the plug-in's process failed at " + number_text(seconds) + " s");
    }
    const clap_audio_buffer_t& main = plan.outputs[plan.main_output];
    std::uint32_t keep = frames;
    bool quiet_long_enough = false;
    if (plan.tail_auto) {
        // Quiet counts from the last event on: a frame with any channel at or above kSilence
        // starts it anew after itself.
        for (std::uint32_t i = 0; i < frames; ++i) {
            if (position + i < plan.silent_since) {
                continue;
            }
            for (std::uint32_t c = 0; c < main.channel_count; ++c) {
                // The negated test makes NaN count as sound, not quiet.
                if (!(std::fabs(main.data32[c][i]) < kSilence)) {
                    plan.silent_since = position + i + 1;
                    break;
                }
            }
        }
        const std::uint64_t end = std::max(plan.shortest, plan.silent_since + plan.silent_frames);
        if (end <= position + frames) {
            // Trims the block to the end: the block at 1536 of 256 frames, ending at 1701, keeps
            // 165.
            keep = static_cast<std::uint32_t>(end - position);
            quiet_long_enough = true;
        }
    }
    (*plan.sink)(AudioBlock{main.data32, main.channel_count, keep});
    plan.end_frame = position + keep;
    if (quiet_long_enough) {
        return true;
    }
    // --max-length ends an automatic tail whose quiet has not come.
    plan.result.cut_at_max_length = plan.tail_auto && plan.end_frame >= plan.total_frames;
    return plan.end_frame >= plan.total_frames;
}

void PluginInstance::play(RenderPlan& plan, const BlockSink& sink) noexcept {
    // From here is_audio_thread is true on this thread.
    audio_thread_ = std::this_thread::get_id();
    plan.sink = &sink;
    bool started = false;
    try {
        // A request pending since activation is answered while active and not yet processing.
        flush_if_requested();
        if (!plugin_->start_processing(plugin_)) {
            throw HostError("the plug-in's start_processing failed");
        }
        started = true;
        std::uint64_t shown_percent = 0;
        const auto start = std::chrono::steady_clock::now();
        for (std::uint64_t position = 0;; position += plan.block) {
            // A stop is seen once per block, before that block is processed.
            if (plan.stop != nullptr && plan.stop->load() != 0) {
                throw Interrupted();
            }
            const bool ended = process_block(plan, position);
            const std::uint64_t done = plan.end_frame;
            frames_done_ = done;
            if (ended) {
                break;
            }
            // expected_frames is at least 1, since shortest_render gives at least 1 frame, so the
            // division holds; the main thread wakes only when the whole percent changes.
            if (const std::uint64_t percent = 100 * done / plan.expected_frames;
                percent != shown_percent) {
                shown_percent = percent;
                wake_main_thread();
            }
        }
        plan.result.wall_seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    } catch (...) {
        plan.failure = std::current_exception();
    }
    // stop_processing only follows a start_processing that succeeded.
    if (started) {
        plugin_->stop_processing(plugin_);
    }
    flush_if_requested();
    // Set before the wake, so the main thread sees it when its wait returns.
    audio_done_ = true;
    wake_main_thread();
}

void PluginInstance::serve_while_playing(const Progress& progress, std::uint64_t total) {
    for (;;) {
        // Read before audio_done_ is checked: if the audio thread ends after the check, its wake
        // changes wake_ from `seen` and the wait returns at once.
        const std::uint32_t seen = wake_.load();
        if (audio_done_) {
            return;
        }
        service_main_thread();
        if (progress) {
            // An automatic tail may outlast the estimate: the bar waits below its end.
            progress(std::min(frames_done_.load(), total - 1), total);
        }
        wake_.wait(seen);
    }
}

RenderResult PluginInstance::render(const Score& score, const RenderSettings& settings,
                                    const BlockSink& sink, const Progress& progress) {
    // The plan lives on this frame; the audio thread uses it by reference and is joined before
    // anything here returns or throws.
    RenderPlan plan;
    plan_render(score, settings, plan);
    if (!activate(plan.rate, plan.block)) {
        throw HostError("the plug-in's activate failed");
    }

    frames_done_ = 0;
    audio_done_ = false;
    std::thread audio_thread([&] { play(plan, sink); });
    serve_while_playing(progress, plan.expected_frames);
    // The join comes before deactivate and the rethrow, so the plug-in is never deactivated while
    // processing, and it is deactivated even after a failure.
    audio_thread.join();
    audio_thread_ = std::thread::id();

    deactivate();
    if (plan.failure) {
        std::rethrow_exception(plan.failure);
    }
    plan.result.frames = plan.end_frame;
    if (progress) {
        // The bar reaches its end only now, at the frames actually written.
        progress(plan.end_frame, plan.end_frame);
    }
    return plan.result;
}

} // namespace clap_render
