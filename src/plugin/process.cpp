#include "plugin/callbacks.h"
#include "plugin/plugin.h"

clap_process_status CLAP_ABI plugin_process(const clap_plugin_t*, const clap_process_t*) {
    return CLAP_PROCESS_CONTINUE;
}
