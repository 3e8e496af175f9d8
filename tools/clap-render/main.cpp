// clap-render: a command-line CLAP host. `info` describes a plug-in, `render` plays a score or a
// MIDI file through it into an audio file. Every error ends with one line "clap-render: ..." on
// standard error: a usage error with exit code 2, any other failure with exit code 1. SIGINT,
// SIGTERM and SIGHUP stop a render at the next block with "clap-render: interrupted" and exit code
// 128 + the signal's number, leaving no temporary file and the output files as they were.

#include "audio_file.h"
#include "midi_file.h"
#include "plugin_host.h"
#include "score.h"

#include <CLI/CLI.hpp>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>

using namespace clap_render;

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

// The first stop signal that arrived, 0 while none did. Lock-free, so the handler may set it.
std::atomic<int> g_stop_signal{0};
static_assert(std::atomic<int>::is_always_lock_free);

// Runs in signal context, so it only touches the lock-free atomic. The compare-exchange writes the
// signal's number only while the value is still 0: a later SIGTERM after a SIGINT leaves 2 in
// place, and the exit code stays 128 + 2 = 130.
extern "C" void on_stop_signal(int signal) {
    int none = 0;
    g_stop_signal.compare_exchange_strong(none, signal);
}

// From here on SIGINT, SIGTERM and SIGHUP ask the render to stop; a second one of the same kind
// ends the process at once, as for any program, in case the plug-in itself hangs. A signal that
// was ignored when clap-render started (a background job's SIGINT) stays ignored.
void catch_stop_signals() {
    // SA_RESETHAND puts the default action back once the handler has run, which is what lets a
    // second signal of the same kind end the process. SA_RESTART keeps an interrupted read or
    // write from failing with EINTR halfway through the render.
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    action.sa_flags = SA_RESETHAND | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction before {};
        // The current disposition is read first, so a signal the shell set to be ignored is never
        // replaced by the handler.
        if (sigaction(signal, nullptr, &before) == 0 && before.sa_handler != SIG_IGN) {
            sigaction(signal, &action, nullptr);
        }
    }
}

// A checked number option's value.
double number_of(const std::string& text) {
    // from_chars' result is not checked here. This relies on the option's validator having already
    // accepted the text as a finite number in range; "auto" is handled by the caller before this
    // is reached.
    double value = 0.0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    return value;
}

void stop_if_asked() {
    // Each call point is a spot where stopping leaves no output file behind. Interrupted is caught
    // in main, which turns it into exit code 128 + the stored signal.
    if (g_stop_signal.load() != 0) {
        throw Interrupted();
    }
}

// A command line that asks for something clap-render cannot do, found after parsing.
class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct InfoOptions {
    std::string plugin;
    std::string plugin_id;
    bool json = false;
};

struct RenderOptions {
    std::string plugin;
    std::string plugin_id;
    std::string score;
    std::string midi;
    std::string out;
    // 0 means no --bits was given, and audio_format_for picks the bit depth from the output's
    // name.
    unsigned bits = 0;
    bool force = false;
    std::uint32_t rate = 48000;
    std::uint32_t block = 256;
    // Kept as text because it may be "auto"; run_render turns any other value into seconds with
    // number_of.
    std::string tail = "2";
    double max_length = kDefaultMaxSeconds;
    // The raw --set texts in command-line order. checked_options parses them into values at the
    // same indexes, and run_render walks both vectors in parallel.
    std::vector<std::string> sets;
    std::vector<std::pair<clap_id, double>> values; // the sets, read
    std::string state_in;
    std::string state_out;
    std::optional<double> gain_db;
    std::optional<double> normalize_dbfs;
    bool json = false;
};

// Where a plug-in that follows this product's convention keeps the log of this host process.
std::filesystem::path log_file(const clap_plugin_descriptor_t& plugin, const std::string& host) {
    std::filesystem::path data;
    // XDG_DATA_HOME counts only when it is an absolute path; otherwise HOME/.local/share is used.
    // With neither set, the result is a relative path starting at the vendor directory.
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        data = std::filesystem::path(home) / ".local" / "share";
    }
    const std::string name = plugin.name != nullptr ? plugin.name : "";
    const std::string vendor = plugin.vendor != nullptr ? plugin.vendor : "";
    // Example: vendor "Acme", name "Synth", host "clap-render" gives
    // DATA/Acme/Synth/Synth_CLAP_clap-render.log. A missing name or vendor becomes an empty path
    // part.
    return data / vendor / name / (name + "_CLAP_" + host + ".log");
}

