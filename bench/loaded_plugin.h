#pragma once

#include "plugin/clap_api.h"

#include <cstdint>

// The plug-in module as a host loads it; the engine comes from the registry file that
// VELMORA_REGISTRY_FILE names (make bench points it at the demo installation).
class LoadedModule {
public:
    LoadedModule();
    ~LoadedModule();
    LoadedModule(const LoadedModule&) = delete;
    LoadedModule& operator=(const LoadedModule&) = delete;

    // Null when the module loaded; otherwise what went wrong.
    const char* error() const { return error_; }

    // An instance after init, activate and start_processing at `rate` with blocks of up to
    // `max_frames`; null (and error() set) when a step fails. The caller ends it with finish().
    const clap_plugin_t* start(const clap_host_t* host, double rate, std::uint32_t max_frames);
    // A new instance, not yet initialised; null (and error() set) when the factory makes none.
    // The caller destroys it.
    const clap_plugin_t* create(const clap_host_t* host);
    static void finish(const clap_plugin_t* plugin);

private:
    void* library_ = nullptr;
    const clap_plugin_entry_t* entry_ = nullptr;
    const clap_plugin_factory_t* factory_ = nullptr;
    const char* error_ = nullptr;
};

// A host that offers no extension and ignores every request.
extern const clap_host_t bench_host;

// Output events that a host accepts and forgets.
extern const clap_output_events_t accepting_output;

// The transport of a song playing in 4/4 at 120 BPM.
clap_event_transport_t playing_transport();
