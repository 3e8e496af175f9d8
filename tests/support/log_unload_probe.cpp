// A library built from the core that opens the process log on request, so that a test can
// unload it and find the log closed, as a host unloading the plug-in would.

#include "support/log.h"

#include <clap/private/macros.h>

extern "C" CLAP_EXPORT void probe_init_log(const char* vendor, const char* product_name) {
    velmora::init_log(vendor, product_name, false, false, 0xFA96);
    velmora::log_info("probe");
}