std::unique_ptr<PluginInstance> start_plugin(const PluginModule& module, const std::string& host) {
    try {
        return std::make_unique<PluginInstance>(module);
    } catch (const InitFailed&) {
        // Only InitFailed is turned into this message; any other exception from the constructor
        // passes through unchanged.
        const std::filesystem::path log = log_file(module.descriptor(), host);
        std::error_code error;
        // The error_code overload keeps a failing existence check from throwing. Such a path is
        // then reported as not existing.
        if (std::filesystem::exists(log, error)) {
            throw HostError("init failed; the plug-in's log is " + log.string());
        }
        throw HostError("init failed; the plug-in wrote no log (" + log.string() +
                        " does not exist)");
    }
}

// "ID=VALUE": an unsigned id and a finite number, or a usage error.
std::pair<clap_id, double> parse_set(const std::string& text) {
    const std::size_t equals = text.find('=');
    clap_id id = 0;
    double value = 0.0;
    const char* end = text.data() + text.size();
    // Without '=' the id is read from the whole text, only so that the first check below can
    // reject it.
    const char* id_end = equals == std::string::npos ? end : text.data() + equals;
    // from_chars for an unsigned type takes no sign or spaces, so "-1=0.5" and " 3=1" fail here.
    // Trailing text such as "3x=1" is caught by the ptr test below.
    const auto id_parse = std::from_chars(text.data(), id_end, id);
    // When there is no '=', a failed result is made up, so value_parse always holds an error in
    // that case and never reads past the text.
    const auto value_parse = equals == std::string::npos
                                 ? std::from_chars_result{text.data(), std::errc::invalid_argument}
                                 : std::from_chars(id_end + 1, end, value);
    // Problems with the form or the id come first: "3" and "x=1" both get this message. "3=" and
    // "3=abc" get the next one.
    if (equals == std::string::npos || id_parse.ec != std::errc() || id_parse.ptr != id_end) {
        throw UsageError("--set " + text + ": expected ID=VALUE, ID a parameter id");
    }
    // from_chars accepts "nan" and "inf", so isfinite is still needed. "3=inf" is refused here,
    // and "3=0.5" returns {3, 0.5}.
    if (value_parse.ec != std::errc() || value_parse.ptr != end || !std::isfinite(value)) {
        throw UsageError("--set " + text + ": the value is no finite number");
    }
    return {id, value};
}

// A --set value checked against the plug-in's parameters: the value to send.
std::pair<clap_id, double> checked_set(const std::string& text, std::pair<clap_id, double> set,
                                       const std::vector<ParamDescription>& params) {
    // The id and value were already parsed. This checks only what needs the plug-in's parameter
    // list, so its errors are InputError, not UsageError, and main reports them with exit code 1.
    const auto [id, value] = set;
    // Only the first parameter with a matching id is used.
    for (const ParamDescription& param : params) {
        if (param.id != id) {
            continue;
        }
        // value_in_range decides the value actually sent; with no result, range_text(param)
        // explains the allowed range in the error.
        const std::optional<double> sent = value_in_range(param, value);
        if (!sent) {
            throw InputError("--set " + text + ": " + range_text(param));
        }
        return {id, *sent};
    }
    throw InputError("--set " + text + ": unknown parameter id " + std::to_string(id));
}

// ---------------------------------------------------------------------------------------------
// info
// ---------------------------------------------------------------------------------------------

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

