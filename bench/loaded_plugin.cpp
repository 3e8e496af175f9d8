/*
 * Loads the plug-in module as a host would: dlopen, then clap_entry and its init, then the plug-in
 * factory, keeping the first failure in error_. start runs create, init, activate and
 * start_processing in that order and destroys the instance if a step fails. finish runs
 * stop_processing, deactivate and destroy. bench_host, accepting_output and playing_transport are
 * shared fixtures that need no state.
 */
#include "bench/loaded_plugin.h"

#include <dlfcn.h>

namespace {

const void* CLAP_ABI no_extension(const clap_host_t*, const char*) {
    return nullptr;
}
void CLAP_ABI no_request(const clap_host_t*) {}
bool CLAP_ABI accept_event(const clap_output_events_t*, const clap_event_header_t*) {
    return true;
}

} // namespace

// get_extension answers null for every id, and request_restart, request_process and
// request_callback all point at no_request.
const clap_host_t bench_host{
    CLAP_VERSION_INIT, nullptr,    "lyreon bench", "Velmora Sonics, Inc", "", "1.0", no_extension,
    no_request,        no_request, no_request};

const clap_output_events_t accepting_output{nullptr, accept_event};

clap_event_transport_t playing_transport() {
    clap_event_transport_t transport{};
    transport.header = {sizeof transport, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_TRANSPORT, 0};
    // The flags mark which fields hold values. The positions in the song stay zero from the value
    // initialisation above.
    transport.flags = CLAP_TRANSPORT_HAS_TEMPO | CLAP_TRANSPORT_HAS_BEATS_TIMELINE |
                      CLAP_TRANSPORT_HAS_TIME_SIGNATURE | CLAP_TRANSPORT_IS_PLAYING;
    transport.tempo = 120.0;
    transport.tsig_num = 4;
    transport.tsig_denom = 4;
    return transport;
}

LoadedModule::LoadedModule() {
    // RTLD_NOW resolves every symbol at load, so a missing symbol fails here rather than
    // mid-benchmark. RTLD_LOCAL keeps the module's symbols out of the global namespace.
    library_ = dlopen(VELMORA_PLUGIN_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (library_ == nullptr) {
        error_ = dlerror();
        return;
    }
    entry_ = static_cast<const clap_plugin_entry_t*>(dlsym(library_, "clap_entry"));
    // entry_ is cleared when init fails so that the destructor never calls deinit on an entry that
    // was not initialised.
    if (entry_ == nullptr || !entry_->init(VELMORA_PLUGIN_MODULE)) {
        entry_ = nullptr;
        error_ = "the module has no working clap_entry";
        return;
    }
    factory_ =
        static_cast<const clap_plugin_factory_t*>(entry_->get_factory(CLAP_PLUGIN_FACTORY_ID));
    if (factory_ == nullptr) {
        error_ = "the module has no plug-in factory";
    }
}

LoadedModule::~LoadedModule() {
    if (entry_ != nullptr) {
        // deinit runs before dlclose because the entry's code lives in the library being unloaded.
        entry_->deinit();
    }
    if (library_ != nullptr) {
        dlclose(library_);
    }
}

const clap_plugin_t* LoadedModule::create(const clap_host_t* host) {
    if (factory_ == nullptr) {
        return nullptr;
    }
    const clap_plugin_t* plugin =
        factory_->create_plugin(factory_, host, factory_->get_plugin_descriptor(factory_, 0)->id);
    if (plugin == nullptr) {
        error_ = "the factory made no instance";
    }
    return plugin;
}

const clap_plugin_t* LoadedModule::start(const clap_host_t* host, double rate,
                                         std::uint32_t max_frames) {
    const clap_plugin_t* plugin = create(host);
    if (plugin == nullptr) {
        return nullptr;
    }
    if (!plugin->init(plugin)) {
        error_ = "the plug-in's init failed: is VELMORA_REGISTRY_FILE set to the demo build's "
                 "registry.reg?";
        plugin->destroy(plugin);
        return nullptr;
    }
    if (!plugin->activate(plugin, rate, max_frames, max_frames) ||
        !plugin->start_processing(plugin)) {
        error_ = "the plug-in did not start processing";
        plugin->destroy(plugin);
        return nullptr;
    }
    return plugin;
}

void LoadedModule::finish(const clap_plugin_t* plugin) {
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
}
