#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <new>

namespace {

// Registers the instance's host interfaces, keeping only those whose functions are all present.
void fetch_host_interfaces(my_plug_t& plug) {
    plug.host_voice_info = host_extension<clap_host_voice_info_t>(plug.host, CLAP_EXT_VOICE_INFO);
    plug.host_state = host_extension<clap_host_state_t>(plug.host, CLAP_EXT_STATE);
    plug.host_params = host_extension<clap_host_params_t>(plug.host, CLAP_EXT_PARAMS);
    plug.host_gui = host_extension<clap_host_gui_t>(plug.host, CLAP_EXT_GUI);
}

bool init_internal(velmora::NERUWrapper&, std::uint64_t, std::uint64_t, const ProductIdentity&) {
    return false;
}

} // namespace

bool CLAP_ABI plugin_init(const clap_plugin_t* plugin) {
    my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr) {
        return false;
    }
    fetch_host_interfaces(*plug);

    auto* wrapper = new (std::nothrow) velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
    if (wrapper == nullptr) {
        return false;
    }
    delete plug->engine;
    plug->engine = wrapper;
    wrapper->notify_registration.callback = engine_notify;
    wrapper->notify_registration.user = plug;
    wrapper->notify_registration.value = 240;

    return init_internal(*wrapper, plug->sample_rate, plug->max_frames, kProductIdentity);
}