std::vector<std::string> flag_names(clap_param_info_flags flags) {
    // Bits missing from this table are left out of the names without any notice.
    static const std::pair<clap_param_info_flags, const char*> kNames[] = {
        {CLAP_PARAM_IS_STEPPED, "stepped"},
        {CLAP_PARAM_IS_PERIODIC, "periodic"},
        {CLAP_PARAM_IS_HIDDEN, "hidden"},
        {CLAP_PARAM_IS_READONLY, "readonly"},
        {CLAP_PARAM_IS_BYPASS, "bypass"},
        {CLAP_PARAM_IS_AUTOMATABLE, "automatable"},
        {CLAP_PARAM_IS_MODULATABLE, "modulatable"},
        {CLAP_PARAM_IS_MODULATABLE_PER_NOTE_ID, "mod-per-note-id"},
        {CLAP_PARAM_REQUIRES_PROCESS, "requires-process"},
    };
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames) {
        // Each flag is tested on its own, so several names can come out; an empty result is
        // printed as "-" in the text table.
        if ((flags & bit) != 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::vector<std::string> dialect_names(uint32_t dialects) {
    // Unknown dialect bits give no name. A mask with no known bit gives an empty list.
    static const std::pair<uint32_t, const char*> kNames[] = {
        {CLAP_NOTE_DIALECT_CLAP, "clap"},
        {CLAP_NOTE_DIALECT_MIDI, "midi"},
        {CLAP_NOTE_DIALECT_MIDI_MPE, "midi-mpe"},
        {CLAP_NOTE_DIALECT_MIDI2, "midi2"},
    };
    std::vector<std::string> names;
    for (const auto& [bit, name] : kNames) {
        if ((dialects & bit) != 0) {
            names.emplace_back(name);
        }
    }
    return names;
}

std::string joined(const std::vector<std::string>& words, const char* separator) {
    std::string text;
    for (const std::string& word : words) {
        // The separator goes between words only, so {"a","b"} with ", " gives "a, b" and an empty
        // vector gives "".
        text += (text.empty() ? "" : separator) + word;
    }
    return text;
}

// What `info` shows, asked of the plug-in once.
struct PluginInfo {
    std::vector<std::string> plugin_ids;
    PortLayout ports;
    bool activated = false;
    std::optional<uint32_t> latency;
    std::optional<clap_voice_info_t> voices;
    struct Param {
        ParamDescription description;
        double value;
        std::string text;
    };
    std::vector<Param> params;
};

// Gathers every value print_text and print_json show, so both outputs rest on the same single
// query of the plug-in.
PluginInfo gather_info(const PluginModule& module, PluginInstance& instance) {
    PluginInfo info;
    info.plugin_ids = module.plugin_ids();
    info.ports = instance.ports();
    const clap_plugin_t* plugin = instance.plugin();
    // Latency and voice information belong to an active plug-in.
    if (instance.activate(48000.0, 256)) {
        info.activated = true;
        if (const auto* latency = instance.extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY)) {
            info.latency = latency->get(plugin);
        }
        if (const auto* voices =
                instance.extension<clap_plugin_voice_info_t>(CLAP_EXT_VOICE_INFO)) {
            clap_voice_info_t voice_info{};
            if (voices->get(plugin, &voice_info)) {
                info.voices = voice_info;
            }
        }
        // The plug-in is deactivated before the parameters are read, so those values are read from
        // an inactive plug-in.
        instance.deactivate();
    }
    // value_text is passed the value just read, so the text always matches the number shown next
    // to it.
    for (const ParamDescription& p : instance.parameters()) {
        const double value = instance.param_value(p.id);
        info.params.push_back({p, value, instance.value_text(p.id, value)});
    }
    return info;
}

void print_text(const clap_plugin_descriptor_t& d, const PluginInfo& info) {
    std::printf("plug-in      %s %s by %s\n", text_or_empty(d.name), text_or_empty(d.version),
                text_or_empty(d.vendor));
    std::printf("id           %s\n", text_or_empty(d.id));
    // The list of plug-ins in the file is printed only when it holds more than one, since a single
    // id is already on the "id" line.
    if (info.plugin_ids.size() > 1) {
        std::printf("in the file  %s\n", joined(info.plugin_ids, ", ").c_str());
    }
    std::printf("CLAP         %u.%u.%u\n", d.clap_version.major, d.clap_version.minor,
                d.clap_version.revision);
    std::printf("description  %s\n", text_or_empty(d.description));
    std::vector<std::string> features;
    // The features array ends at a null entry; a null array gives an empty features line.
    for (const char* const* f = d.features; f != nullptr && *f != nullptr; ++f) {
        features.emplace_back(*f);
    }
    std::printf("features     %s\n", joined(features, ", ").c_str());
    for (const bool input : {true, false}) {
        for (const AudioPort& port : input ? info.ports.audio_inputs : info.ports.audio_outputs) {
            std::printf("audio %-6s id %u \"%s\", %u channels, %s%s\n", input ? "input" : "output",
                        port.id, port.name.c_str(), port.channels, port.type.c_str(),
                        port.main ? ", main" : "");
        }
    }
    for (const bool input : {true, false}) {
        for (const NotePort& port : input ? info.ports.note_inputs : info.ports.note_outputs) {
            std::printf("note  %-6s id %u \"%s\", dialects 0x%x, preferred 0x%x\n",
                        input ? "input" : "output", port.id, port.name.c_str(), port.dialects,
                        port.preferred);
        }
    }
    // A failed activation is printed; a plug-in that simply has no latency extension prints no
    // latency line at all.
    if (!info.activated) {
        std::printf("latency      (activate failed)\n");
    } else if (info.latency) {
        std::printf("latency      %u samples\n", *info.latency);
    }
    if (info.voices) {
        std::printf("voices       %u of %u%s\n", info.voices->voice_count,
                    info.voices->voice_capacity,
                    (info.voices->flags & CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES) != 0
                        ? ", overlapping notes"
                        : "");
    }
    std::printf("parameters   %zu\n", info.params.size());
    // The header uses the same widths as the row format below, so columns line up as long as names
    // stay within 20 characters.
    std::printf("%5s  %-20s %10s %10s %10s %10s  %-16s %s\n", "id", "name", "min", "max", "default",
                "value", "text", "flags");
    for (const PluginInfo::Param& p : info.params) {
        const ParamDescription& pd = p.description;
        const std::string flags = joined(flag_names(pd.flags), ",");
        std::printf("%5u  %-20s %10s %10s %10s %10s  %-16s %s\n", pd.id, pd.name.c_str(),
                    shown_number(pd.min_value).c_str(), shown_number(pd.max_value).c_str(),
                    shown_number(pd.default_value).c_str(), shown_number(p.value).c_str(),
                    ("\"" + p.text + "\"").c_str(), flags.empty() ? "-" : flags.c_str());
    }
}

// JSON text: strings escaped, numbers as shown_number shows them, null for what is not finite.
std::string json(const std::string& text) {
    std::string out = "\"";
    for (const char ch : text) {
        // The cast to unsigned char keeps bytes of 0x80 and above out of the control-character
        // branch; they are copied unchanged, so UTF-8 passes through.
        const auto c = static_cast<unsigned char>(ch);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += ch;
        } else if (c < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
            out += escaped;
        } else {
            out += ch;
        }
    }
    return out + "\"";
}

