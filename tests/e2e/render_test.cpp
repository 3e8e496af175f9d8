// clap-render end to end: the real .clap with the reference engine, driven as a child process,
// and its host library in-process where a test must look between the host's steps.

#include "e2e_fixture.h"
#include "plugin_host.h"
#include "score.h"

#include <fftw3.h>
#include <gmock/gmock.h>
#include <sndfile.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <thread>

using namespace clap_render;
using ::testing::HasSubstr;
using ::testing::Not;

namespace {

constexpr int kRate = 48000;

// The strongest frequency between 50 Hz and 5 kHz in `count` samples from `start`: a Hann window,
// zero padding to 2^20 points and a parabola through the log magnitudes around the peak.
double strongest_frequency(const std::vector<float>& samples, std::size_t start,
                           std::size_t count) {
    const int size = 1 << 20;
    std::unique_ptr<double, decltype(&fftw_free)> in(fftw_alloc_real(size), fftw_free);
    std::unique_ptr<fftw_complex, decltype(&fftw_free)> out(fftw_alloc_complex(size / 2 + 1),
                                                            fftw_free);
    fftw_plan plan = fftw_plan_dft_r2c_1d(size, in.get(), out.get(), FFTW_ESTIMATE);
    for (int i = 0; i < size; ++i) {
        const double window = 0.5 - 0.5 * std::cos(2.0 * M_PI * i / (count - 1));
        in.get()[i] = static_cast<std::size_t>(i) < count ? samples[start + i] * window : 0.0;
    }
    fftw_execute(plan);
    fftw_destroy_plan(plan);
    const auto magnitude = [&](int k) {
        return std::log(std::hypot(out.get()[k][0], out.get()[k][1]) + 1e-30);
    };
    const double bin = static_cast<double>(kRate) / size;
    int best = static_cast<int>(50.0 / bin);
    for (int k = best; k < static_cast<int>(5000.0 / bin); ++k) {
        if (magnitude(k) > magnitude(best)) {
            best = k;
        }
    }
    const double a = magnitude(best - 1), b = magnitude(best), c = magnitude(best + 1);
    return (best + 0.5 * (a - c) / (a - 2.0 * b + c)) * bin;
}

double rms_difference(const std::vector<float>& x, const std::vector<float>& y) {
    double sum = 0.0;
    const std::size_t n = std::min(x.size(), y.size());
    for (std::size_t i = 0; i < n; ++i) {
        sum += (x[i] - y[i]) * (x[i] - y[i]);
    }
    return n == 0 ? 0.0 : std::sqrt(sum / n);
}

// The number after `"key": ` in a JSON summary.
double json_number(const std::string& json, const std::string& key) {
    std::smatch match;
    const std::regex pattern("\"" + key + "\": (-?[0-9.e+-]+)");
    return std::regex_search(json, match, pattern) ? std::stod(match[1]) : std::nan("");
}

std::string file_bytes(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    return bytes.str();
}

} // namespace

TEST_F(EndToEnd, ScoreSoundsAndDecaysToSilenceAfterItsNotesEnd) {
    E2E_REQUIRE_ENGINE();
    ToolRun run;
    // Two beats at 120 BPM: the notes end at 1 s, the 2 s tail carries the release.
    const StereoWav wav = read_wav(
        render_score("chord", "tempo 0 120\nnote 0 1 C4,E4,G4 0.8\nnote 1 1 A4 0.7\n", {}, &run));

    EXPECT_EQ(wav.sample_rate, kRate);
    EXPECT_EQ(wav.channels, 2);
    EXPECT_EQ(wav.format, SF_FORMAT_WAV | SF_FORMAT_FLOAT);
    ASSERT_EQ(wav.left.size(), 3u * kRate);
    EXPECT_GT(peak(wav.left, 0, kRate), 0.05f);
    EXPECT_GT(peak(wav.right, 0, kRate), 0.05f);
    EXPECT_LT(peak(wav.left, 5 * kRate / 2, 3 * kRate), 1e-4f);
    EXPECT_LT(peak(wav.right, 5 * kRate / 2, 3 * kRate), 1e-4f);
    EXPECT_THAT(run.out, HasSubstr("the plug-in reported 4 note ends"));
}

