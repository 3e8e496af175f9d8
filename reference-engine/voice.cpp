#include "voice.h"

#include <algorithm>
#include <cmath>

namespace quorval {

namespace {

constexpr float kPi = 3.14159265358979f;
// The highest cutoff, as a share of the sample rate: keeps the filter's tangent finite.
constexpr float kMaxCutoffShare = 0.45f;

// Subtracts the step of a unit jump at phase 0 (polynomial band-limited step).
inline float poly_blep(float t, float dt) noexcept {
    if (t < dt) {
        t /= dt;
        return t + t - t * t - 1.0f;
    }
    if (t > 1.0f - dt) {
        t = (t - 1.0f) / dt;
        return t * t + t + t + 1.0f;
    }
    return 0.0f;
}

inline float oscillator(Wave wave, float phase, float dt) noexcept {
    switch (wave) {
    case Wave::Sine:
        return sineOfCycles(phase);
    case Wave::Saw:
        return 2.0f * phase - 1.0f - poly_blep(phase, dt);
    case Wave::Square: {
        float half = phase + 0.5f;
        if (half >= 1.0f) {
            half -= 1.0f;
        }
        return (phase < 0.5f ? 1.0f : -1.0f) + poly_blep(phase, dt) - poly_blep(half, dt);
    }
    }
    return 0.0f;
}

inline float advance(float phase, float dt) noexcept {
    phase += dt;
    return phase >= 1.0f ? phase - 1.0f : phase;
}

} // namespace

float sineOfCycles(float x) noexcept {
    // Into [-0.5, 0.5), then onto [-0.25, 0.25] by sin(pi - a) = sin(a).
    x -= std::floor(x + 0.5f);
    if (x > 0.25f) {
        x = 0.5f - x;
    } else if (x < -0.25f) {
        x = -0.5f - x;
    }
    const float a = 2.0f * kPi * x;
    const float a2 = a * a;
    // Taylor series to the ninth power: error below 4e-6 on [-pi/2, pi/2].
    return a * (1.0f + a2 * (-1.0f / 6.0f +
                             a2 * (1.0f / 120.0f + a2 * (-1.0f / 5040.0f + a2 / 362880.0f))));
}

Voice::FilterCoefficients Voice::filterFor(float cutoff_hz, float q, float sample_rate) noexcept {
    // Trapezoidal state-variable filter; k = 1/Q runs from 2 (no resonance) down to 0.06.
    const float limited = std::min(cutoff_hz, kMaxCutoffShare * sample_rate);
    const float g = std::tan(kPi * limited / sample_rate);
    const float k = 2.0f - 1.94f * q;
    FilterCoefficients c;
    c.a1 = 1.0f / (1.0f + g * (g + k));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    return c;
}

void Voice::start(const VoiceControls& controls, bool taken_over, float sample_rate) noexcept {
    if (!taken_over || stage == Stage::Idle) {
        level = 0.0f;
        phase1 = 0.0f;
        phase2 = 0.0f;
        filter_state1 = 0.0f;
        filter_state2 = 0.0f;
        gain_left = controls.gain_left;
        gain_right = controls.gain_right;
        mix = controls.mix;
        log_cutoff = std::log2(controls.cutoff_hz);
        resonance = controls.resonance;
        filter = filterFor(controls.cutoff_hz, resonance, sample_rate);
    }
    stage = Stage::Attack;
    pedal_held = false;
}

void Voice::release() noexcept {
    if (stage != Stage::Idle) {
        stage = Stage::Release;
    }
    pedal_held = false;
}

void Voice::render(float* left, float* right, std::uint32_t frames, const VoiceControls& target,
                   const EnvelopeRates& rates, float smoothing, float sample_rate) noexcept {
    if (stage == Stage::Idle || frames == 0) {
        return;
    }
    const float ramp = 1.0f / static_cast<float>(frames);

    // Controls at the end of this chunk; within it everything moves in a straight line.
    const float new_gain_left = gain_left + (target.gain_left - gain_left) * smoothing;
    const float new_gain_right = gain_right + (target.gain_right - gain_right) * smoothing;
    const float new_mix = mix + (target.mix - mix) * smoothing;
    log_cutoff += (std::log2(target.cutoff_hz) - log_cutoff) * smoothing;
    resonance += (target.resonance - resonance) * smoothing;
    const FilterCoefficients next = filterFor(std::exp2(log_cutoff), resonance, sample_rate);

    float gl = gain_left;
    float gr = gain_right;
    float m = mix;
    float a1 = filter.a1;
    float a2 = filter.a2;
    float a3 = filter.a3;
    const float dgl = (new_gain_left - gl) * ramp;
    const float dgr = (new_gain_right - gr) * ramp;
    const float dm = (new_mix - m) * ramp;
    const float da1 = (next.a1 - a1) * ramp;
    const float da2 = (next.a2 - a2) * ramp;
    const float da3 = (next.a3 - a3) * ramp;
    const float dt1 = target.phase_step1;
    const float dt2 = target.phase_step2;

    for (std::uint32_t i = 0; i < frames; ++i) {
        switch (stage) {
        case Stage::Attack:
            level += rates.attack_step;
            if (level >= 1.0f) {
                level = 1.0f;
                stage = Stage::Decay;
            }
            break;
        case Stage::Decay:
            // Follows the sustain level when it moves; a sustain of silence ends the voice.
            level = rates.sustain + (level - rates.sustain) * rates.decay_factor;
            if (rates.sustain < kSilentLevel && level < kSilentLevel) {
                stage = Stage::Idle;
            }
            break;
        case Stage::Release:
            level *= rates.release_factor;
            if (level < kSilentLevel) {
                stage = Stage::Idle;
            }
            break;
        case Stage::Idle:
            break;
        }
        if (stage == Stage::Idle) {
            level = 0.0f;
            break;
        }

        const float o1 = oscillator(target.wave1, phase1, dt1);
        const float o2 = oscillator(target.wave2, phase2, dt2);
        phase1 = advance(phase1, dt1);
        phase2 = advance(phase2, dt2);
        const float x = o1 + m * (o2 - o1);

        const float v3 = x - filter_state2;
        const float v1 = a1 * filter_state1 + a2 * v3;
        const float v2 = filter_state2 + a2 * filter_state1 + a3 * v3;
        filter_state1 = 2.0f * v1 - filter_state1;
        filter_state2 = 2.0f * v2 - filter_state2;

        const float y = v2 * level;
        left[i] += y * gl;
        right[i] += y * gr;
        gl += dgl;
        gr += dgr;
        m += dm;
        a1 += da1;
        a2 += da2;
        a3 += da3;
    }

    gain_left = new_gain_left;
    gain_right = new_gain_right;
    mix = new_mix;
    filter = next;
}

} // namespace quorval
