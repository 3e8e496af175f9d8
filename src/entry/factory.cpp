/*
 * Builds the CLAP entry's side of the plug-in. `entry_init` writes the descriptor id from the
 * vendor and product names, and `entry_get_factory` returns the single plug-in factory for the
 * plug-in factory id. That factory reports one plug-in and creates instances only for hosts of
 * CLAP major version 1 or later that ask for the descriptor's id. Until `entry_init` runs, the id
 * is an empty string.
 */
#include "entry/factory.h"

#include "plugin/plugin.h"
#include "plugin/product.h"

#include <cstdio>
#include <cstring>

namespace {

// Static storage starts zeroed, so the id reads as empty before `entry_init`. `snprintf` keeps it
// to at most 127 characters plus a NUL.
char descriptor_id[128];

// Null-terminated, as the CLAP feature list must be.
const char* kFeatures[] = {CLAP_PLUGIN_FEATURE_INSTRUMENT, nullptr};

constexpr const char* kHelpUrl = "https://www.velmorasonics.com/support";
constexpr const char* kManualUrl = "https://www.velmorasonics.com/manuals/Bravuna-Lyreon.pdf";

std::uint32_t CLAP_ABI factory_get_plugin_count(const clap_plugin_factory_t*) { return 1; }

// The index is ignored, because the count is always one.
const clap_plugin_descriptor_t* CLAP_ABI factory_get_plugin_descriptor(
    const clap_plugin_factory_t*, std::uint32_t) {
    return &plugin_descriptor;
}

const clap_plugin_t* CLAP_ABI factory_create_plugin(const clap_plugin_factory_t*,
                                                    const clap_host_t* host,
                                                    const char* plugin_id) {
    if (host == nullptr || host->clap_version.major < 1) {
        return nullptr;
    }
    if (plugin_id == nullptr || std::strcmp(plugin_id, plugin_descriptor.id) != 0) {
        return nullptr;
    }
    return create_instance(host, &plugin_descriptor);
}

const clap_plugin_factory_t plugin_factory = {
    factory_get_plugin_count,
    factory_get_plugin_descriptor,
    factory_create_plugin,
};

} // namespace

// Complete once entry init has run; every field but the id points at constant text.
const clap_plugin_descriptor_t plugin_descriptor = {
    kPluginClapVersion,
    descriptor_id,
    kProductIdentity.product_name,
    kProductIdentity.vendor,
    kHelpUrl,
    kManualUrl,
    kHelpUrl,
    VELMORA_PRODUCT_VERSION,
    "A sampled and synthesised lyre instrument played by the Quorval Engine.",
    kFeatures,
};

// The plug-in path argument is unused, and initialisation always succeeds.
bool CLAP_ABI entry_init(const char*) {
    std::snprintf(descriptor_id, sizeof(descriptor_id), "com.%s.%s", kProductIdentity.vendor,
                  kProductIdentity.product_name);
    return true;
}

void CLAP_ABI entry_deinit() {}

const void* CLAP_ABI entry_get_factory(const char* factory_id) {
    if (factory_id != nullptr && std::strcmp(factory_id, CLAP_PLUGIN_FACTORY_ID) == 0) {
        return &plugin_factory;
    }
    return nullptr;
}
