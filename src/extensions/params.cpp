#include "extensions/extensions.h"

namespace {

std::uint32_t CLAP_ABI params_count(const clap_plugin_t*) { return 0; }

bool CLAP_ABI params_get_info(const clap_plugin_t*, std::uint32_t, clap_param_info_t*) {
    return false;
}

bool CLAP_ABI params_get_value(const clap_plugin_t*, clap_id, double*) { return false; }

bool CLAP_ABI params_value_to_text(const clap_plugin_t*, clap_id, double, char*, std::uint32_t) {
    return false;
}

bool CLAP_ABI params_text_to_value(const clap_plugin_t*, clap_id, const char*, double*) {
    return false;
}

void CLAP_ABI params_flush(const clap_plugin_t*, const clap_input_events_t*,
                           const clap_output_events_t*) {}

} // namespace

const clap_plugin_params_t params_extension = {
    params_count,         params_get_info,      params_get_value,
    params_value_to_text, params_text_to_value, params_flush,
};
