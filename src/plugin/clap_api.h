#pragma once

// The CLAP declarations the plug-in uses, from the configured CLAP header tree.

#include <clap/entry.h>
#include <clap/events.h>
#include <clap/ext/audio-ports.h>
#include <clap/ext/gui.h>
#include <clap/ext/latency.h>
#include <clap/ext/note-ports.h>
#include <clap/ext/params.h>
#include <clap/ext/state.h>
#include <clap/ext/thread-check.h>
#include <clap/host.h>
#include <clap/plugin-factory.h>
#include <clap/plugin-features.h>
#include <clap/plugin.h>
#include <clap/process.h>

#if __has_include(<clap/ext/voice-info.h>)
#include <clap/ext/voice-info.h>
#else
#include "plugin/voice_info_compat.h"
#endif

// The interface version this plug-in implements, whatever header tree it was built with.
inline constexpr clap_version_t kPluginClapVersion = {1, 1, 8};
