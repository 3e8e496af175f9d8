// clap-render: a command-line CLAP host. `info` describes a plug-in, `render` plays a score or a
// MIDI file through it into a WAV file. Bad input ends with one line on standard error and a
// non-zero exit.

#include "midi_file.h"
#include "plugin_host.h"
#include "score.h"
#include "wav_file.h"

#include <CLI/CLI.hpp>

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <sstream>

using namespace clap_render;

namespace {

struct RenderOptions {
    std::string plugin;
    std::string score;
    std::string midi;
    std::string out;
    std::uint32_t rate = 48000;
    std::uint32_t block = 256;
    double tail = 2.0;
    std::vector<std::string> sets;
    std::string state_in;
    std::string state_out;
};

// Where a plug-in that follows this product's convention keeps the log of this host process.
std::filesystem::path log_file(const clap_plugin_descriptor_t& plugin, const std::string& host) {
    std::filesystem::path data;
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg != nullptr && xdg[0] == '/') {
        data = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr) {
        data = std::filesystem::path(home) / ".local" / "share";
    }
    const std::string name = plugin.name != nullptr ? plugin.name : "";
    const std::string vendor = plugin.vendor != nullptr ? plugin.vendor : "";
    return data / vendor / name / (name + "_CLAP_" + host + ".log");
}

std::string init_failure(const PluginModule& module, const std::string& host) {
    const std::filesystem::path log = log_file(module.descriptor(), host);
    std::error_code error;
    if (std::filesystem::exists(log, error)) {
        return "init failed; the plug-in's log is " + log.string();
    }
    return "init failed; the plug-in wrote no log (" + log.string() + " does not exist)";
}

std::vector<std::uint8_t> read_bytes(const std::string& path, const char* what) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
        throw InputError(std::string("cannot open the ") + what + " " + path + ": " +
                         std::strerror(errno));
    }
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

void write_bytes(const std::string& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream file(path, std::ios::binary);
    file.write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    file.close();
    if (!file) {
        throw InputError("cannot write the state file " + path);
    }
}

// "ID=VALUE", checked against the plug-in's parameters.
std::pair<clap_id, double> parse_set(const std::string& text,
                                     const std::vector<ParamDescription>& params) {
    const std::size_t equals = text.find('=');
    clap_id id = 0;
    double value = 0.0;
    const char* end = text.data() + text.size();
    const char* id_end = equals == std::string::npos ? end : text.data() + equals;
    const auto id_parse = std::from_chars(text.data(), id_end, id);
    const auto value_parse = equals == std::string::npos
                                 ? std::from_chars_result{text.data(), std::errc::invalid_argument}
                                 : std::from_chars(id_end + 1, end, value);
    if (id_parse.ec != std::errc() || id_parse.ptr != id_end || value_parse.ec != std::errc() ||
        value_parse.ptr != end) {
        throw InputError("--set " + text + ": expected ID=VALUE");
    }
    for (const ParamDescription& param : params) {
        if (param.id != id) {
            continue;
        }
        if (!(value >= param.min_value && value <= param.max_value)) {
            std::ostringstream message;
            message << "--set " << text << ": " << param.name << " takes " << param.min_value
                    << " to " << param.max_value;
            throw InputError(message.str());
        }
        return {id, value};
    }
    throw InputError("--set " + text + ": unknown parameter id " + std::to_string(id));
}

std::string flag_names(clap_param_info_flags flags) {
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
    std::string names;
    for (const auto& [bit, name] : kNames) {
        if ((flags & bit) != 0) {
            names += names.empty() ? name : std::string(",") + name;
        }
    }
    return names.empty() ? "-" : names;
}

const char* text_or_empty(const char* text) {
    return text != nullptr ? text : "";
}

