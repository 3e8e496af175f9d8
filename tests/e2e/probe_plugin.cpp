// Two small plug-ins in one file that check how a host treats them:
//   probe.stereo  a stereo output and a note input for CLAP notes and MIDI;
//   probe.mono    a mono output and a note input for CLAP notes only.
// Both play silence. Each asks for a parameter flush when it is activated and when it is
// deactivated, and checks in the flush that it runs where it must: on the audio thread while
// active, on the main thread while inactive. A flush in the right place sends one parameter value
// to the host, one in the wrong place asks for a restart instead, so that the host's counters tell.
// With E2E_PROBE_STARTED and E2E_PROBE_GATE set, the first process call creates the first file and
// returns only once the second exists (or after a minute): a test can then act while the render
// is known to be under way and held at its first block.

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/thread-check.h>
#include <clap/plugin-factory.h>
#include <clap/plugin.h>

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

// Per-instance state behind each plugin handle: plugin.plugin_data points back here, so every
// callback can recover it through from().
struct Probe {
    clap_plugin_t plugin;
    const clap_host_t* host;
    // Both host extension pointers stay null until probe_init asks the host for them.
    const clap_host_params_t* host_params = nullptr;
    const clap_host_thread_check_t* thread_check = nullptr;
    // Set once by factory_create from the chosen descriptor; it picks the port layout and the note
    // dialects.
    bool mono;
    // Written on activate and deactivate and read by params_flush, which may run on the audio
    // thread, so it is atomic; it decides which thread the flush must be on.
    std::atomic<bool> active{false};
};

Probe* from(const clap_plugin_t* plugin) {
    return static_cast<Probe*>(plugin->plugin_data);
}

// A host without the params extension gets no flush request, so its counters stay unchanged.
void request_flush(Probe* probe) {
    if (probe->host_params != nullptr) {
        probe->host_params->request_flush(probe->host);
    }
}

// Looks up both host extensions; initialisation fails when the host lacks thread-check, which
// params_flush later calls without a null check.
bool CLAP_ABI probe_init(const clap_plugin_t* plugin) {
    Probe* probe = from(plugin);
    probe->host_params = static_cast<const clap_host_params_t*>(
        probe->host->get_extension(probe->host, CLAP_EXT_PARAMS));
    probe->thread_check = static_cast<const clap_host_thread_check_t*>(
        probe->host->get_extension(probe->host, CLAP_EXT_THREAD_CHECK));
    return probe->thread_check != nullptr;
}

void CLAP_ABI probe_destroy(const clap_plugin_t* plugin) {
    delete from(plugin);
}

// The flag is set before the request, so a flush the host runs in response is judged as an active
// one, expected on the audio thread.
bool CLAP_ABI probe_activate(const clap_plugin_t* plugin, double, uint32_t, uint32_t) {
    from(plugin)->active = true;
    request_flush(from(plugin));
    return true;
}

// Clearing the flag first makes the flush that follows expected on the main thread.
void CLAP_ABI probe_deactivate(const clap_plugin_t* plugin) {
    from(plugin)->active = false;
    request_flush(from(plugin));
}

// Processing start, processing stop and reset have no state to touch.
bool CLAP_ABI probe_start_processing(const clap_plugin_t*) {
    return true;
}

void CLAP_ABI probe_stop_processing(const clap_plugin_t*) {}

void CLAP_ABI probe_reset(const clap_plugin_t*) {}