// A note that starts where another on its key ends, and one still held when the file ends:
// every note's end reaches the host.
TEST_F(EndToEnd, NoteEndsOfAMidiFileReachTheHost) {
    E2E_REQUIRE_ENGINE();
    // At 96 ticks per beat and 120 BPM a tick is 1/192 s.
    const auto at = [](std::uint32_t ticks, std::initializer_list<int> bytes) {
        std::string event = midi_var_len(ticks);
        for (const int b : bytes) {
            event += static_cast<char>(b);
        }
        return event;
    };
    const std::string track = at(0, {0x90, 60, 100}) + at(48, {0x90, 64, 90}) +
                              at(48, {0x80, 60, 0}) + at(0, {0x90, 60, 80}) +
                              at(19, {0xE0, 0x00, 0x50}) + // pitch bend passes as a MIDI event
                              at(29, {0x90, 64, 0}) +      // velocity 0: a note off
                              at(48, {0x90, 67, 100}) + at(96, {0xFF, 0x2F, 0x00});
    const std::string path = write_file("notes.mid", midi_file(0, 96, {track})).string();
    const ToolRun run =
        run_tool({"render", E2E_PLUGIN, "--midi", path, "--out", "notes.wav", "--tail", "1"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("the plug-in reported 4 note ends"));
    EXPECT_GT(peak(read_wav(dir_ / "notes.wav").left, 0, kRate), 0.05f);
}

TEST_F(EndToEnd, KeyA4SoundsAtA440) {
    E2E_REQUIRE_ENGINE();
    // Both oscillators sine, osc 1 alone, the filter open, full sustain.
    const StereoWav wav =
        read_wav(render_score("a4", "tempo 0 60\nnote 0 3 69 0.8\n",
                              {"--set", "2=0", "--set", "3=0", "--set", "5=0", "--set", "6=20000",
                               "--set", "7=0", "--set", "10=1", "--tail", "0.5"}));
    ASSERT_GE(wav.left.size(), 3u * kRate);
    EXPECT_NEAR(strongest_frequency(wav.left, kRate / 4, 1 << 17), 440.0, 0.5);
}

// The same change given on the command line and in the score reaches the plug-in alike, and it
// changes the sound.
TEST_F(EndToEnd, AParameterChangeChangesTheSound) {
    E2E_REQUIRE_ENGINE();
    const std::string notes = "note 0 2 A2,E3,A3 0.8\n";
    const StereoWav plain = read_wav(render_score("plain", notes, {"--tail", "0.5"}));
    const StereoWav set = read_wav(render_score("set", notes, {"--set", "6=300", "--tail", "0.5"}));
    const StereoWav scored =
        read_wav(render_score("scored", "param 0 6 300\n" + notes, {"--tail", "0.5"}));

    EXPECT_GT(rms_difference(plain.left, set.left), 0.01);
    EXPECT_EQ(set.left, scored.left);
    EXPECT_EQ(set.right, scored.right);
}

TEST_F(EndToEnd, SavedStateLoadedIntoAFreshInstanceRendersIdenticalSamples) {
    E2E_REQUIRE_ENGINE();
    const std::string notes = "note 0 1 D3,A3,F4 0.7\nnote 1 1 C4 0.6\n";
    const std::string state = (dir_ / "sound.state").string();
    const StereoWav first =
        read_wav(render_score("first", notes,
                              {"--set", "2=2", "--set", "6=900", "--set", "7=0.7", "--set", "1=0.2",
                               "--set", "4=-30", "--state-out", state}));
    const StereoWav again = read_wav(render_score("again", notes, {"--state-in", state}));
    const StereoWav plain = read_wav(render_score("plain", notes));

    EXPECT_EQ(first.left, again.left);
    EXPECT_EQ(first.right, again.right);
    EXPECT_GT(rms_difference(first.left, plain.left), 0.01);
}

// In-process, to render with the very instance that was offered the foreign block.
TEST_F(EndToEnd, AStateBlockFromElsewhereIsRefusedAndChangesNothing) {
    E2E_REQUIRE_ENGINE();
    use_test_environment();
    PluginModule module(E2E_PLUGIN);
    const Score score = parse_score("note 0 1 A3,E4 0.7\n", "inline");
    RenderSettings settings;
    settings.tail_seconds = 0.5;
    const auto render = [&](PluginInstance& instance) {
        std::vector<float> samples;
        instance.render(score, settings, [&](const AudioBlock& block) {
            for (std::uint32_t c = 0; c < block.channel_count; ++c) {
                samples.insert(samples.end(), block.channels[c], block.channels[c] + block.frames);
            }
        });
        return samples;
    };
    PluginInstance fresh(module);
    const std::vector<float> expected = render(fresh);
    std::vector<std::uint8_t> corrupted = fresh.save_state();
    ASSERT_FALSE(corrupted.empty());
    corrupted[corrupted.size() / 2] ^= 0x5A;
    const std::string text = "a state block that another plug-in wrote";
    const std::vector<std::vector<std::uint8_t>> foreign = {
        corrupted, std::vector<std::uint8_t>(text.begin(), text.end())};

    for (const std::vector<std::uint8_t>& block : foreign) {
        PluginInstance instance(module);
        const std::vector<std::uint8_t> before = instance.save_state();
        EXPECT_THROW(instance.load_state(block, "elsewhere"), HostError);
        EXPECT_EQ(instance.save_state(), before);
        EXPECT_EQ(render(instance), expected);
    }
}

TEST_F(EndToEnd, InfoListsTheParametersWithTheirTexts) {
    E2E_REQUIRE_ENGINE();
    const ToolRun run = run_tool({"info", E2E_PLUGIN});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    EXPECT_THAT(run.out, HasSubstr("Bravuna Lyreon"));
    EXPECT_THAT(run.out, HasSubstr("parameters   19\n"));
    const auto has_line = [&](const std::string& pattern) {
        return std::regex_search(run.out, std::regex(pattern, std::regex::multiline));
    };
    EXPECT_TRUE(has_line(R"re(^ +0  Volume +0 +1 .*"[^"]*dB")re")) << run.out;
    EXPECT_TRUE(has_line(R"re(^ +2  Osc 1 Wave +0 +2 .*"(Sine|Saw|Square)" +stepped)re"))
        << run.out;
    EXPECT_TRUE(has_line(R"re(^ +6  Cutoff +20 +20000 .*"[0-9.]+ k?Hz")re")) << run.out;
    EXPECT_TRUE(has_line(R"re(^ +18  Glide )re")) << run.out;
    // Slot 20 has a name but is no host parameter.
    EXPECT_FALSE(has_line(R"re(^ +20  )re")) << run.out;
}

// A 32-voice chord at full velocity goes past full scale. The summary counts the samples beyond
// it (before any integer conversion), and the gain it offers, or --normalize, keeps them in.
TEST_F(EndToEnd, TheSummaryCountsClippedSamplesAndItsRemedyKeepsThem) {
    E2E_REQUIRE_ENGINE();
    const std::string chord =
        "note 0 1 40,41,42,43,44,45,46,47,48,49,50,51,52,53,54,55,56,57,58,59,60,61,62,63,64,65,66,"
        "67,68,69,70,71 1\n";
    const std::vector<std::string> voices = {"--set", "15=32", "--tail", "0.5"};
    const auto with = [&](std::initializer_list<std::string> more) {
        std::vector<std::string> args = voices;
        args.insert(args.end(), more.begin(), more.end());
        return args;
    };

    ToolRun run;
    const StereoWav loud = read_wav(render_score("float", chord, with({"--json"}), &run));
    std::uint64_t beyond = 0;
    for (const std::vector<float>* channel : {&loud.left, &loud.right}) {
        for (const float sample : *channel) {
            beyond += std::fabs(sample) > 1.0f ? 1 : 0;
        }
    }
    ASSERT_GT(beyond, 0u);
    EXPECT_EQ(json_number(run.out, "clipped_samples"), static_cast<double>(beyond));
    EXPECT_THAT(run.out, HasSubstr("\"integer_samples\": false"));
    EXPECT_THAT(run.out, HasSubstr("\"cut_at_max_length\": false"));

    render_score("sixteen", chord, with({"--bits", "16"}), &run);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(
        run.out, match,
        std::regex("; peak \\+[0-9.]+ dBFS, ([0-9]+) samples clipped at full scale \\(--gain "
                   "(-[0-9.]+) or --normalize -1 keeps them\\)\n$")))
        << run.out;
    EXPECT_EQ(std::stoull(match[1]), beyond);

    const StereoWav lowered =
        read_wav(render_score("lowered", chord, with({"--bits", "16", "--gain", match[2]}), &run));
    EXPECT_THAT(run.out, Not(HasSubstr("clipped")));
    EXPECT_LE(peak(lowered.left, 0, lowered.left.size()), 1.0f);
    EXPECT_GT(peak(lowered.left, 0, lowered.left.size()), 0.95f);

    const StereoWav normalized =
        read_wav(render_score("normalized", chord, with({"--normalize", "-1", "--json"}), &run));
    const float at = std::max(peak(normalized.left, 0, normalized.left.size()),
                              peak(normalized.right, 0, normalized.right.size()));
    EXPECT_NEAR(at, std::pow(10.0, -1.0 / 20.0), 1e-6);
    EXPECT_EQ(json_number(run.out, "clipped_samples"), 0.0);
    EXPECT_NEAR(json_number(run.out, "peak_dbfs"), -1.0, 1e-5);
}

// The same render twice gives the same bytes in every format: no time stamps, and Ogg streams
// numbered by their contents. The second round starts more than a second after the first, so a
// time stamp in seconds would differ. A float WAV's format chunk has the extension size readers
// expect (18 bytes, WAVE_FORMAT_IEEE_FLOAT).
TEST_F(EndToEnd, TheSameRenderGivesTheSameBytesInEveryFormat) {
    E2E_REQUIRE_ENGINE();
    write_file("phrase.score", "tempo 0 120\nramp 0 2 6 300 5000\nnote 0 1 C3,E3,G3 0.7\n"
                               "note 1 1 E5 0.8\n");
    const std::vector<std::vector<std::string>> cases = {
        {"-o", "float.wav"},
        {"-o", "sixteen.wav", "--bits", "16", "--normalize", "-3"},
        {"-o", "float.aiff"},
        {"-o", "twenty-four.aiff", "--bits", "24"},
        {"-o", "song.flac"},
        {"-o", "song.ogg"},
        // An automatic tail whose bound needs RF64 ends as a RIFF WAV.
        {"-o", "auto.wav", "-r", "192000", "--tail", "auto"},
    };
    const auto render_all = [&](const std::string& round) {
        for (const std::vector<std::string>& c : cases) {
            std::vector<std::string> args = {"render", E2E_PLUGIN, "--score", "phrase.score"};
            if (std::find(c.begin(), c.end(), "--tail") == c.end()) {
                args.insert(args.end(), {"--tail", "0.5"});
            }
            args.insert(args.end(), c.begin(), c.end());
            args[args.size() - c.size() + 1] = round + c[1];
            const ToolRun run = run_tool(args);
            ASSERT_EQ(run.exit_code, 0) << c[1] << ": " << run.err;
        }
    };
    render_all("1-");
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    render_all("2-");
    for (const std::vector<std::string>& c : cases) {
        const std::string first = file_bytes(dir_ / ("1-" + c[1]));
        EXPECT_GT(first.size(), 1000u) << c[1];
        EXPECT_TRUE(first == file_bytes(dir_ / ("2-" + c[1]))) << c[1] << " differs";
    }
    for (const char* name : {"1-float.wav", "1-auto.wav"}) {
        const std::string wav = file_bytes(dir_ / name);
        EXPECT_EQ(wav.substr(0, 4), "RIFF") << name;
        EXPECT_EQ(wav.substr(12, 8), std::string("fmt \x12\0\0\0", 8)) << name;
        EXPECT_EQ(wav.substr(20, 2), std::string("\x03\0", 2)) << name;
        EXPECT_EQ(wav.substr(36, 2), std::string("\0\0", 2)) << name; // no extension
        EXPECT_EQ(wav.find("PEAK"), std::string::npos) << name;
        EXPECT_EQ(read_wav(dir_ / name).format, SF_FORMAT_WAV | SF_FORMAT_FLOAT) << name;
    }
}
