// Renders that are stopped midway, that grow past what WAV and AIFF hold, and whose length
// follows the sound.

#include "audio_file.h"
#include "e2e_fixture.h"
#include "plugin_host.h"

#include <gmock/gmock.h>
#include <sndfile.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <thread>

using namespace clap_render;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// Temporary output files are hidden: their names start with a dot.
std::vector<std::string> hidden_files(const std::filesystem::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name[0] == '.') {
            names.push_back(name);
        }
    }
    return names;
}

// The last frame with a sample at or above -120 dBFS, or -1.
long last_sounding_frame(const StereoWav& wav) {
    for (long i = static_cast<long>(wav.left.size()) - 1; i >= 0; --i) {
        if (std::fabs(wav.left[i]) >= kSilence || std::fabs(wav.right[i]) >= kSilence) {
            return i;
        }
    }
    return -1;
}

} // namespace

// SIGINT and SIGTERM end a render at its next block: no temporary file stays, the older output
// and state files are untouched, one line says why, and the exit code is 128 + the signal.
TEST_F(EndToEnd, AStopSignalEndsTheRenderAndLeavesTheOutputsAsTheyWere) {
    write_file("s.score", "tempo 0 60\nnote 0 1 60 0.5\n");
    const std::pair<int, int> cases[] = {{SIGINT, 130}, {SIGTERM, 143}};
    for (const auto& [signal, code] : cases) {
        SCOPED_TRACE(signal);
        write_file("out.wav", "an older render");
        write_file("out.state", "an older state");
        const std::filesystem::path started = dir_ / "started";
        const std::filesystem::path gate = dir_ / "gate";
        std::filesystem::remove(started);
        std::filesystem::remove(gate);
        // The probe holds the first block until the gate exists, so the signal comes while the
        // render is under way, with ten minutes of it still to go.
        const pid_t pid = start_tool(
            {"render", E2E_PROBE_PLUGIN, "--score", "s.score", "-o", "out.wav", "--state-out",
             "out.state", "-f", "--tail", "600"},
            {{"E2E_PROBE_STARTED", started.string()}, {"E2E_PROBE_GATE", gate.string()}});
        ASSERT_NE(pid, 0);
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (!std::filesystem::exists(started) && std::chrono::steady_clock::now() < give_up) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        EXPECT_TRUE(std::filesystem::exists(started)) << "the render did not start";
        kill(pid, signal);
        write_file("gate", "");
        const ToolRun run = finish_tool(pid);

        EXPECT_EQ(run.exit_code, code);
        EXPECT_EQ(run.err, "clap-render: interrupted\n");
        EXPECT_EQ(run.out, "");
        EXPECT_EQ(read_text(dir_ / "out.wav"), "an older render");
        EXPECT_EQ(read_text(dir_ / "out.state"), "an older state");
        EXPECT_EQ(hidden_files(dir_), std::vector<std::string>{});
    }
}

// WAV and AIFF keep 32-bit sizes. A WAV that would pass them is written as RF64; an AIFF is
// refused before it is begun, naming the limit; other formats have no such limit.
TEST(AudioFormat, PastFourGibibytesWavBecomesRf64AndAiffIsRefused) {
    const std::uint64_t limit = kClassicFileLimit;
    struct Case {
        int format;
        std::uint64_t frames;
        std::uint32_t channels;
        int expected;
    };
    const int wav_float = SF_FORMAT_WAV | SF_FORMAT_FLOAT;
    const int wav_24 = SF_FORMAT_WAV | SF_FORMAT_PCM_24;
    const int wav_16 = SF_FORMAT_WAV | SF_FORMAT_PCM_16;
    const int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    const Case cases[] = {
        {wav_float, limit / 8, 2, wav_float},
        {wav_float, limit / 8 + 1, 2, SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
        {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, limit / 8, 2, SF_FORMAT_WAVEX | SF_FORMAT_FLOAT},
        {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, limit / 8 + 1, 2, SF_FORMAT_RF64 | SF_FORMAT_FLOAT},
        {wav_24, limit / 3, 1, wav_24},
        {wav_24, limit / 3 + 1, 1, SF_FORMAT_RF64 | SF_FORMAT_PCM_24},
        {wav_16, limit / 12, 6, wav_16},
        {wav_16, limit / 12 + 1, 6, SF_FORMAT_RF64 | SF_FORMAT_PCM_16},
        {SF_FORMAT_AIFF | SF_FORMAT_FLOAT, limit / 8, 2, SF_FORMAT_AIFF | SF_FORMAT_FLOAT},
        {flac, std::uint64_t{1} << 36, 2, flac},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sized_audio_format(c.format, c.frames, c.channels), c.expected)
            << std::hex << c.format << " " << std::dec << c.frames << " x " << c.channels;
    }
    try {
        sized_audio_format(SF_FORMAT_AIFF | SF_FORMAT_PCM_16, limit / 4 + 1, 2);
        ADD_FAILURE() << "accepted";
    } catch (const std::length_error& e) {
        EXPECT_STREQ(e.what(), "this render is 4.00 GiB of audio, and AIFF holds at most 4.00 GiB "
                               "(4294963199 bytes); write WAV (RF64 past that) or FLAC, or render "
                               "less");
    }
}