std::string json(const char* text) {
    return json(std::string(text_or_empty(text)));
}

std::string json(double value) {
    // JSON has no NaN or infinity, so such a value becomes null instead of text a parser would
    // reject.
    return std::isfinite(value) ? shown_number(value) : "null";
}

std::string json(const std::vector<std::string>& words) {
    std::string out = "[";
    for (const std::string& word : words) {
        // out.size() > 1 means something already follows the opening bracket, so commas go only
        // between elements.
        out += (out.size() > 1 ? ", " : "") + json(word);
    }
    return out + "]";
}

void print_json(const clap_plugin_descriptor_t& d, const PluginInfo& info) {
    std::ostringstream out;
    std::vector<std::string> features;
    for (const char* const* f = d.features; f != nullptr && *f != nullptr; ++f) {
        features.emplace_back(*f);
    }
    out << "{\n  \"plugin\": {\"id\": " << json(d.id) << ", \"name\": " << json(d.name)
        << ", \"vendor\": " << json(d.vendor) << ", \"version\": " << json(d.version)
        << ", \"description\": " << json(d.description) << ", \"clap_version\": \""
        << d.clap_version.major << "." << d.clap_version.minor << "." << d.clap_version.revision
        << "\", \"features\": " << json(features) << "},\n";
    out << "  \"plugins_in_file\": " << json(info.plugin_ids) << ",\n";
    const auto audio_ports = [&](const std::vector<AudioPort>& ports) {
        std::string text = "[";
        for (const AudioPort& p : ports) {
            text +=
                std::string(text.size() > 1 ? ", " : "") + "{\"id\": " + std::to_string(p.id) +
                ", \"name\": " + json(p.name) + ", \"channels\": " + std::to_string(p.channels) +
                ", \"type\": " + json(p.type) + ", \"main\": " + (p.main ? "true" : "false") + "}";
        }
        return text + "]";
    };
    const auto note_ports = [&](const std::vector<NotePort>& ports) {
        std::string text = "[";
        for (const NotePort& p : ports) {
            // preferred is a bit mask. It is shown as one name only when exactly one known bit is
            // set; otherwise it is null.
            const std::vector<std::string> preferred = dialect_names(p.preferred);
            text += std::string(text.size() > 1 ? ", " : "") + "{\"id\": " + std::to_string(p.id) +
                    ", \"name\": " + json(p.name) +
                    ", \"dialects\": " + json(dialect_names(p.dialects)) +
                    ", \"preferred\": " + (preferred.size() == 1 ? json(preferred[0]) : "null") +
                    "}";
        }
        return text + "]";
    };
    out << "  \"audio_ports\": {\"inputs\": " << audio_ports(info.ports.audio_inputs)
        << ", \"outputs\": " << audio_ports(info.ports.audio_outputs) << "},\n";
    out << "  \"note_ports\": {\"inputs\": " << note_ports(info.ports.note_inputs)
        << ", \"outputs\": " << note_ports(info.ports.note_outputs) << "},\n";
    out << "  \"activated\": " << (info.activated ? "true" : "false") << ",\n";
    // Latency is null both when activation failed and when the plug-in has no latency extension;
    // "activated" tells the two apart.
    out << "  \"latency\": " << (info.latency ? std::to_string(*info.latency) : "null") << ",\n";
    out << "  \"voices\": ";
    if (info.voices) {
        out << "{\"count\": " << info.voices->voice_count
            << ", \"capacity\": " << info.voices->voice_capacity << ", \"overlapping_notes\": "
            << ((info.voices->flags & CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES) != 0 ? "true"
                                                                                       : "false")
            << "},\n";
    } else {
        out << "null,\n";
    }
    out << "  \"parameters\": [";
    for (std::size_t i = 0; i < info.params.size(); ++i) {
        const PluginInfo::Param& p = info.params[i];
        const ParamDescription& pd = p.description;
        out << (i == 0 ? "\n" : ",\n") << "    {\"id\": " << pd.id
            << ", \"name\": " << json(pd.name) << ", \"module\": " << json(pd.module)
            << ", \"min\": " << json(pd.min_value) << ", \"max\": " << json(pd.max_value)
            << ", \"default\": " << json(pd.default_value) << ", \"value\": " << json(p.value)
            << ", \"text\": " << json(p.text) << ", \"flags\": " << json(flag_names(pd.flags))
            << "}";
    }
    // An empty parameter list closes as "[]" on the same line; a non-empty one ends with its
    // closing bracket on a line of its own.
    out << (info.params.empty() ? "]\n}\n" : "\n  ]\n}\n");
    std::fputs(out.str().c_str(), stdout);
}

