/*
 * Renders one synth voice per chunk. Voice::render smooths the stored controls towards the synth's
 * targets and turns the change into per-sample straight-line ramps for gains, mix and filter
 * coefficients. The envelope then fills per-sample levels, and a loop specialised for the pair of
 * waveforms mixes two PolyBLEP oscillators through a trapezoidal state-variable low-pass and adds
 * the result into the buffers. Oscillator phases, filter states, envelope level and smoothed
 * controls carry over from chunk to chunk; start decides whether they are reset or kept.
 */
#include "voice.h"

#include <algorithm>
#include <cmath>

namespace quorval {

namespace {

constexpr float kPi = 3.14159265358979f;
// The highest cutoff, as a share of the sample rate: keeps the filter's tangent finite.
constexpr float kMaxCutoffShare = 0.45f;

// Subtracts the step of a unit jump at phase 0 (polynomial band-limited step).
inline float poly_blep(float t, float dt, float inv_dt) noexcept {
    // Just after the jump, t/dt runs from 0 to 1 and the correction rises from -1 (t = 0) to 0 (t
    // = dt).
    if (t < dt) {
        t *= inv_dt;
        return t + t - t * t - 1.0f;
    }
    // Just before the wrap, t maps onto (-1, 0] and the correction rises from 0 to 1 at the wrap,
    // meeting the other branch.
    if (t > 1.0f - dt) {
        t = (t - 1.0f) * inv_dt;
        return t * t + t + t + 1.0f;
    }
    return 0.0f;
}

template <Wave W> inline float oscillator(float phase, float dt, float inv_dt) noexcept {
    if constexpr (W == Wave::Sine) {
        return sineOfCycles(phase);
    } else if constexpr (W == Wave::Saw) {
        // The naive saw drops from +1 to -1 at the wrap; subtracting the step rounds off that
        // drop.
        return 2.0f * phase - 1.0f - poly_blep(phase, dt, inv_dt);
    } else {
        // The square rises at phase 0 and falls at 0.5, so the second correction is taken at the
        // phase shifted by half a cycle and subtracted for the falling edge.
        float half = phase + 0.5f;
        if (half >= 1.0f) {
            half -= 1.0f;
        }
        return (phase < 0.5f ? 1.0f : -1.0f) + poly_blep(phase, dt, inv_dt) -
               poly_blep(half, dt, inv_dt);
    }
}

// Assumes dt below one cycle per sample, so one subtraction keeps the phase in [0, 1).
inline float advance(float phase, float dt) noexcept {
    phase += dt;
    return phase >= 1.0f ? phase - 1.0f : phase;
}

// Everything that moves in a straight line across one chunk.
struct Ramps {
    float gain_left, gain_right, mix, a1, a2, a3;
    float d_gain_left, d_gain_right, d_mix, d_a1, d_a2, d_a3;
    float dt1, dt2, inv_dt1, inv_dt2;
};

template <typename Core, Wave W1, Wave W2>
void render_samples(Core& core, Ramps r, const float* levels, std::uint32_t frames, float* left,
                    float* right) noexcept {
    // Works on local copies and writes them back after the loop, so the next chunk continues
    // without a jump.
    float phase1 = core.phase1;
    float phase2 = core.phase2;
    float s1 = core.state1;
    float s2 = core.state2;
    for (std::uint32_t i = 0; i < frames; ++i) {
        const float o1 = oscillator<W1>(phase1, r.dt1, r.inv_dt1);
        const float o2 = oscillator<W2>(phase2, r.dt2, r.inv_dt2);
        phase1 = advance(phase1, r.dt1);
        phase2 = advance(phase2, r.dt2);
        // Crossfade: mix 0 gives oscillator 1 only, mix 1 oscillator 2 only.
        const float x = o1 + r.mix * (o2 - o1);

        // Trapezoidal state-variable filter, low-pass output.
        const float v3 = x - s2;
        const float v1 = r.a1 * s1 + r.a2 * v3;
        const float v2 = s2 + r.a2 * s1 + r.a3 * v3;
        s1 = 2.0f * v1 - s1;
        s2 = 2.0f * v2 - s2;

        // Reads levels only for the `frames` samples the envelope produced.
        const float y = v2 * levels[i];
        left[i] += y * r.gain_left;
        right[i] += y * r.gain_right;
        // The ramps step after use: sample 0 takes the chunk-start values, and after `frames`
        // steps the values reach the chunk-end targets.
        r.gain_left += r.d_gain_left;
        r.gain_right += r.d_gain_right;
        r.mix += r.d_mix;
        r.a1 += r.d_a1;
        r.a2 += r.d_a2;
        r.a3 += r.d_a3;
    }
    core.phase1 = phase1;
    core.phase2 = phase2;
    core.state1 = s1;
    core.state2 = s2;
}

template <typename Core, Wave W1>
void render_for_second(Core& core, const Ramps& r, Wave w2, const float* levels,
                       std::uint32_t frames, float* left, float* right) noexcept {
    switch (w2) {
    case Wave::Sine:
        render_samples<Core, W1, Wave::Sine>(core, r, levels, frames, left, right);
        break;
    case Wave::Saw:
        render_samples<Core, W1, Wave::Saw>(core, r, levels, frames, left, right);
        break;
    case Wave::Square:
        render_samples<Core, W1, Wave::Square>(core, r, levels, frames, left, right);
        break;
    }
}

// One loop per pair of waveforms, so the sample loop holds no waveform switch.
template <typename Core>
void render_waves(Core& core, const Ramps& r, Wave w1, Wave w2, const float* levels,
                  std::uint32_t frames, float* left, float* right) noexcept {
    switch (w1) {
    case Wave::Sine:
        render_for_second<Core, Wave::Sine>(core, r, w2, levels, frames, left, right);
        break;
    case Wave::Saw:
        render_for_second<Core, Wave::Saw>(core, r, w2, levels, frames, left, right);
        break;
    case Wave::Square:
        render_for_second<Core, Wave::Square>(core, r, w2, levels, frames, left, right);
        break;
    }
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
    // Resonance 0 gives k = 2; resonance 1 gives k = 0.06.
    const float k = 2.0f - 1.94f * q;
    FilterCoefficients c;
    c.a1 = 1.0f / (1.0f + g * (g + k));
    c.a2 = g * c.a1;
    c.a3 = g * c.a2;
    return c;
}

void Voice::start(const VoiceControls& controls, bool taken_over, float sample_rate) noexcept {
    // A fresh voice, or a taken-over one that has already gone idle, starts from silence with its
    // smoothed controls set straight to the targets, so the first chunk does not ramp from stale
    // values.
    if (!taken_over || stage == Stage::Idle) {
        level = 0.0f;
        core = Core{};
        gain_left = controls.gain_left;
        gain_right = controls.gain_right;
        mix = controls.mix;
        log_cutoff = std::log2(controls.cutoff_hz);
        lfo_octaves = controls.lfo_octaves;
        resonance = controls.resonance;
        filter =
            filterFor(std::exp2(log_cutoff + lfo_octaves * controls.lfo), resonance, sample_rate);
    }
    // Attack climbs from the current level, which is 0 unless the voice was taken over while
    // sounding.
    stage = Stage::Attack;
    pedal_held = false;
}

void Voice::release() noexcept {
    // An idle voice stays idle; only a sounding one moves to release.
    if (stage != Stage::Idle) {
        stage = Stage::Release;
    }
    pedal_held = false;
}

std::uint32_t Voice::envelope(float* levels, std::uint32_t frames,
                              const EnvelopeRates& rates) noexcept {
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
        // Returns the number of levels written, i.e. the samples before the voice finished; that
        // sample and the rest of the chunk are not written.
        if (stage == Stage::Idle) {
            level = 0.0f;
            return i;
        }
        levels[i] = level;
    }
    return frames;
}

void Voice::render(float* left, float* right, std::uint32_t frames, const VoiceControls& target,
                   const EnvelopeRates& rates, float smoothing, float sample_rate) noexcept {
    // A zero count would divide by zero below, and a count above kMaxChunkFrames would overrun the
    // levels array.
    if (stage == Stage::Idle || frames == 0 || frames > kMaxChunkFrames) {
        return;
    }
    const float ramp = 1.0f / static_cast<float>(frames);

    // Controls at the end of this chunk; within it everything moves in a straight line.
    const float new_gain_left = gain_left + (target.gain_left - gain_left) * smoothing;
    const float new_gain_right = gain_right + (target.gain_right - gain_right) * smoothing;
    const float new_mix = mix + (target.mix - mix) * smoothing;
    // The cutoff is smoothed in octaves (log2), and the LFO is added after smoothing, so the LFO
    // itself moves unsmoothed.
    log_cutoff += (std::log2(target.cutoff_hz) - log_cutoff) * smoothing;
    lfo_octaves += (target.lfo_octaves - lfo_octaves) * smoothing;
    resonance += (target.resonance - resonance) * smoothing;
    const FilterCoefficients next =
        filterFor(std::exp2(log_cutoff + lfo_octaves * target.lfo), resonance, sample_rate);

    Ramps r{};
    r.gain_left = gain_left;
    r.gain_right = gain_right;
    r.mix = mix;
    r.a1 = filter.a1;
    r.a2 = filter.a2;
    r.a3 = filter.a3;
    r.d_gain_left = (new_gain_left - gain_left) * ramp;
    r.d_gain_right = (new_gain_right - gain_right) * ramp;
    r.d_mix = (new_mix - mix) * ramp;
    r.d_a1 = (next.a1 - filter.a1) * ramp;
    r.d_a2 = (next.a2 - filter.a2) * ramp;
    r.d_a3 = (next.a3 - filter.a3) * ramp;
    r.dt1 = target.phase_step1;
    r.dt2 = target.phase_step2;
    // A zero step gets a zero inverse; poly_blep then returns 0 and no division by zero takes
    // place.
    r.inv_dt1 = r.dt1 > 0.0f ? 1.0f / r.dt1 : 0.0f;
    r.inv_dt2 = r.dt2 > 0.0f ? 1.0f / r.dt2 : 0.0f;

    float levels[kMaxChunkFrames];
    const std::uint32_t sounding = envelope(levels, frames, rates);
    // Only the sounding samples are added; the rest of the chunk's buffers stay as they were.
    render_waves(core, r, target.wave1, target.wave2, levels, sounding, left, right);

    // The end values are stored even when the envelope finished mid-chunk.
    gain_left = new_gain_left;
    gain_right = new_gain_right;
    mix = new_mix;
    filter = next;
}

} // namespace quorval
