#pragma once

#include "plugin/clap_api.h"

// The instrument's shape: one stereo output, one note input, no latency, the engine's voices.
extern const clap_plugin_audio_ports_t audio_ports_extension;
extern const clap_plugin_note_ports_t note_ports_extension;
extern const clap_plugin_latency_t latency_extension;
extern const clap_plugin_voice_info_t voice_info_extension;
