#pragma once

#include "plugin/clap_api.h"

// The digest benchmark writes its test files once per run; main removes them at exit.
void remove_digest_test_files();

// An instance made through the factory and set up as a successful init leaves it, over an engine
// that answers every operation with success and renders nothing: the plug-in's own work alone.
// The caller destroys it.
const clap_plugin_t* create_silent_instance(const clap_host_t* host);
