#pragma once

#include "plugin/clap_api.h"

// The library's face before any instance exists: the entry's functions, the one factory and the
// one descriptor. entry.cpp exports them as clap_entry.

// Fills the descriptor; always true.
bool CLAP_ABI entry_init(const char* plugin_path);
void CLAP_ABI entry_deinit();
// The plug-in factory for "clap.plugin-factory", null for any other id.
const void* CLAP_ABI entry_get_factory(const char* factory_id);

extern const clap_plugin_descriptor_t plugin_descriptor;
