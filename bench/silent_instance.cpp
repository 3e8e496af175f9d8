/*
 * Builds a plug-in instance through the real factory, then gives it an engine wrapper whose
 * dispatch does nothing and returns 0, so processing times only the plug-in's own code; the caller
 * destroys the instance.
 */
#include "bench/bench.h"
#include "entry/factory.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"

namespace {

std::int32_t QUORVAL_CALL silent_engine(std::uint64_t, std::int32_t, void*, void*, std::int64_t,
                                        std::int32_t, std::int32_t, std::int32_t, float) {
    return 0;
}

} // namespace

const clap_plugin_t* create_silent_instance(const clap_host_t* host) {
    entry_init(nullptr);
    const clap_plugin_t* plugin = create_instance(host, &plugin_descriptor);
    my_plug_t* plug = plugin_from(plugin);
    plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
    plug->engine->dispatch = silent_engine;
    plug->engine->instance_handle = 1;
    plug->time_info = new TimeInfo(new_time_info());
    return plugin;
}
