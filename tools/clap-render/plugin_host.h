#pragma once

// The host side of clap-render: a loaded CLAP module and one plug-in instance driven through its
// whole life. The main thread owns the instance; render() runs the processing calls on an audio
// thread of its own. The host interfaces the plug-in calls are safe from any thread.

#include "clap_api.h"
#include "score.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace clap_render {

// A plug-in or its module that cannot be used: the message names the problem.
class HostError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The instance's init returned false.
class InitFailed : public HostError {
public:
    using HostError::HostError;
};

// The render was asked to stop (RenderSettings::stop) and ended at a block's end.
class Interrupted : public std::runtime_error {
public:
    Interrupted() : std::runtime_error("interrupted") {}
};

// The library, its clap_entry and its plug-in factory. [main-thread]
class PluginModule {
public:
    // Chooses the plug-in `plugin_id` of the factory, or its first one when that is empty.
    explicit PluginModule(const std::string& path, const std::string& plugin_id = {});
    ~PluginModule();
    PluginModule(const PluginModule&) = delete;
    PluginModule& operator=(const PluginModule&) = delete;

    const std::string& path() const { return path_; }
    // The chosen plug-in.
    const clap_plugin_descriptor_t& descriptor() const { return *descriptor_; }
    const clap_plugin_factory_t& factory() const { return *factory_; }
    // The ids of every plug-in the factory offers, in its order.
    std::vector<std::string> plugin_ids() const;

private:
    void release();

    std::string path_;
    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    const clap_plugin_descriptor_t* descriptor_ = nullptr;
};

struct AudioPort {
    clap_id id = CLAP_INVALID_ID;
    std::string name;
    std::uint32_t channels = 0;
    std::string type;
    bool main = false;
};

struct NotePort {
    clap_id id = CLAP_INVALID_ID;
    std::string name;
    std::uint32_t dialects = 0;
    std::uint32_t preferred = 0;
};

// The ports as the plug-in describes them; none for an extension it lacks.
struct PortLayout {
    std::vector<AudioPort> audio_inputs;
    std::vector<AudioPort> audio_outputs;
    std::vector<NotePort> note_inputs;
    std::vector<NotePort> note_outputs;
};

struct ParamDescription {
    clap_id id = CLAP_INVALID_ID;
    void* cookie = nullptr;
    std::string name;
    std::string module;
    double min_value = 0.0;
    double max_value = 0.0;
    double default_value = 0.0;
    clap_param_info_flags flags = 0;
};

// One block of the main audio output.
struct AudioBlock {
    const float* const* channels;
    std::uint32_t channel_count;
    std::uint32_t frames;
};

struct RenderSettings {
    double sample_rate = 48000.0;
    std::uint32_t block_frames = 256;
    double tail_seconds = 2.0;
    // Instead of a fixed tail: after the last event, render until the output has stayed below
    // kSilence for kSilentSeconds, and never past max_seconds from the start (but always the
    // block that reports the last note ends).
    bool tail_auto = false;
    double max_seconds = kDefaultMaxSeconds;
    // Parameter values sent in the first block, ahead of every note.
    std::vector<std::pair<clap_id, double>> initial_values;
    // Checked before every block; not zero asks the render to stop there (render() then throws
    // Interrupted). A signal handler may set it. [thread-safe]
    const std::atomic<int>* stop = nullptr;
};

// -120 dBFS, and how long the output stays below it before a render with an automatic tail ends.
constexpr float kSilence = 1e-6f;
constexpr double kSilentSeconds = 0.2;

// The frames a render of `score` lasts; with an automatic tail the most it can last. Known
// before the plug-in starts, so that the output's format can allow for it.
std::uint64_t render_frames(const Score& score, const RenderSettings& settings);

// A parameter's number as clap-render shows it (in `info`, its JSON and its messages) and checks
// values against it: the shortest decimal that reads back as the same value, and for a value
// that is exactly a 32-bit float, as plug-ins often keep their ranges, the shortest that reads
// back as that float (0.001, not 0.0010000000474974513).
std::string shown_number(double value);

// The value to send for `value` when it lies within the parameter's range as shown: a value
// between a bound as shown and the bound itself (0.001 for a float 0.001) is sent as the bound.
// Nothing when it lies outside.
std::optional<double> value_in_range(const ParamDescription& param, double value);

// "<name> takes <min> to <max>", the range as shown.
std::string range_text(const ParamDescription& param);

// A number the user wrote, for a message: the shortest decimal that reads back as it.
std::string written_number(double value);

