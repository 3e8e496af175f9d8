/*
 * Gives each test a fresh folder named after its suite and test, with a data folder inside it.
 * start_tool spawns clap-render in that folder with stdout and stderr sent to files there, and
 * finish_tool waits for the child and reads those files back; run_tool runs the two in turn. Each
 * spawn truncates the same two files, so a run's output must be read by finish_tool before the
 * next start_tool. render_score builds on run_tool, and read_wav splits the written frames into
 * channels; free helpers measure a peak and assemble Standard MIDI File bytes.
 */
#include "e2e_fixture.h"

#include <sndfile.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

extern char** environ;

namespace {

std::string read_text(const std::filesystem::path& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

} // namespace

void EndToEnd::SetUp() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised names contain '/', so "Suite/Param.Case/0" becomes "Suite_Param.Case_0" and
    // the folder stays one path component.
    std::replace(name.begin(), name.end(), '/', '_');
    dir_ = std::filesystem::path(E2E_WORK_DIR) / name;
    // Clearing leftovers from an earlier run means every test starts with an empty folder.
    std::filesystem::remove_all(dir_);
    data_home_ = dir_ / "data";
    std::filesystem::create_directories(data_home_);
}

ToolRun EndToEnd::run_tool(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) const {
    const pid_t pid = start_tool(args, env);
    // A pid of 0 means the spawn failed and the failure is already reported; the default ToolRun,
    // exit code -1 with no output, comes back without any wait.
    return pid == 0 ? ToolRun{} : finish_tool(pid);
}

pid_t EndToEnd::start_tool(const std::vector<std::string>& args,
                           const std::vector<std::pair<std::string, std::string>>& env) const {
    // The two fixed variables come first; a caller's pair with the same name replaces the value in
    // place and other names are appended, so each name occurs once.
    std::vector<std::pair<std::string, std::string>> overrides = {
        {"VELMORA_REGISTRY_FILE", E2E_REGISTRY}, {"XDG_DATA_HOME", data_home_.string()}};
    for (const auto& [name, value] : env) {
        auto same = std::find_if(overrides.begin(), overrides.end(),
                                 [&](const auto& o) { return o.first == name; });
        if (same != overrides.end()) {
            same->second = value;
        } else {
            overrides.emplace_back(name, value);
        }
    }
    std::vector<std::string> environment;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        // Matching "NAME=" rather than the bare name keeps, say, XDG_DATA_HOMEX when XDG_DATA_HOME
        // is overridden.
        const bool replaced = std::any_of(overrides.begin(), overrides.end(), [&](const auto& o) {
            return entry.compare(0, o.first.size() + 1, o.first + "=") == 0;
        });
        if (!replaced) {
            environment.push_back(entry);
        }
    }
    for (const auto& [name, value] : overrides) {
        environment.push_back(name + "=" + value);
    }

    std::vector<std::string> argv_text = {E2E_CLAP_RENDER};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv, envp;
    // These pointers lead into argv_text and environment, which must outlive the posix_spawn call
    // below; both live until the function returns.
    for (std::string& a : argv_text) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (std::string& e : environment) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    const std::string out_path = (dir_ / "stdout.txt").string();
    const std::string err_path = (dir_ / "stderr.txt").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // File actions run in the order they are added, so these paths are opened before the chdir
    // below takes effect.
    posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0644);
    // The child runs inside the test folder, so relative paths in args such as "s.score" resolve
    // there.
    posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
    // The stop signals as a shell's foreground command has them, whatever the test runner's.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGHUP);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    // posix_spawn returns an error number instead of setting errno; any nonzero value means no
    // child exists.
    const int spawned = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    if (spawned != 0) {
        ADD_FAILURE() << "cannot start " << argv[0];
        return 0;
    }
    return pid;
}

ToolRun EndToEnd::finish_tool(pid_t pid, std::chrono::seconds limit) const {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Polling with WNOHANG every 5 ms enforces the deadline, which a blocking waitpid could not.
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
            ADD_FAILURE() << "clap-render still runs after " << limit.count() << " s; killed";
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child; its status then reports a signal, so
            // exit_code becomes -1.
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ToolRun run;
    // A child killed by a signal gives -1, while a tool that handles SIGINT and exits with 130
    // gives 130.
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    run.out = read_text(dir_ / "stdout.txt");
    run.err = read_text(dir_ / "stderr.txt");
    return run;
}