int run_info(const std::string& path, const std::string& host) {
    PluginModule module(path);
    std::optional<PluginInstance> instance;
    try {
        instance.emplace(module);
    } catch (const InitFailed&) {
        throw HostError(init_failure(module, host));
    }
    const clap_plugin_descriptor_t& d = instance->descriptor();
    std::printf("plug-in      %s %s by %s\n", text_or_empty(d.name), text_or_empty(d.version),
                text_or_empty(d.vendor));
    std::printf("id           %s\n", text_or_empty(d.id));
    std::printf("CLAP         %u.%u.%u\n", d.clap_version.major, d.clap_version.minor,
                d.clap_version.revision);
    std::printf("description  %s\n", text_or_empty(d.description));
    std::string features;
    for (const char* const* f = d.features; f != nullptr && *f != nullptr; ++f) {
        features += (features.empty() ? "" : ", ") + std::string(*f);
    }
    std::printf("features     %s\n", features.c_str());

    const clap_plugin_t* plugin = instance->plugin();

    if (const auto* ports = instance->extension<clap_plugin_audio_ports_t>(CLAP_EXT_AUDIO_PORTS)) {
        for (const bool input : {true, false}) {
            const uint32_t count = ports->count(plugin, input);
            for (uint32_t i = 0; i < count; ++i) {
                clap_audio_port_info_t port{};
                if (ports->get(plugin, i, input, &port)) {
                    port.name[sizeof port.name - 1] = '\0';
                    std::printf("audio %-6s id %u \"%s\", %u channels, %s%s\n",
                                input ? "input" : "output", port.id, port.name, port.channel_count,
                                text_or_empty(port.port_type),
                                (port.flags & CLAP_AUDIO_PORT_IS_MAIN) != 0 ? ", main" : "");
                }
            }
        }
    }
    if (const auto* ports = instance->extension<clap_plugin_note_ports_t>(CLAP_EXT_NOTE_PORTS)) {
        for (const bool input : {true, false}) {
            const uint32_t count = ports->count(plugin, input);
            for (uint32_t i = 0; i < count; ++i) {
                clap_note_port_info_t port{};
                if (ports->get(plugin, i, input, &port)) {
                    port.name[sizeof port.name - 1] = '\0';
                    std::printf("note  %-6s id %u \"%s\", dialects 0x%x, preferred 0x%x\n",
                                input ? "input" : "output", port.id, port.name,
                                port.supported_dialects, port.preferred_dialect);
                }
            }
        }
    }

    // Latency and voice information belong to an active plug-in.
    if (instance->activate(48000.0, 256)) {
        if (const auto* latency = instance->extension<clap_plugin_latency_t>(CLAP_EXT_LATENCY)) {
            std::printf("latency      %u samples\n", latency->get(plugin));
        }
        if (const auto* voices =
                instance->extension<clap_plugin_voice_info_t>(CLAP_EXT_VOICE_INFO)) {
            clap_voice_info_t info{};
            if (voices->get(plugin, &info)) {
                std::printf("voices       %u of %u%s\n", info.voice_count, info.voice_capacity,
                            (info.flags & CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES) != 0
                                ? ", overlapping notes"
                                : "");
            }
        }
        instance->deactivate();
    } else {
        std::printf("latency      (activate failed)\n");
    }

    const std::vector<ParamDescription> params = instance->parameters();
    std::printf("parameters   %zu\n", params.size());
    std::printf("%5s  %-20s %10s %10s %10s %10s  %-16s %s\n", "id", "name", "min", "max", "default",
                "value", "text", "flags");
    for (const ParamDescription& p : params) {
        const double value = instance->param_value(p.id);
        std::printf("%5u  %-20s %10g %10g %10g %10g  %-16s %s\n", p.id, p.name.c_str(), p.min_value,
                    p.max_value, p.default_value, value,
                    ("\"" + instance->value_text(p.id, value) + "\"").c_str(),
                    flag_names(p.flags).c_str());
    }
    return 0;
}

