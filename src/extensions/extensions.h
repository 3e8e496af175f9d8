#pragma once

#include "plugin/clap_api.h"

// The static tables of the host-facing extensions, shared by every instance.
extern const clap_plugin_params_t params_extension;
extern const clap_plugin_state_t state_extension;
extern const clap_plugin_gui_t gui_extension;

#include <cstdint>
#include <vector>

struct my_plug_t;

// [main-thread] Lists anew the engine slots shown to the host, before the host is asked to
// rescan its parameters.
void rebuild_host_params(my_plug_t& plug) noexcept;

// [main-thread] The host's parameter list, built first if it is empty.
const std::vector<std::uint32_t>& host_param_list(my_plug_t& plug) noexcept;

// [main-thread] Describes the engine's parameters anew and compares them with what the host was
// shown (ids, names, modules, ranges, defaults, flags and cookies); true when nothing but values
// can differ. The host's list is built first if it never was: a host that has not read it yet
// knows nothing that could be stale. Failing to describe (out of memory) counts as a change.
bool host_params_unchanged(my_plug_t& plug) noexcept;
