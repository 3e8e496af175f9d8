#pragma once

#include "engine/quorval_protocol.h"
#include "notifier.h"
#include "params.h"
#include "voice.h"

#include <array>
#include <cstdint>

// The polyphonic synthesizer of one engine instance: a fixed pool of voices, the block's events
// applied at their sample offsets, a tempo-synced LFO, and the voice count and controller moves
// handed to the notifier. Everything here runs on the audio thread apart from setSampleRate and
// silence, which the host calls while it does not process; nothing allocates or waits.

namespace quorval {

inline constexpr std::size_t kVoiceCapacity = 32;
// A note's channel or port that is not known, and the wildcard of a note-off.
inline constexpr std::uint16_t kAnyPlace = 0xFFFF;

class Synth {
public:
    Synth(ParamStore& store, Notifier& sink) noexcept : params(store), notifier(sink) {}

    // Rates outside 1 kHz to 1.536 MHz are refused (false) and change nothing.
    bool setSampleRate(double rate) noexcept;
    double sampleRate() const noexcept { return sample_rate; }

    // Ends every voice at once, lifts the pedal and centres the bend.
    void silence() noexcept;
    // [audio-thread] Silences and reports the voice count.
    void stop() noexcept;

    // [audio-thread] Renders block.frames frames into both output buffers (overwriting them),
    // applying each event at its sample offset. False when the block has no two outputs.
    bool process(const EngineProcessBlock& block) noexcept;

    // [audio-thread] The event operations, applied at the current render position.
    // `channel` and `port` are the note's as the plug-in's event carried them; kAnyPlace in
    // either means the note's place is not known (MIDI messages carry no port). The channel is
    // also the MIDI channel (0 to 15) whose controllers shape the note; any other number uses
    // channel 0's.
    void noteOn(std::int32_t key, std::int32_t note_field, float velocity,
                std::uint16_t channel = 0, std::uint16_t port = kAnyPlace) noexcept;
    // Ends the notes an event addresses (see the protocol header): by id whatever the key, else
    // by key; kAnyPlace in channel or port (and -1 as key) is a wildcard.
    void noteOff(std::int32_t key, std::int32_t note_field, std::uint16_t channel = kAnyPlace,
                 std::uint16_t port = kAnyPlace) noexcept;
    // A MIDI note-off: every held note on the key and channel, whatever its id or port.
    void midiNoteOff(std::int32_t key, std::uint16_t channel) noexcept;
    // Expressions and per-note modulation reach the notes whose note field, channel and port
    // are the event's (kAnyPlace a wildcard, as for note-offs).
    void expression(std::int32_t note_field, std::int32_t id, float value,
                    std::uint16_t channel = kAnyPlace, std::uint16_t port = kAnyPlace) noexcept;
    void paramValue(std::int32_t slot, float value) noexcept;
    void paramModulation(std::int32_t slot, std::int32_t note_field, float amount,
                         std::uint16_t channel = kAnyPlace,
                         std::uint16_t port = kAnyPlace) noexcept;
    void controller(std::uint8_t channel, std::uint8_t number, std::uint8_t value) noexcept;
    void pitchBend(std::uint8_t low, std::uint8_t high) noexcept;

    std::uint32_t soundingVoices() const noexcept;
    // The Polyphony parameter as a voice count: the notes that may sound at once.
    std::uint32_t polyphony() const noexcept;

private:
    // The parameter values of one chunk.
    struct Snapshot {
        float volume, pan, detune, mix, cutoff, resonance, lfo_depth;
        float attack, decay, sustain, release, bend_range, glide;
        Wave wave1, wave2;
    };
    Snapshot snapshot() const noexcept;
    VoiceControls controlsFor(const Voice& voice, const Snapshot& values) const noexcept;
    float modulated(std::int32_t slot, float value, const Voice& voice) const noexcept;

    void stepLfoPhase(std::uint32_t frames) noexcept;
    void advanceLfo(std::uint32_t frames) noexcept;
    void renderSpan(float* left, float* right, std::uint32_t frames) noexcept;
    void renderChunk(float* left, float* right, std::uint32_t frames) noexcept;
    void releaseVoice(Voice& voice) noexcept;
    // The voice is at `channel` and `port`: it carries them, or either side does not know its.
    static bool placed(const Voice& voice, std::uint16_t channel, std::uint16_t port) noexcept;
    // Releases the voice, or holds it for the pedal.
    void endVoice(Voice& voice) noexcept;
    Voice& voiceForNewNote(bool& taken_over) noexcept;
    void setFromController(std::int32_t slot, float value) noexcept;
    void readTime(const TimeInfo* time) noexcept;
    void reportVoiceCount() noexcept;

    // A MIDI channel's volume (7), pan (10) and expression (11). They shape the notes of their
    // channel on top of the patch's Volume and Pan, and belong to the performance, not to the
    // patch: they are neither parameters, nor reported to the host, nor saved in the state. A
    // host that sends 127, 64 and 127 (or none at all) hears the patch as it is.
    struct ChannelControls {
        std::uint8_t volume = 127;
        std::uint8_t pan = 64;
        std::uint8_t expression = 127;
    };

    ParamStore& params;
    Notifier& notifier;
    std::array<ChannelControls, 16> channels{};
    std::array<Voice, kVoiceCapacity> voices{};
    double sample_rate = 44100.0;

    std::uint64_t note_counter = 0;
    std::uint64_t release_counter = 0;
    std::array<float, kModSlots.size()> global_modulation{};
    float bend = 0.0f; // -1 to 1, times the bend range in semitones
    bool pedal_down = false;
    float last_key = -1.0f; // where the next note glides from
    double lfo_phase = 0.0;
    double lfo_step = 0.0; // cycles per sample in this block
    float lfo_value = 0.0f;
    // The voice count the host was last told; 0 before the first.
    std::uint32_t reported_voices = 0;
    // No voice sounds and the host knows it: a block without events is silence.
    bool idle = false;
};

} // namespace quorval
