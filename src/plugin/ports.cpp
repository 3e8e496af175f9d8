/*
 * Answers the host's port, latency and voice queries for the instrument. It declares one stereo
 * main output with no in-place pair, and one note input that accepts CLAP, MIDI, MPE and MIDI 2
 * notes with CLAP preferred. Latency and voice counts come from the instance that plugin_from
 * finds. The four const tables at the end hand these functions to the host in the order the CLAP
 * structs define.
 */
#include "plugin/ports.h"

#include "plugin/plugin.h"

#include <cstdio>

namespace {

// The engine's usual voice capacity; an engine that reports more voices raises it, since CLAP
// wants the count never above the capacity.
constexpr std::uint32_t kVoiceCapacity = 9;

std::uint32_t CLAP_ABI audio_ports_count(const clap_plugin_t*, bool is_input) {
    return is_input ? 0 : 1;
}

bool CLAP_ABI audio_ports_get(const clap_plugin_t*, std::uint32_t index, bool is_input,
                              clap_audio_port_info_t* info) {
    // Only output index 0 exists, so an input query, any other index or a null record returns
    // false and leaves info untouched.
    if (index != 0 || is_input || info == nullptr) {
        return false;
    }
    info->id = 0;
    std::snprintf(info->name, sizeof(info->name), "%s", "main");
    info->flags = CLAP_AUDIO_PORT_IS_MAIN;
    info->channel_count = 2;
    info->port_type = CLAP_PORT_STEREO;
    info->in_place_pair = CLAP_INVALID_ID;
    return true;
}

std::uint32_t CLAP_ABI note_ports_count(const clap_plugin_t*, bool is_input) {
    return is_input ? 1 : 0;
}

bool CLAP_ABI note_ports_get(const clap_plugin_t*, std::uint32_t index, bool is_input,
                             clap_note_port_info_t* info) {
    // The mirror of the audio side: only input index 0 exists here.
    if (index != 0 || !is_input || info == nullptr) {
        return false;
    }
    info->id = 0;
    info->supported_dialects = CLAP_NOTE_DIALECT_CLAP | CLAP_NOTE_DIALECT_MIDI |
                               CLAP_NOTE_DIALECT_MIDI_MPE | CLAP_NOTE_DIALECT_MIDI2;
    info->preferred_dialect = CLAP_NOTE_DIALECT_CLAP;
    std::snprintf(info->name, sizeof(info->name), "%s", "My Port Name");
    return true;
}

std::uint32_t CLAP_ABI latency_get(const clap_plugin_t* plugin) {
    const my_plug_t* plug = plugin_from(plugin);
    // A foreign or null plugin record reports zero latency instead of failing.
    return plug != nullptr ? plug->latency : 0;
}

bool CLAP_ABI voice_info_get(const clap_plugin_t* plugin, clap_voice_info_t* info) {
    const my_plug_t* plug = plugin_from(plugin);
    if (plug == nullptr || info == nullptr) {
        return false;
    }
    // Loaded once so that count and capacity agree even if an engine notification changes
    // voice_count between the two uses.
    const std::uint32_t count = plug->voice_count.load();
    info->voice_count = count;
    // The capacity is never below the count: a count of 12 gives a capacity of 12, and a count of
    // 4 gives 9.
    info->voice_capacity = count > kVoiceCapacity ? count : kVoiceCapacity;
    info->flags = CLAP_VOICE_INFO_SUPPORTS_OVERLAPPING_NOTES;
    return true;
}

} // namespace

const clap_plugin_audio_ports_t audio_ports_extension = {
    audio_ports_count,
    audio_ports_get,
};

const clap_plugin_note_ports_t note_ports_extension = {
    note_ports_count,
    note_ports_get,
};

const clap_plugin_latency_t latency_extension = {
    latency_get,
};

const clap_plugin_voice_info_t voice_info_extension = {
    voice_info_get,
};