// Blocks the calling thread on the first call in the whole library when both variables are set;
// the static flag is shared by every instance, so later calls, and those of the other probe, pass
// straight through.
void hold_first_block() {
    static std::atomic<bool> held{false};
    const char* started = std::getenv("E2E_PROBE_STARTED");
    const char* gate = std::getenv("E2E_PROBE_GATE");
    // exchange sets the flag and returns its old value, so only one caller gets past this check
    // even when two threads arrive together.
    if (started == nullptr || gate == nullptr || held.exchange(true)) {
        return;
    }
    // Opening for writing creates the empty marker file the test waits for; if it cannot be
    // created, the wait below still runs.
    if (std::FILE* file = std::fopen(started, "w")) {
        std::fclose(file);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    struct stat info {};
    // stat succeeds once the gate file exists; polling every millisecond, the loop ends then or
    // when the minute runs out, whichever comes first.
    while (::stat(gate, &info) != 0 && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

// Writes nothing into the output buffers and keeps asking to continue, so only the first block can
// be held.
clap_process_status CLAP_ABI probe_process(const clap_plugin_t*, const clap_process_t*) {
    hold_first_block();
    return CLAP_PROCESS_CONTINUE;
}

// audio ports

uint32_t CLAP_ABI audio_ports_count(const clap_plugin_t*, bool is_input) {
    // No audio inputs and one output.
    return is_input ? 0 : 1;
}

bool CLAP_ABI audio_ports_get(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                              clap_audio_port_info_t* info) {
    // Only output index 0 exists; any other request is refused.
    if (is_input || index != 0) {
        return false;
    }
    const bool mono = from(plugin)->mono;
    *info = {};
    info->id = 7;
    // snprintf truncates to the fixed name buffer and always terminates it.
    std::snprintf(info->name, sizeof info->name, "%s", mono ? "mono out" : "stereo out");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = mono ? 1 : 2;
    info->port_type = mono ? CLAP_PORT_MONO : CLAP_PORT_STEREO;
    // CLAP_INVALID_ID: the output shares no buffer with an input.
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

const clap_plugin_audio_ports_t kAudioPorts = {audio_ports_count, audio_ports_get};

// note ports

uint32_t CLAP_ABI note_ports_count(const clap_plugin_t*, bool is_input) {
    // One note input and no note outputs.
    return is_input ? 1 : 0;
}

bool CLAP_ABI note_ports_get(const clap_plugin_t* plugin, uint32_t index, bool is_input,
                             clap_note_port_info_t* info) {
    if (!is_input || index != 0) {
        return false;
    }
    *info = {};
    info->id = 3;
    // Both variants take CLAP notes; only the stereo one adds MIDI, and both prefer CLAP.
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP;
    if (!from(plugin)->mono) {
        info->supported_dialects |= CLAP_NOTE_DIALECT_MIDI;
    }
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    std::snprintf(info->name, sizeof info->name, "notes");
    return true;
}

const clap_plugin_note_ports_t kNotePorts = {note_ports_count, note_ports_get};

// params: one parameter, 0 to 1

uint32_t CLAP_ABI params_count(const clap_plugin_t*) {
    return 1;
}

bool CLAP_ABI params_get_info(const clap_plugin_t*, uint32_t index, clap_param_info_t* info) {
    if (index != 0) {
        return false;
    }
    *info = {};
    info->id = 0;
    // The zeroing left min_value and default_value at 0, so the range is 0 to 1.
    info->flags = CLAP_PARAM_IS_AUTOMATABLE;
    std::snprintf(info->name, sizeof info->name, "Level");
    info->max_value = 1.0;
    return true;
}

bool CLAP_ABI params_get_value(const clap_plugin_t*, clap_id id, double* value) {
    *value = 0.0;
    return id == 0;
}

// No text conversion in either direction.
bool CLAP_ABI params_value_to_text(const clap_plugin_t*, clap_id, double, char*, uint32_t) {
    return false;
}

bool CLAP_ABI params_text_to_value(const clap_plugin_t*, clap_id, const char*, double*) {
    return false;
}

// Judges only where it runs: incoming events are ignored, and the output gets either nothing plus
// a restart request, or one value event.
void CLAP_ABI params_flush(const clap_plugin_t* plugin, const clap_input_events_t*,
                           const clap_output_events_t* out) {
    Probe* probe = from(plugin);
    // thread_check is non-null here because probe_init fails without it.
    const bool in_place = probe->active ? probe->thread_check->is_audio_thread(probe->host)
                                        : probe->thread_check->is_main_thread(probe->host);
    if (!in_place) {
        probe->host->request_restart(probe->host);
        return;
    }
    clap_event_param_value_t value{};
    // Header fields in order: event size, time 0, core event space, param-value type, no flags.
    value.header = {sizeof value, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    value.param_id = 0;
    // The -1 values are CLAP wildcards, so the event applies to every note, port, channel and key;
    // the value itself stays 0 from the zeroing.
    value.note_id = -1;
    value.port_index = -1;
    value.channel = -1;
    value.key = -1;
    out->try_push(out, &value.header);
}

const clap_plugin_params_t kParams = {params_count,         params_get_info,      params_get_value,
                                      params_value_to_text, params_text_to_value, params_flush};

// Offers the three extensions above; any other id gets null.
const void* CLAP_ABI probe_get_extension(const clap_plugin_t*, const char* id) {
    if (std::strcmp(id, CLAP_EXT_AUDIO_PORTS) == 0) {
        return &kAudioPorts;
    }
    if (std::strcmp(id, CLAP_EXT_NOTE_PORTS) == 0) {
        return &kNotePorts;
    }
    if (std::strcmp(id, CLAP_EXT_PARAMS) == 0) {
        return &kParams;
    }
    return nullptr;
}

void CLAP_ABI probe_on_main_thread(const clap_plugin_t*) {}

// the factory

const char* kFeatures[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, nullptr};
// Order matters: factory_create marks the second entry as the mono variant, and factory_descriptor
// hands the entries out by index. The leading triple is the CLAP version each descriptor declares.
const clap_plugin_descriptor_t kDescriptors[] = {
    {{1, 1, 8},
     "probe.stereo",
     "Probe Stereo",
     "Probe Makers",
     "",
     "",
     "",
     "1.0",
     "a stereo probe",
     kFeatures},
    {{1, 1, 8},
     "probe.mono",
     "Probe Mono",
     "Probe Makers",
     "",
     "",
     "",
     "1.0",
     "a mono probe",
     kFeatures},
};

// Must match the length of kDescriptors.
uint32_t CLAP_ABI factory_count(const clap_plugin_factory_t*) {
    return 2;
}

const clap_plugin_descriptor_t* CLAP_ABI factory_descriptor(const clap_plugin_factory_t*,
                                                            uint32_t index) {
    return index < 2 ? &kDescriptors[index] : nullptr;
}

const clap_plugin_t* CLAP_ABI factory_create(const clap_plugin_factory_t*, const clap_host_t* host,
                                             const char* id) {
    // Linear search by id; an unknown id creates nothing and returns null.
    for (const clap_plugin_descriptor_t& descriptor : kDescriptors) {
        if (std::strcmp(id, descriptor.id) != 0) {
            continue;
        }
        // Value-initialised, so the extension pointers start null and active false; probe_destroy
        // deletes it.
        auto* probe = new Probe{};
        probe->host = host;
        // Compares addresses, so the mono flag depends on the entry's position, not on its id
        // text.
        probe->mono = &descriptor == &kDescriptors[1];
        // plugin_data is the Probe itself, which from() casts back.
        probe->plugin = {&descriptor,
                         probe,
                         probe_init,
                         probe_destroy,
                         probe_activate,
                         probe_deactivate,
                         probe_start_processing,
                         probe_stop_processing,
                         probe_reset,
                         probe_process,
                         probe_get_extension,
                         probe_on_main_thread};
        // The returned handle is a member of the heap Probe, so it lives until destroy.
        return &probe->plugin;
    }
    return nullptr;
}

const clap_plugin_factory_t kFactory = {factory_count, factory_descriptor, factory_create};

bool CLAP_ABI entry_init(const char*) {
    return true;
}
void CLAP_ABI entry_deinit() {}
// Only the plug-in factory is offered; other factory ids get null.
const void* CLAP_ABI entry_get_factory(const char* id) {
    return std::strcmp(id, CLAP_PLUGIN_FACTORY_ID) == 0 ? &kFactory : nullptr;
}

} // namespace

// Default visibility keeps the clap_entry symbol exported, so a host can find it by name after
// loading the library.
extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory};
