// The one symbol the plug-in library exports.

#include "entry/factory.h"

extern "C" CLAP_EXPORT const clap_plugin_entry_t clap_entry = {
    kPluginClapVersion,
    entry_init,
    entry_deinit,
    entry_get_factory,
};
