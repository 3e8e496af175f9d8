// A host opening a song of sixteen instances: the module loaded once, then sixteen instances
// created and initialised in a row over a signed 64 MiB engine (the reference engine padded with
// data). The first init checks the engine file; the others find it loaded and held, and should
// cost a small part of the first.

#include "bench/loaded_plugin.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr int kInstances = 16;

double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    const std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : (values[middle - 1] + values[middle]) / 2;
}

// The registry stand-in's file for the song: the demo installation with the padded engine. It
// replaces VELMORA_REGISTRY_FILE while the benchmark runs.
class SongRegistry {
public:
    SongRegistry() {
        const char* previous = std::getenv("VELMORA_REGISTRY_FILE");
        had_previous_ = previous != nullptr;
        previous_ = had_previous_ ? previous : "";
        path_ = std::filesystem::temp_directory_path() /
                ("lyreon-bench-song-" + std::to_string(getpid()) + ".reg");
        std::ofstream(path_) << "Windows Registry Editor Version 5.00\n\n"
                                "[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, Inc\\Bravuna "
                                "Lyreon]\n\"base_dir\"=\""
                             << VELMORA_DEMO_INSTALL
                             << "\"\n\n[HKEY_LOCAL_MACHINE\\Software\\Velmora Sonics, "
                                "Inc\\Quorval]\n\"path_x64\"=\""
                             << VELMORA_SONG_ENGINE << "\"\n";
        setenv("VELMORA_REGISTRY_FILE", path_.c_str(), 1);
    }
    ~SongRegistry() {
        if (had_previous_) {
            setenv("VELMORA_REGISTRY_FILE", previous_.c_str(), 1);
        } else {
            unsetenv("VELMORA_REGISTRY_FILE");
        }
        std::filesystem::remove(path_);
    }
    SongRegistry(const SongRegistry&) = delete;
    SongRegistry& operator=(const SongRegistry&) = delete;

private:
    std::filesystem::path path_;
    std::string previous_;
    bool had_previous_ = false;
};

void BM_OpenSongOfSixteenInstances(benchmark::State& state) {
    const SongRegistry registry;
    std::vector<double> first_ms;
    std::vector<double> later_ms;
    for (auto _ : state) {
        LoadedModule module;
        if (module.error() != nullptr) {
            state.SkipWithError(module.error());
            return;
        }
        std::vector<const clap_plugin_t*> plugins;
        bool failed = false;
        for (int i = 0; i < kInstances && !failed; ++i) {
            const clap_plugin_t* plugin = module.create(&bench_host);
            if (plugin == nullptr) {
                failed = true;
                break;
            }
            plugins.push_back(plugin);
            const auto start = std::chrono::steady_clock::now();
            failed = !plugin->init(plugin);
            const double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            (i == 0 ? first_ms : later_ms).push_back(ms);
        }
        for (const clap_plugin_t* plugin : plugins) {
            plugin->destroy(plugin);
        }
        if (failed) {
            state.SkipWithError("an init failed: is the demo build's signed song engine there?");
            return;
        }
    }
    const double first = median(first_ms);
    const double later = median(later_ms);
    state.counters["first_init_ms"] = first;
    state.counters["later_init_median_ms"] = later;
    state.counters["ratio"] = later / first;
}

// Every song after the first reads the file from the page cache, as a host's later songs do.
BENCHMARK(BM_OpenSongOfSixteenInstances)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