int run_info(const InfoOptions& options, const std::string& host) {
    // The module must outlive the instance: it is declared first, so it is destroyed after the
    // instance.
    PluginModule module(options.plugin, options.plugin_id);
    const std::unique_ptr<PluginInstance> instance = start_plugin(module, host);
    const PluginInfo info = gather_info(module, *instance);
    if (options.json) {
        print_json(instance->descriptor(), info);
    } else {
        print_text(instance->descriptor(), info);
    }
    return 0;
}

// ---------------------------------------------------------------------------------------------
// render
// ---------------------------------------------------------------------------------------------

// A bar on standard error, redrawn in place; only on a terminal.
class ProgressBar {
public:
    // A render that stops midway leaves the bar's line ended.
    ~ProgressBar() {
        // shown_ is -1 when nothing was drawn and 100 once the last draw already ended the line,
        // so a newline is added only for a bar left midway.
        if (shown_ >= 0 && shown_ < 100) {
            std::fputc('\n', stderr);
        }
    }

    void operator()(std::uint64_t done, std::uint64_t total) {
        // Clamping keeps the filled part at no more than the width. std::max(total, 1) avoids
        // dividing by zero when total is 0.
        done = std::min(done, total);
        const int width = 40;
        // Example: done 50 of total 200 gives filled 40 * 50 / 200 = 10 and percent 25. The
        // multiply comes before the divide, so integer division does not floor the ratio to 0.
        const auto filled = static_cast<int>(width * done / std::max<std::uint64_t>(total, 1));
        const auto percent = static_cast<int>(100 * done / std::max<std::uint64_t>(total, 1));
        // The bar is redrawn only when the whole percent changes, so at most 101 writes reach the
        // terminal however many blocks there are.
        if (percent == shown_) {
            return;
        }
        shown_ = percent;
        // "\r" moves back to the start of the line, so each draw overwrites the previous one.
        std::fprintf(stderr, "\r[%s%s] %3d%%", std::string(filled, '#').c_str(),
                     std::string(width - filled, '.').c_str(), percent);
        if (done >= total) {
            std::fputc('\n', stderr);
        }
        std::fflush(stderr);
    }

private:
    int shown_ = -1;
};

// Command-line checks that need no file: a format for the output's name that libsndfile writes
// at the rate, distinct outputs, the --set values' form.
int checked_options(RenderOptions& options) {
    // Runs before any file is opened or any plug-in is loaded, so these mistakes end with exit
    // code 2 and cost nothing.
    int format = 0;
    try {
        format = audio_format_for(options.out, options.bits);
    } catch (const std::invalid_argument& e) {
        throw UsageError(std::string("--out: ") + e.what());
    }
    // The rate's limits do not depend on the channel count, which only the plug-in tells.
    if (const std::string problem = format_problem(format, static_cast<int>(options.rate), 1);
        !problem.empty()) {
        throw UsageError("--rate " + std::to_string(options.rate) + ": " + problem);
    }
    // Names are compared lexically, without touching the file system, so "a/./x.wav" and "a/x.wav"
    // are caught as the same file.
    if (!options.state_out.empty() && std::filesystem::path(options.state_out).lexically_normal() ==
                                          std::filesystem::path(options.out).lexically_normal()) {
        throw UsageError("--out and --state-out name the same file");
    }
    for (const std::string& text : options.sets) {
        // Only the form of each --set is checked here. Whether the id exists and the value is in
        // range waits for checked_set once the plug-in is loaded.
        options.values.push_back(parse_set(text));
    }
    return format;
}

// "+6.5 dBFS", "-0.3 dBFS"; a silent render has no level.
std::string dbfs_text(float peak) {
    char text[32];
    // A peak of 0 would give -inf, which is why the caller prints "silent" instead of calling
    // this.
    std::snprintf(text, sizeof text, "%+.1f dBFS", 20.0 * std::log10(static_cast<double>(peak)));
    return text;
}

