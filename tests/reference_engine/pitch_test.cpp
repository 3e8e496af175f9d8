/*
 * Checks that pitch follows the key, a tuning expression and MIDI pitch bend by measuring rendered
 * audio. dominant_frequency finds the strongest frequency with a real FFT from FFTW and refines it
 * between bins. Each case renders a settled note and must land within 0.5 Hz of the expected
 * frequency.
 */
#include "reference_engine/engine_client.h"

#include <fftw3.h>
#include <gtest/gtest.h>

#include <cmath>
#include <memory>

namespace {

constexpr double kPi = 3.14159265358979323846;
// At 48 kHz a bin is 48000/65536 ≈ 0.732 Hz wide, and the signal must hold at least this many
// samples.
constexpr std::size_t kFftSize = 65536;

// The strongest frequency of the signal: Hann window, FFT, and a parabola through the log
// magnitudes of the peak bin and its neighbours.
double dominant_frequency(const std::vector<float>& samples, double rate) {
    std::vector<double> input(kFftSize);
    for (std::size_t i = 0; i < kFftSize; ++i) {
        // The Hann window limits leakage, so the log magnitudes near the peak follow the smooth
        // shape the parabola assumes.
        const double window = 0.5 - 0.5 * std::cos(2.0 * kPi * static_cast<double>(i) / kFftSize);
        input[i] = samples[i] * window;
    }
    std::unique_ptr<fftw_complex[], decltype(&fftw_free)> output(
        static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * (kFftSize / 2 + 1))),
        &fftw_free);
    fftw_plan plan =
        fftw_plan_dft_r2c_1d(static_cast<int>(kFftSize), input.data(), output.get(), FFTW_ESTIMATE);
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    std::vector<double> magnitude(kFftSize / 2 + 1);
    // Starting at bin 1 keeps the DC bin out of the search.
    std::size_t peak = 1;
    for (std::size_t i = 1; i < magnitude.size(); ++i) {
        // The tiny offset keeps the log finite for a bin of zero magnitude.
        magnitude[i] = std::log(std::hypot(output[i][0], output[i][1]) + 1e-30);
        if (magnitude[i] > magnitude[peak]) {
            peak = i;
        }
    }
    const double a = magnitude[peak - 1];
    const double b = magnitude[peak];
    const double c = magnitude[peak + 1];
    const double offset = 0.5 * (a - c) / (a - 2.0 * b + c);
    // For example, peak 601 with offset -0.25 gives 600.75 * 48000 / 65536 = 440.0 Hz.
    return (static_cast<double>(peak) + offset) * rate / kFftSize;
}

TEST(ReferenceEnginePitch, KeySixtyNineSoundsAt440HzAndMovesWithTuningAndBend) {
    struct Case {
        const char* name;
        std::vector<EngineEvent> events;
        double expected_hz;
    };
    const Case cases[] = {
        {"key 69", {note_on(69, 0.8f)}, 440.0},
        {"tuning expression of an octave", {note_on(69, 0.8f), expression(69, 2, 1200.0f)}, 880.0},
        {"MIDI note with the bend at its top (2 semitones)",
         {midi(0x90, 69, 100), midi(0xE0, 0x7F, 0x7F)},
         440.0 * std::pow(2.0, 2.0 * 8191.0 / 8192.0 / 12.0)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance engine(48000.0);
        // Two sines without detune and the filter wide open.
        engine.set({{2, 0.0f}, {3, 0.0f}, {4, 0.0f}, {6, 20000.0f}, {7, 0.0f}});
        // The first 4800 frames (0.1 s) let the note's attack pass before the measured block.
        engine.render(4800, c.events);
        const Stereo out = engine.render(kFftSize);
        EXPECT_NEAR(dominant_frequency(out.left, 48000.0), c.expected_hz, 0.5);
    }
}

} // namespace
