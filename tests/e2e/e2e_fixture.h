#pragma once

// The end-to-end tests' fixture: each test gets a fresh folder inside the build tree with its own
// XDG_DATA_HOME, runs clap-render there as a child process and reads the WAV files it writes.

#include <gtest/gtest.h>

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

struct ToolRun {
    int exit_code = -1; // -1 when the child did not exit normally (a signal)
    std::string out;
    std::string err;
};

struct StereoWav {
    int sample_rate = 0;
    int channels = 0;
    int format = 0;
    std::vector<float> left;
    std::vector<float> right;
};

class EndToEnd : public ::testing::Test {
protected:
    void SetUp() override;

    // The plug-in's environment in the child: the test registry and this test's data folder.
    ToolRun run_tool(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) const;
    // run_tool in two steps: the child's process id (0 when it could not start), then its end;
    // a child still running after `limit` is killed and the test fails.
    pid_t start_tool(const std::vector<std::string>& args,
                     const std::vector<std::pair<std::string, std::string>>& env = {}) const;
    ToolRun finish_tool(pid_t pid, std::chrono::seconds limit = std::chrono::minutes(10)) const;
    // `render PLUGIN --score <file with text> --out <name>.wav` plus `extra`; the WAV's path.
    std::filesystem::path render_score(const std::string& name, const std::string& score,
                                       const std::vector<std::string>& extra = {},
                                       ToolRun* run = nullptr) const;

    std::filesystem::path write_file(const std::string& name, const std::string& text) const;
    static StereoWav read_wav(const std::filesystem::path& path);
    // Points the plug-in in this process at the test registry and this test's data folder.
    void use_test_environment() const;

    std::filesystem::path dir_;
    std::filesystem::path data_home_;
};

// Sound tests need the reference engine; without it they are skipped, naming the reason.
#define E2E_REQUIRE_ENGINE()                                                                       \
    do {                                                                                           \
        if (!E2E_HAS_ENGINE) {                                                                     \
            GTEST_SKIP() << "the reference engine is not part of this build";                      \
        }                                                                                          \
    } while (0)

float peak(const std::vector<float>& samples, std::size_t from, std::size_t to);

// Standard MIDI File bytes: a variable-length number, a chunk, a whole file of track bodies.
std::string midi_var_len(std::uint32_t value);
std::string midi_chunk(const std::string& type, const std::string& body);
std::string midi_file(int format, int division, const std::vector<std::string>& tracks);