struct RenderResult {
    std::uint64_t frames = 0;
    double wall_seconds = 0.0; // the processing loop alone
    // An automatic tail that --max-length ended before the output had stayed below kSilence for
    // kSilentSeconds: the file ends while the sound has not decayed.
    bool cut_at_max_length = false;
};

// What the plug-in told the host, counted on whichever thread it arrived.
struct HostCounters {
    std::atomic<std::uint64_t> note_ends{0};
    std::atomic<std::uint64_t> param_values{0};
    std::atomic<std::uint64_t> gestures{0};
    std::atomic<std::uint64_t> other_events{0};
    std::atomic<std::uint64_t> mark_dirty{0};
    std::atomic<std::uint64_t> rescans{0};
    std::atomic<std::uint64_t> restart_requests{0};
    std::atomic<std::uint64_t> voice_info_changes{0};
    std::atomic<std::uint64_t> resize_requests{0};
};

class PluginInstance {
public:
    // Creates the module's plug-in and runs its init; throws InitFailed when init fails.
    explicit PluginInstance(const PluginModule& module);
    ~PluginInstance();
    PluginInstance(const PluginInstance&) = delete;
    PluginInstance& operator=(const PluginInstance&) = delete;

    const clap_plugin_descriptor_t& descriptor() const { return descriptor_; }
    // For calls into the plug-in's own extension tables. [main-thread]
    const clap_plugin_t* plugin() const { return plugin_; }

    // The plug-in's extension, or null. [main-thread]
    template <class Extension> const Extension* extension(const char* id) const {
        return static_cast<const Extension*>(plugin_->get_extension(plugin_, id));
    }

    // [main-thread]
    std::vector<ParamDescription> parameters() const;
    double param_value(clap_id id) const;
    std::string value_text(clap_id id, double value) const;
    PortLayout ports() const;
    // The channels of the main audio output a render of `score` writes; throws HostError when
    // the plug-in's ports cannot play it (no audio output, no note input for its notes, no MIDI
    // dialect for its MIDI messages).
    std::uint32_t render_channels(const Score& score) const;

    // [main-thread]
    std::vector<std::uint8_t> save_state();
    // Throws HostError when the plug-in refuses the block: its load fails, or afterwards it does
    // not hold that block (a state it does not accept leaves its own in place).
    void load_state(const std::vector<std::uint8_t>& bytes, const std::string& source);

    // [main-thread]
    bool activate(double sample_rate, std::uint32_t max_frames);
    void deactivate();

    using BlockSink = std::function<void(const AudioBlock&)>;
    using Progress = std::function<void(std::uint64_t done, std::uint64_t total)>;
    // Plays the score with its tail: activate, then on an audio thread of its own
    // start_processing, the blocks and stop_processing, then deactivate. The sink runs on the
    // audio thread, the progress on the main thread. Throws HostError or what the sink threw.
    // [main-thread]
    RenderResult render(const Score& score, const RenderSettings& settings, const BlockSink& sink,
                        const Progress& progress = {});

    // Runs what the plug-in asked of the main thread: on_main_thread and, while the plug-in is
    // inactive, a parameter flush. [main-thread]
    void service_main_thread();

    const HostCounters& counters() const { return counters_; }

private:
    struct HostCallbacks;
    struct RenderPlan;

    // The render's steps, in the order they run.
    void plan_render(const Score& score, const RenderSettings& settings, RenderPlan& plan);
    void play(RenderPlan& plan, const BlockSink& sink) noexcept; // [audio-thread]
    // True when the render ends with this block. [audio-thread]
    bool process_block(RenderPlan& plan, std::uint64_t position);
    void serve_while_playing(const Progress& progress, std::uint64_t total); // [main-thread]

    // A flush the plug-in asked for, on the audio thread while it is active and not processing.
    // [audio-thread]
    void flush_if_requested();
    void flush();

    const clap_plugin_descriptor_t& descriptor_;
    clap_host_t host_{};
    const clap_plugin_t* plugin_ = nullptr;
    bool active_ = false; // [main-thread]
    HostCounters counters_;

    std::thread::id main_thread_;
    std::atomic<std::thread::id> audio_thread_{};
    std::atomic<bool> callback_requested_{false};
    std::atomic<bool> flush_requested_{false};

    // The main/audio-thread handshake of a render. The audio thread, and the plug-in's requests
    // from any thread, bump `wake_` with a notify whenever the main thread has something to look
    // at: a request, progress, or the end of the audio thread's part (`audio_done_`).
    void wake_main_thread();
    std::atomic<std::uint32_t> wake_{0};
    std::atomic<std::uint64_t> frames_done_{0};
    std::atomic<bool> audio_done_{false};
};

} // namespace clap_render
