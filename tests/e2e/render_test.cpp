// clap-render end to end: the real .clap with the reference engine, driven as a child process,
// and its host library in-process where a test must look between the host's steps.

#include "e2e_fixture.h"
#include "plugin_host.h"
#include "score.h"

#include <fftw3.h>
#include <gmock/gmock.h>
#include <smf.h>
#include <sndfile.h>

#include <cmath>
#include <memory>
#include <regex>

using namespace clap_render;
using ::testing::HasSubstr;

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
    const std::string path = (dir_ / "notes.mid").string();
    {
        std::unique_ptr<smf_t, decltype(&smf_delete)> smf(smf_new(), smf_delete);
        smf_track_t* track = smf_track_new();
        smf_add_track(smf.get(), track);
        const auto add = [&](double seconds, int status, int data1, int data2) {
            smf_track_add_event_seconds(track, smf_event_new_from_bytes(status, data1, data2),
                                        seconds);
        };
        add(0.0, 0x90, 60, 100);
        add(0.25, 0x90, 64, 90);
        add(0.5, 0x80, 60, 0);
        add(0.5, 0x90, 60, 80);
        add(0.6, 0xE0, 0x00, 0x50); // pitch bend passes as a MIDI event
        add(0.75, 0x90, 64, 0);     // velocity 0: a note off
        add(1.0, 0x90, 67, 100);
        ASSERT_EQ(smf_track_add_eot_seconds(track, 1.5), 0);
        ASSERT_EQ(smf_save(smf.get(), path.c_str()), 0);
    }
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
            samples.insert(samples.end(), block.left, block.left + block.frames);
            samples.insert(samples.end(), block.right, block.right + block.frames);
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

// ---------------------------------------------------------------------------------------------
// Bad input: one line from clap-render naming the problem, exit code 1, never a crash.
// ---------------------------------------------------------------------------------------------

struct BadInput {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> expected; // in standard error
    bool needs_engine = false;
    const char* registry = nullptr; // replaces the test registry
};

void PrintTo(const BadInput& c, std::ostream* out) {
    *out << c.name;
}

class BadInputTest : public EndToEnd, public ::testing::WithParamInterface<BadInput> {};

TEST_P(BadInputTest, ExitsWithOneLineNamingTheProblem) {
    const BadInput& c = GetParam();
    if (c.needs_engine) {
        E2E_REQUIRE_ENGINE();
    }
    write_file("good.score", "note 0 1 60 0.5\n");
    write_file("bad.score", "tempo 0 120\nnote 0 1 60 0.5\nnote 1 x 60 0.5\n");
    write_file("unknown.score", "note 0 1 60 0.5\nparam 0 20 0.5\n");
    write_file("foreign.state", "a state block that another plug-in wrote");
    write_file("bad.mid", "MThd, but nothing after it");
    write_file("no-engine.reg",
               "Windows Registry Editor Version 5.00\n\n"
               "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna Lyreon]\n"
               "\"base_dir\"=\"" +
                   dir_.string() +
                   "\"\n\n"
                   "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Quorval]\n"
                   "\"path_x64\"=\"" +
                   (dir_ / "missing-engine.so").string() + "\"\n");
    std::vector<std::pair<std::string, std::string>> env;
    if (c.registry != nullptr) {
        env.emplace_back("VELMORA_REGISTRY_FILE", (dir_ / c.registry).string());
    }

    const ToolRun run = run_tool(c.args, env);

    EXPECT_EQ(run.exit_code, 1) << run.err;
    for (const std::string& text : c.expected) {
        EXPECT_THAT(run.err, HasSubstr(text));
    }
    std::size_t own_lines = 0;
    for (std::size_t at = run.err.find("clap-render: "); at != std::string::npos;
         at = run.err.find("clap-render: ", at + 1)) {
        ++own_lines;
    }
    EXPECT_EQ(own_lines, 1u) << run.err;
    EXPECT_THAT(run.err, ::testing::Not(HasSubstr("Sanitizer")));
}

namespace {

std::vector<std::string> render_args(const std::string& plugin, const std::string& input_option,
                                     const std::string& input,
                                     const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"render", plugin, input_option, input, "--out", "out.wav"};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
}

const BadInput kBadInputs[] = {
    {"MissingPlugin",
     render_args("missing.clap", "--score", "good.score"),
     {"no plug-in file missing.clap"}},
    {"NotALibrary",
     render_args("good.score", "--score", "good.score"),
     {"cannot load the plug-in"}},
    {"NoClapEntry",
     render_args(E2E_NO_ENTRY_LIBRARY, "--score", "good.score"),
     {"is no CLAP plug-in: it exports no clap_entry"}},
    {"NoFactory",
     render_args(E2E_NO_FACTORY_PLUGIN, "--score", "good.score"),
     {"is no CLAP plug-in: it offers no plug-in factory"}},
    {"InitFails",
     render_args(E2E_PLUGIN, "--score", "good.score"),
     {"Velmora Sonics, Inc Bravuna Lyreon: ", "clap-render: init failed; the plug-in's log is ",
      "Bravuna Lyreon_CLAP_clap-render.log"},
     false,
     "no-engine.reg"},
    {"MissingScore",
     render_args(E2E_PLUGIN, "--score", "missing.score"),
     {"cannot open the score missing.score: No such file or directory"}},
    {"MalformedScoreLine",
     render_args(E2E_PLUGIN, "--score", "bad.score"),
     {"bad.score:3: length is no number: \"x\""}},
    {"UnknownParameterInSet",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--set", "99=1"}),
     {"--set 99=1: unknown parameter id 99"},
     true},
    {"UnknownParameterInScore",
     render_args(E2E_PLUGIN, "--score", "unknown.score"),
     {"unknown.score:2: unknown parameter id 20"},
     true},
    {"RefusedState",
     render_args(E2E_PLUGIN, "--score", "good.score", {"--state-in", "foreign.state"}),
     {"the plug-in refused the state in foreign.state"},
     true},
    {"MissingMidiFile",
     render_args(E2E_PLUGIN, "--midi", "missing.mid"),
     {"cannot open the MIDI file missing.mid"}},
    {"InvalidMidiFile",
     render_args(E2E_PLUGIN, "--midi", "bad.mid"),
     {"cannot read the MIDI file bad.mid: "}},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Cases, BadInputTest, ::testing::ValuesIn(kBadInputs),
                         [](const auto& test) { return std::string(test.param.name); });
