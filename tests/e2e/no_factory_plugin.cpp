// A library that exports clap_entry but hands out no plug-in factory.

#include <clap/entry.h>

namespace {

bool CLAP_ABI entry_init(const char*) {
    return true;
}
void CLAP_ABI entry_deinit() {}
const void* CLAP_ABI entry_get_factory(const char*) {
    return nullptr;
}

} // namespace

extern "C" __attribute__((visibility("default"))) const clap_plugin_entry_t clap_entry = {
    CLAP_VERSION_INIT, entry_init, entry_deinit, entry_get_factory};