// The summary: one line, or with --json one object.
void print_summary(const RenderOptions& options, int format, std::uint32_t channels,
                   const RenderResult& result, const AudioLevels& levels, std::uint64_t note_ends) {
    // seconds is the rendered length; speed is that length divided by the wall time, and 0 when no
    // wall time was measured.
    const double seconds = static_cast<double>(result.frames) / options.rate;
    const double speed = result.wall_seconds > 0.0 ? seconds / result.wall_seconds : 0.0;
    // With integer samples the clipped samples really were cut at full scale; with floating point
    // they were written beyond it, which is why the message wording changes.
    const bool clips = integer_samples(format);
    if (options.json) {
        std::ostringstream out;
        out << "{\"file\": " << json(options.out) << ", \"format\": " << json(format_name(format))
            << ", \"sample_rate\": " << options.rate << ", \"channels\": " << channels
            << ", \"frames\": " << result.frames << ", \"seconds\": " << written_number(seconds)
            << ", \"wall_seconds\": " << written_number(result.wall_seconds)
            << ", \"note_ends\": " << note_ends
            << ", \"gain_db\": " << written_number(levels.gain_db)
            << ", \"peak\": " << shown_number(levels.peak) << ", \"peak_dbfs\": "
            << (levels.peak > 0.0f ? written_number(20.0 * std::log10(double{levels.peak}))
                                   : std::string("null"))
            << ", \"clipped_samples\": " << levels.clipped
            << ", \"integer_samples\": " << (clips ? "true" : "false")
            << ", \"cut_at_max_length\": " << (result.cut_at_max_length ? "true" : "false")
            << "}\n";
        std::fputs(out.str().c_str(), stdout);
        return;
    }
    std::string line;
    char text[256];
    std::snprintf(text, sizeof text,
                  "rendered %.2f s at %u Hz into %s in %.2f s: %.1fx real time; "
                  "the plug-in reported %llu note ends",
                  seconds, options.rate, printable(options.out).c_str(), result.wall_seconds, speed,
                  static_cast<unsigned long long>(note_ends));
    line = text;
    if (levels.peak > 0.0f) {
        line += "; peak " + dbfs_text(levels.peak);
    } else {
        line += "; silent";
    }
    if (levels.clipped > 0) {
        // The gain that brings the peak to full scale, rounded down to a tenth of a decibel.
        const double remedy =
            levels.gain_db - std::ceil(200.0 * std::log10(static_cast<double>(levels.peak))) / 10.0;
        std::snprintf(text, sizeof text,
                      ", %llu samples %s full scale (--gain %.1f or --normalize -1 keeps them)",
                      static_cast<unsigned long long>(levels.clipped),
                      clips ? "clipped at" : "beyond", remedy);
        line += text;
    }
    if (result.cut_at_max_length) {
        line += "; --max-length " + written_number(options.max_length) +
                " s cut the sound before it decayed to -120 dBFS";
    }
    std::printf("%s\n", line.c_str());
}

int run_render(const RenderOptions& options, int format, const std::string& host) {
    // The handler is installed before the first file is touched, so a stop at any later point goes
    // through stop_if_asked and the cleanup it triggers.
    catch_stop_signals();

    // The inputs are read and the outputs made before the plug-in starts: a bad score or an
    // unwritable path costs no plug-in start and no render.
    const Score score = options.score.empty() ? load_midi_file(options.midi, options.max_length)
                                              : load_score_file(options.score, options.max_length);
    std::vector<std::uint8_t> state_in;
    if (!options.state_in.empty()) {
        state_in = read_input_file(options.state_in, "state file");
        // An empty state file is refused before any output file is made or any plug-in is loaded.
        if (state_in.empty()) {
            throw InputError("the state file " + options.state_in + " is empty");
        }
    }
    // The writer is made before the plug-in starts, so an existing file without --force or an
    // unwritable directory fails early.
    AudioFileWriter audio(options.out, options.force, format);
    if (options.gain_db) {
        audio.set_gain(*options.gain_db);
    }
    if (options.normalize_dbfs) {
        audio.normalize(*options.normalize_dbfs);
    }
    std::optional<OutputFile> state_out;
    if (!options.state_out.empty()) {
        state_out.emplace(options.state_out, options.force, "state file");
    }

    // A stop that arrived while the inputs were read ends the run before the plug-in is loaded.
    stop_if_asked();

    PluginModule module(options.plugin, options.plugin_id);
    const std::unique_ptr<PluginInstance> instance = start_plugin(module, host);
    if (!options.state_in.empty()) {
        // The state is loaded right after init and before the parameter list is read, so the --set
        // checks and initial values apply on top of the loaded state.
        instance->load_state(state_in, options.state_in);
    }

    const std::vector<ParamDescription> params = instance->parameters();
    RenderSettings settings;
    settings.sample_rate = options.rate;
    settings.block_frames = options.block;
    settings.tail_auto = options.tail == "auto";
    // options.tail was checked by finite_range, so number_of reads a number in 0 to 600 here.
    settings.tail_seconds = settings.tail_auto ? 0.0 : number_of(options.tail);
    settings.max_seconds = options.max_length;
    // The render gets the same atomic the handler writes, so it can stop at the next block.
    settings.stop = &g_stop_signal;
    for (std::size_t i = 0; i < options.sets.size(); ++i) {
        // Relies on checked_options having filled values in the same order as sets; each pair is
        // checked against this plug-in's parameters before anything is rendered.
        settings.initial_values.push_back(checked_set(options.sets[i], options.values[i], params));
    }

    // The channel count comes from the plug-in and the score together, and the output file is
    // opened with it only at this point.
    const std::uint32_t channels = instance->render_channels(score);
    audio.open(static_cast<int>(options.rate), channels, options.block,
               render_frames(score, settings),
               settings.tail_auto ? "--max-length, " + written_number(options.max_length) + " s"
                                  : std::string());
    stop_if_asked();
    const double tail = settings.tail_auto ? kSilentSeconds : settings.tail_seconds;
    // The bar is drawn only when standard error is a terminal and the expected sound lasts over a
    // second. For example, a score ending at 0.5 s with a 2 s tail gives 2.5 s, so the bar is
    // shown.
    const bool show_progress = isatty(STDERR_FILENO) == 1 && score.end_seconds() + tail > 1.0;
    ProgressBar bar;
    // Each block goes straight to the audio writer; the empty Progress turns progress reporting
    // off.
    const RenderResult result = instance->render(
        score, settings,
        [&audio](const AudioBlock& block) { audio.write(block.channels, block.frames); },
        show_progress ? PluginInstance::Progress(std::ref(bar)) : PluginInstance::Progress());

    // Both files are finished under their temporary names first: a stop that comes before they
    // take their names leaves the old ones.
    if (state_out) {
        // The state is saved after the render, so it holds what the plug-in had at the end of it,
        // not what was loaded.
        state_out->write(instance->save_state());
    }
    stop_if_asked();
    // close gets stop_if_asked, so a stop during the close is still honoured. The state file takes
    // its name only after the audio file was closed successfully.
    audio.close(stop_if_asked);
    if (state_out) {
        state_out->commit();
    }

    print_summary(options, format, channels, result, audio.levels(),
                  instance->counters().note_ends.load());
    return 0;
}

