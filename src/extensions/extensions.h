#pragma once

#include "plugin/clap_api.h"

// The static tables of the host-facing extensions, shared by every instance.
extern const clap_plugin_params_t params_extension;
extern const clap_plugin_state_t state_extension;
extern const clap_plugin_gui_t gui_extension;

struct my_plug_t;

// [main-thread] Lists anew the engine slots shown to the host, before the host is asked to
// rescan its parameters.
void rebuild_host_params(my_plug_t& plug) noexcept;
