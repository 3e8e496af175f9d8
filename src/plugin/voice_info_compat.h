#pragma once

// The voice-info extension of CLAP 1.1.8, for header trees that predate it. The layout is the
// CLAP ABI's; it is only used when the configured tree lacks clap/ext/voice-info.h.

#include <clap/host.h>
#include <clap/plugin.h>

static CLAP_CONSTEXPR const char CLAP_EXT_VOICE_INFO[] = "clap.voice-info";

#ifdef __cplusplus
extern "C" {
#endif

enum {
    // Allows the host to send overlapping NOTE_ON events; the plug-in tells them apart by
    // note id.
    CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES = 1 << 0,
};

typedef struct clap_voice_info {
    uint32_t voice_count;
    uint32_t voice_capacity;
    uint64_t flags;
} clap_voice_info_t;

typedef struct clap_plugin_voice_info {
    // [main-thread && plugin-active]
    bool(CLAP_ABI* get)(const clap_plugin_t* plugin, clap_voice_info_t* info);
} clap_plugin_voice_info_t;

typedef struct clap_host_voice_info {
    // Tells the host that the voice info has changed.
    // [main-thread]
    void(CLAP_ABI* changed)(const clap_host_t* host);
} clap_host_voice_info_t;

#ifdef __cplusplus
}
#endif