std::filesystem::path EndToEnd::render_score(const std::string& name, const std::string& score,
                                             const std::vector<std::string>& extra,
                                             ToolRun* run) const {
    // The path is returned even when the render fails; the failure is recorded by the EXPECT_EQ
    // below, with stderr as its message.
    const std::filesystem::path wav = dir_ / (name + ".wav");
    std::vector<std::string> args = {"render",  E2E_PLUGIN,
                                     "--score", write_file(name + ".score", score).string(),
                                     "--out",   wav.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    const ToolRun result = run_tool(args);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    if (run != nullptr) {
        *run = result;
    }
    return wav;
}

std::filesystem::path EndToEnd::write_file(const std::string& name, const std::string& text) const {
    const std::filesystem::path path = dir_ / name;
    // The temporary stream closes at the end of this statement, so the file is complete before its
    // path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path;
}

StereoWav EndToEnd::read_wav(const std::filesystem::path& path) {
    StereoWav wav;
    SF_INFO info{};
    SNDFILE* file = sf_open(path.c_str(), SFM_READ, &info);
    if (file == nullptr) {
        ADD_FAILURE() << "cannot read " << path;
        return wav;
    }
    wav.sample_rate = info.samplerate;
    wav.channels = info.channels;
    wav.format = info.format;
    // libsndfile reads interleaved frames, info.frames times info.channels floats in all.
    std::vector<float> frames(static_cast<std::size_t>(info.frames * info.channels));
    sf_readf_float(file, frames.data(), info.frames);
    sf_close(file);
    // Only two-channel files fill left and right; other files keep the rate, channel count and
    // format but no samples.
    if (info.channels == 2) {
        for (std::size_t i = 0; i + 1 < frames.size(); i += 2) {
            wav.left.push_back(frames[i]);
            wav.right.push_back(frames[i + 1]);
        }
    }
    return wav;
}

void EndToEnd::use_test_environment() const {
    // Overwriting with setenv changes this whole test process's environment, and nothing here
    // restores it.
    setenv("VELMORA_REGISTRY_FILE", E2E_REGISTRY, 1);
    setenv("XDG_DATA_HOME", data_home_.c_str(), 1);
}

float peak(const std::vector<float>& samples, std::size_t from, std::size_t to) {
    float result = 0.0f;
    // The range is half-open and clamped to the vector's size; an empty range gives 0.
    for (std::size_t i = from; i < std::min(to, samples.size()); ++i) {
        result = std::max(result, std::fabs(samples[i]));
    }
    return result;
}

std::string midi_var_len(std::uint32_t value) {
    std::string bytes(1, static_cast<char>(value & 0x7F));
    // Groups of 7 bits are prepended, all but the last with the high bit set: 200 = 1 * 128 + 72
    // gives 0x81 0x48, and 0 gives a single 0x00.
    while ((value >>= 7) != 0) {
        bytes.insert(bytes.begin(), static_cast<char>(0x80 | (value & 0x7F)));
    }
    return bytes;
}

std::string midi_chunk(const std::string& type, const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    // The chunk length is a 32-bit big-endian count of body bytes.
    const char length[4] = {static_cast<char>(size >> 24), static_cast<char>(size >> 16),
                            static_cast<char>(size >> 8), static_cast<char>(size)};
    return type + std::string(length, 4) + body;
}

std::string midi_file(int format, int division, const std::vector<std::string>& tracks) {
    // Format, track count and division are each 16-bit big-endian; division 96 becomes 0x00 0x60,
    // and the track count keeps only its low 16 bits.
    const char header[6] = {0,
                            static_cast<char>(format),
                            static_cast<char>(tracks.size() >> 8),
                            static_cast<char>(tracks.size()),
                            static_cast<char>(division >> 8),
                            static_cast<char>(division)};
    std::string file = midi_chunk("MThd", std::string(header, 6));
    for (const std::string& track : tracks) {
        file += midi_chunk("MTrk", track);
    }
    return file;
}