// ---------------------------------------------------------------------------------------------
// The command line
// ---------------------------------------------------------------------------------------------

int report(const std::string& message, int code) {
    // Flushing standard output first puts anything already printed ahead of the error line when
    // both streams go to the same terminal.
    std::fflush(stdout);
    std::fprintf(stderr, "clap-render: %s\n", printable(message).c_str());
    return code;
}

// A whole-number option's check: digits (or a number such as 4.8e4 that is whole, rewritten as
// digits) within [low, high].
CLI::Validator whole_range(std::uint32_t low, std::uint32_t high) {
    const std::string range = std::to_string(low) + " to " + std::to_string(high);
    return CLI::Validator(
        [low, high, range](std::string& text) -> std::string {
            double value = 0.0;
            // The text is read as a floating-point number so that forms such as 4.8e4 are
            // accepted; the whole text must be used.
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (ec != std::errc() || ptr != text.data() + text.size() || !std::isfinite(value)) {
                return "Value " + text + " is no number (a whole number " + range + ")";
            }
            if (value != std::floor(value)) {
                return "Value " + text + " is no whole number (a whole number " + range + ")";
            }
            // The negated comparisons also refuse NaN, although the isfinite check above already
            // covers it.
            if (!(value >= low) || !(value <= high)) {
                return "Value " + text + " not in range " + range;
            }
            // The text is rewritten as plain digits, so CLI11 then parses "4.8e4" into the
            // unsigned option as 48000.
            text = std::to_string(static_cast<std::uint32_t>(value));
            return {};
        },
        "INTEGER in " + range);
}

// A number option's check: finite (CLI11's range check lets NaN through) and within [low, high];
// `word`, when given, is accepted too.
CLI::Validator finite_range(double low, double high, const char* word = nullptr) {
    std::ostringstream range;
    range << low << " to " << high;
    std::string description = "NUMBER in " + range.str();
    if (word != nullptr) {
        description += " or " + std::string(word);
    }
    return CLI::Validator(
        [low, high, range = range.str(), word](std::string& text) -> std::string {
            // The extra word is compared exactly, so "auto" passes but "Auto" is checked as a
            // number and refused.
            if (word != nullptr && text == word) {
                return {};
            }
            double value = 0.0;
            const auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
            // !(value >= low) and !(value <= high) are both false for NaN, so "nan" is refused
            // here.
            if (ec != std::errc() || ptr != text.data() + text.size() || !(value >= low) ||
                !(value <= high)) {
                return "Value " + text + " not in range " + range;
            }
            return {};
        },
        description);
}

} // namespace

