#pragma once

#include "params.h"

#include <array>
#include <cstdint>

// One voice of the synthesizer: two band-limited oscillators, a resonant low-pass filter and an
// amplitude envelope, rendered in short chunks. Everything a voice needs for a chunk arrives in
// a VoiceControls record computed once per chunk by the synth; within the chunk gains, mix and
// filter coefficients move in straight lines so that control changes do not click.
// [audio-thread] throughout.

namespace quorval {

enum class Wave : std::uint8_t { Sine, Saw, Square };

// The voice's sound for one chunk, before smoothing.
struct VoiceControls {
    float phase_step1 = 0.0f; // cycles per sample of oscillator 1
    float phase_step2 = 0.0f; // cycles per sample of oscillator 2
    Wave wave1 = Wave::Saw;
    Wave wave2 = Wave::Saw;
    float mix = 0.0f; // 0 = oscillator 1 only, 1 = oscillator 2 only
    float cutoff_hz = 1000.0f;
    float lfo_octaves = 0.0f; // the LFO's depth: octaves the cutoff moves at full swing
    float lfo = 0.0f;         // the LFO's value, -1 to 1, not smoothed
    float resonance = 0.0f;   // 0 to 1
    float gain_left = 0.0f;
    float gain_right = 0.0f;
};

// Envelope rates for one chunk, shared by every voice.
struct EnvelopeRates {
    float attack_step = 1.0f;  // level added per sample while attacking
    float decay_factor = 0.0f; // per sample, towards the sustain level
    float sustain = 0.0f;
    float release_factor = 0.0f; // per sample, towards 0
};

// The level below which an envelope counts as finished (-80 dB).
inline constexpr float kSilentLevel = 1.0e-4f;

// The longest chunk a voice renders at once.
inline constexpr std::uint32_t kMaxChunkFrames = 32;

class Voice {
public:
    enum class Stage : std::uint8_t { Idle, Attack, Decay, Release };

    // Starts the voice; a voice taken over from another note keeps its level, phases and filter
    // memory, so the new note rises from where the old one was instead of clicking.
    void start(const VoiceControls& controls, bool taken_over, float sample_rate) noexcept;
    void release() noexcept;
    void stop() noexcept { stage = Stage::Idle; }
    bool active() const noexcept { return stage != Stage::Idle; }
    bool releasing() const noexcept { return stage == Stage::Release; }

    // Adds `frames` (at most kMaxChunkFrames) samples to the two buffers. `smoothing` is the
    // share of the way from the current controls to the new ones that this chunk covers.
    void render(float* left, float* right, std::uint32_t frames, const VoiceControls& target,
                const EnvelopeRates& rates, float smoothing, float sample_rate) noexcept;

    // Identity and per-note state kept by the synth.
    std::int32_t key = 0;
    std::int32_t note_field = 0;
    std::uint8_t channel = 0;   // MIDI channel whose controllers apply
    std::uint16_t note_channel = 0xFFFF; // the note's channel and port as its note-on
    std::uint16_t note_port = 0xFFFF;    // carried them, 0xFFFF when not known
    std::uint64_t started = 0;  // order of note-ons
    std::uint64_t released = 0; // order of releases
    bool pedal_held = false;    // note ended while the sustain pedal was down
    float velocity = 0.0f;
    float pitch = 0.0f; // current note number, moves towards key while gliding
    float expression_gain = 1.0f;
    float expression_pan = 0.5f;
    float expression_cents = 0.0f;
    float expression_brightness = 0.5f;
    std::array<float, kModSlots.size()> modulation{};

private:
    struct FilterCoefficients {
        float a1 = 0.0f;
        float a2 = 0.0f;
        float a3 = 0.0f;
    };
    static FilterCoefficients filterFor(float cutoff_hz, float resonance,
                                        float sample_rate) noexcept;

    // The envelope's levels for the chunk; the count of samples before it finished.
    std::uint32_t envelope(float* levels, std::uint32_t frames,
                           const EnvelopeRates& rates) noexcept;

    Stage stage = Stage::Idle;
    float level = 0.0f;
    // Oscillator phases (cycles) and the filter's two integrator states.
    struct Core {
        float phase1 = 0.0f;
        float phase2 = 0.0f;
        float state1 = 0.0f;
        float state2 = 0.0f;
    };
    Core core{};
    // Smoothed controls as of the end of the last chunk.
    float mix = 0.0f;
    float log_cutoff = 0.0f; // without the LFO
    float lfo_octaves = 0.0f;
    float resonance = 0.0f;
    float gain_left = 0.0f;
    float gain_right = 0.0f;
    FilterCoefficients filter{};
};

// sin(2 pi x) for any x, accurate to about 1e-6; cheap enough for every sample.
float sineOfCycles(float x) noexcept;

} // namespace quorval