// A bar on standard error, redrawn in place; only on a terminal.
class ProgressBar {
public:
    void operator()(std::uint64_t done, std::uint64_t total) {
        const int width = 40;
        const auto filled = static_cast<int>(width * done / std::max<std::uint64_t>(total, 1));
        const auto percent = static_cast<int>(100 * done / std::max<std::uint64_t>(total, 1));
        if (percent == shown_) {
            return;
        }
        shown_ = percent;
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

int run_render(const RenderOptions& options, const std::string& host) {
    // The inputs are read first: a bad score costs no plug-in start.
    const Score score =
        options.score.empty() ? load_midi_file(options.midi) : load_score_file(options.score);
    std::vector<std::uint8_t> state_in;
    if (!options.state_in.empty()) {
        state_in = read_bytes(options.state_in, "state file");
    }

    PluginModule module(options.plugin);
    std::optional<PluginInstance> instance;
    try {
        instance.emplace(module);
    } catch (const InitFailed&) {
        throw HostError(init_failure(module, host));
    }
    if (!options.state_in.empty()) {
        instance->load_state(state_in, options.state_in);
    }

    const std::vector<ParamDescription> params = instance->parameters();
    RenderSettings settings;
    settings.sample_rate = options.rate;
    settings.block_frames = options.block;
    settings.tail_seconds = options.tail;
    for (const std::string& text : options.sets) {
        settings.initial_values.push_back(parse_set(text, params));
    }

    WavWriter wav(options.out, static_cast<int>(options.rate), options.block);
    const bool show_progress =
        isatty(STDERR_FILENO) == 1 && score.end_seconds() + options.tail > 1.0;
    ProgressBar bar;
    const RenderResult result = instance->render(
        score, settings,
        [&wav](const AudioBlock& block) { wav.write(block.left, block.right, block.frames); },
        show_progress ? PluginInstance::Progress(std::ref(bar)) : PluginInstance::Progress());
    wav.close();

    if (!options.state_out.empty()) {
        write_bytes(options.state_out, instance->save_state());
    }

    const double seconds = static_cast<double>(result.frames) / options.rate;
    const double speed = result.wall_seconds > 0.0 ? seconds / result.wall_seconds : 0.0;
    std::printf("rendered %.2f s at %u Hz into %s in %.2f s: %.1fx real time; "
                "the plug-in reported %llu note ends\n",
                seconds, options.rate, options.out.c_str(), result.wall_seconds, speed,
                static_cast<unsigned long long>(instance->counters().note_ends.load()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    const std::string host = std::filesystem::path(argv[0]).filename().string();
    CLI::App app{"clap-render: a command-line CLAP host"};
    app.require_subcommand(1);

    std::string info_plugin;
    CLI::App* info = app.add_subcommand("info", "describe a plug-in: ports, voices, parameters");
    info->add_option("PLUGIN", info_plugin, "the .clap file")->required();

    RenderOptions options;
    CLI::App* render = app.add_subcommand("render", "render a score or MIDI file into a WAV file");
    render->add_option("PLUGIN", options.plugin, "the .clap file")->required();
    auto* score = render->add_option("--score", options.score, "a score file (see the README)");
    auto* midi = render->add_option("--midi", options.midi, "a Standard MIDI File");
    score->excludes(midi);
    midi->excludes(score);
    render->add_option("--out", options.out, "the WAV file to write")->required();
    render->add_option("--rate", options.rate, "sample rate in hertz")
        ->check(CLI::Range(8000u, 384000u))
        ->capture_default_str();
    render->add_option("--block", options.block, "frames per processing call")
        ->check(CLI::Range(1u, 8192u))
        ->capture_default_str();
    render->add_option("--tail", options.tail, "seconds rendered after the last event")
        ->check(CLI::Range(0.0, 600.0))
        ->capture_default_str();
    render->add_option("--set", options.sets, "ID=VALUE: a parameter value before the first note")
        ->take_all()
        ->allow_extra_args(false);
    render->add_option("--state-in", options.state_in, "a state to load after init");
    render->add_option("--state-out", options.state_out,
                       "where to save the state after the render");

    try {
        app.parse(argc, argv);
        if (render->parsed() && options.score.empty() == options.midi.empty()) {
            throw CLI::RequiredError("render needs --score FILE or --midi FILE");
        }
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    try {
        return info->parsed() ? run_info(info_plugin, host) : run_render(options, host);
    } catch (const std::exception& e) {
        std::fflush(stdout);
        std::fprintf(stderr, "clap-render: %s\n", e.what());
        return 1;
    }
}
