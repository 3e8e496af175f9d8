#include "extensions/extensions.h"

namespace {

bool CLAP_ABI state_save(const clap_plugin_t*, const clap_ostream_t*) { return false; }

bool CLAP_ABI state_load(const clap_plugin_t*, const clap_istream_t*) { return false; }

} // namespace

const clap_plugin_state_t state_extension = {
    state_save,
    state_load,
};