// libsndfile's own answer to each format at the limits of its rates and channel counts, with the
// limits in the message.
TEST(AudioFormat, EachFormatIsAskedOfLibsndfileAtItsLimits) {
    const int flac = SF_FORMAT_FLAC | SF_FORMAT_PCM_24;
    const int vorbis = SF_FORMAT_OGG | SF_FORMAT_VORBIS;
    const std::string flac_limits = " (FLAC takes 1 to 8 channels, and sample rates up to 65535 Hz "
                                    "or multiples of 10 Hz above that)";
    const std::string vorbis_limits =
        " (Ogg Vorbis takes sample rates up to 200000 Hz and 1 to 255 channels)";
    struct Case {
        int format;
        int rate;
        int channels;
        std::string problem;
    };
    const Case cases[] = {
        {SF_FORMAT_WAVEX | SF_FORMAT_FLOAT, 384000, 64, ""},
        {SF_FORMAT_WAV | SF_FORMAT_PCM_16, 8000, 1, ""},
        {SF_FORMAT_AIFF | SF_FORMAT_PCM_24, 384000, 64, ""},
        {flac, 65535, 8, ""},
        {flac, 384000, 2, ""},
        {flac, 65536, 2, "libsndfile cannot write FLAC at 65536 Hz" + flac_limits},
        {flac, 96001, 2, "libsndfile cannot write FLAC at 96001 Hz" + flac_limits},
        {flac, 48000, 9, "libsndfile cannot write FLAC with 9 channels" + flac_limits},
        {vorbis, 200000, 255, ""},
        {vorbis, 200001, 1, "libsndfile cannot write Ogg Vorbis at 200001 Hz" + vorbis_limits},
        {vorbis, 48000, 256,
         "libsndfile cannot write Ogg Vorbis with 256 channels" + vorbis_limits},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(format_problem(c.format, c.rate, c.channels), c.problem)
            << std::hex << c.format << std::dec << " at " << c.rate << " Hz, " << c.channels;
    }
}

// An AIFF render that could pass the limit is refused before anything is written: a long score
// at a high rate, or an automatic tail that may run to --max-length, which the message names.
TEST_F(EndToEnd, AnAiffRenderPastItsLimitIsRefusedBeforeItBegins) {
    write_file("long.score", "tempo 0 60\nnote 1500 1 60 0.5\n");
    write_file("short.score", "tempo 0 60\nnote 0 1 60 0.5\n");
    const std::string limit = "AIFF holds at most 4.00 GiB (4294963199 bytes)";
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"--score", "long.score", "--max-length", "86400", "--tail", "600"},
         "this render is 6.01 GiB of audio, and " + limit +
             "; write WAV (RF64 past that) or FLAC, or render less"},
        {{"--score", "short.score", "--tail", "auto"},
         "with --tail auto this render may last until --max-length, 3600 s: 10.30 GiB of audio, "
         "and " +
             limit + "; lower --max-length, or write WAV (RF64 past that) or FLAC"},
    };
    for (const auto& [extra, problem] : cases) {
        std::vector<std::string> args = {"render", E2E_PROBE_PLUGIN, "-o", "out.aiff",
                                         "-r",     "384000"};
        args.insert(args.end(), extra.begin(), extra.end());
        const ToolRun run = run_tool(args);
        EXPECT_EQ(run.exit_code, 1);
        EXPECT_EQ(run.err, "clap-render: cannot write the audio file out.aiff: " + problem + "\n");
        EXPECT_FALSE(std::filesystem::exists(dir_ / "out.aiff"));
        EXPECT_EQ(hidden_files(dir_), std::vector<std::string>{});
    }
}

// `--tail auto` ends the render once the output has stayed below -120 dBFS for 200 ms after the
// last event, and at --max-length at the latest. A render that stays short is a plain WAV, also
// when its bound would have needed RF64.
TEST_F(EndToEnd, AnAutomaticTailEndsAfterTwoHundredMillisecondsOfQuiet) {
    E2E_REQUIRE_ENGINE();
    const std::string score = "tempo 0 60\nnote 0 0.5 A4 0.8\n";
    for (const char* rate : {"48000", "384000"}) {
        SCOPED_TRACE(rate);
        ToolRun run;
        const std::filesystem::path path =
            render_score(std::string("auto") + rate, score, {"--tail", "auto", "-r", rate}, &run);
        const StereoWav wav = read_wav(path);
        const long quiet = std::atol(rate) / 5;
        const long last = last_sounding_frame(wav);
        // The release sounds past the note's end, then 200 ms of quiet end the file.
        EXPECT_GT(last, std::atol(rate) / 2);
        EXPECT_EQ(static_cast<long>(wav.left.size()), last + 1 + quiet);
        EXPECT_THAT(read_text(path), StartsWith("RIFF"));
        EXPECT_THAT(run.out, HasSubstr("the plug-in reported 1 note ends"));
        EXPECT_THAT(run.out, Not(HasSubstr("cut")));
    }

    // Still sounding at --max-length: the render ends there, and says so.
    ToolRun run;
    const StereoWav cut = read_wav(render_score("cut", "tempo 0 60\nnote 0 1 A4 0.8\n",
                                                {"--tail", "auto", "--max-length", "1.1"}, &run));
    EXPECT_EQ(cut.left.size(), 52800u);
    EXPECT_EQ(last_sounding_frame(cut), 52799);
    EXPECT_THAT(run.out,
                HasSubstr("; --max-length 1.1 s cut the sound before it decayed to -120 dBFS\n"));
    render_score("cut-json", "tempo 0 60\nnote 0 1 A4 0.8\n",
                 {"--tail", "auto", "--max-length", "1.1", "--json"}, &run);
    EXPECT_THAT(run.out, HasSubstr("\"cut_at_max_length\": true}"));
}