int main(int argc, char** argv) {
    // Only the file name of argv[0] is kept; start_plugin uses it to build the name of the
    // plug-in's log file.
    const std::string host = std::filesystem::path(argv[0]).filename().string();
    CLI::App app{"clap-render: a command-line CLAP host"};
    // Exactly one of info or render must be given; zero or two is a parse error with exit code 2.
    app.require_subcommand(1);
    app.set_version_flag("--version", "clap-render " CLAP_RENDER_VERSION);

    InfoOptions info_options;
    CLI::App* info = app.add_subcommand("info", "describe a plug-in: ports, voices, parameters");
    info->add_option("PLUGIN", info_options.plugin, "the .clap file")->required();
    info->add_option("--plugin-id", info_options.plugin_id,
                     "the plug-in to describe in a file that holds several (default: the first)");
    info->add_flag("--json", info_options.json, "print JSON instead of text");

    RenderOptions options;
    CLI::App* render =
        app.add_subcommand("render", "render a score or MIDI file into an audio file");
    render->add_option("PLUGIN", options.plugin, "the .clap file")->required();
    render->add_option("--plugin-id", options.plugin_id,
                       "the plug-in to use in a file that holds several (default: the first)");
    auto* score =
        render->add_option("--score", options.score, "a score file (see docs/clap-render.md)");
    auto* midi = render->add_option("--midi", options.midi, "a Standard MIDI File");
    // The exclusion is set in both directions, so CLI11 refuses giving both options whichever
    // comes first.
    score->excludes(midi);
    midi->excludes(score);
    render
        ->add_option("-o,--out", options.out,
                     "the audio file to write: .wav, .flac, .aif/.aiff or .ogg")
        ->required();
    render
        ->add_option("--bits", options.bits,
                     "16 or 24 (integer) or 32 (floating point); default 32, FLAC 24")
        ->check(CLI::IsMember({16u, 24u, 32u}));
    render->add_flag("-f,--force", options.force, "overwrite existing output files");
    render
        ->add_option("-r,--rate", options.rate,
                     "sample rate in hertz (FLAC above 65535 Hz: multiples of 10; Ogg Vorbis: at "
                     "most 200000)")
        ->transform(whole_range(8000, 384000))
        ->capture_default_str();
    render->add_option("-b,--block", options.block, "frames per processing call")
        ->transform(whole_range(1, 8192))
        ->capture_default_str();
    render
        ->add_option("--tail", options.tail,
                     "seconds rendered after the last event, or auto: until the output has "
                     "stayed below -120 dBFS for 200 ms (at most --max-length from the start)")
        ->check(finite_range(0.0, 600.0, "auto"))
        ->capture_default_str();
    render
        ->add_option("--max-length", options.max_length,
                     "seconds: an event later than this is refused")
        ->check(finite_range(1.0, 86400.0))
        ->capture_default_str();
    // take_all keeps every value of every --set; allow_extra_args(false) makes each --set take one
    // value, so repeating --set is how several are given.
    render->add_option("--set", options.sets, "ID=VALUE: a parameter value before the first note")
        ->take_all()
        ->allow_extra_args(false);
    render->add_option("--state-in", options.state_in, "a state to load after init");
    render->add_option("--state-out", options.state_out,
                       "where to save the state after the render");
    auto* gain = render
                     ->add_option("--gain", options.gain_db,
                                  "decibels added to every sample before it is written")
                     ->check(finite_range(-120.0, 60.0));
    auto* normalize = render
                          ->add_option("--normalize", options.normalize_dbfs,
                                       "dBFS: the whole render scaled so that its peak lies there")
                          ->check(finite_range(-120.0, 0.0));
    // --gain and --normalize both decide the final level, so only one of them may be given.
    gain->excludes(normalize);
    normalize->excludes(gain);
    render->add_flag("--json", options.json, "print the summary as JSON");

    int format = 0;
    try {
        app.parse(argc, argv);
        // True both when neither --score nor --midi was given and when both were. CLI11's
        // exclusion catches the second case first.
        if (render->parsed() && options.score.empty() == options.midi.empty()) {
            throw UsageError("render needs --score FILE or --midi FILE");
        }
        if (render->parsed()) {
            format = checked_options(options);
        }
    } catch (const CLI::CallForHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp& e) {
        return app.exit(e);
    } catch (const CLI::CallForVersion& e) {
        return app.exit(e);
    } catch (const CLI::ParseError& e) {
        return report(std::string(e.what()) + " (clap-render --help shows the usage)", kExitUsage);
    } catch (const UsageError& e) {
        return report(std::string(e.what()) + " (clap-render --help shows the usage)", kExitUsage);
    }

    try {
        // Exactly one subcommand was parsed, so when info was not, render was, and format is set.
        return info->parsed() ? run_info(info_options, host) : run_render(options, format, host);
    } catch (const Interrupted& e) {
        // Interrupted is caught before std::exception so that it gets the exit code built from the
        // signal, not 1.
        return report(e.what(), 128 + g_stop_signal.load());
    } catch (const std::exception& e) {
        return report(e.what(), kExitFailure);
    }
}
