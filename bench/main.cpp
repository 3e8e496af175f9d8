// Runs every benchmark, prints the usual table, then one line per target with the figure the
// target is about.

#include "bench/bench.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

// Collects each successful run's adjusted real time, processor time and counters under its
// benchmark name, and lets the console table print as usual. At Finalize it turns the collected
// figures into one line per target.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    explicit TargetReporter(OutputOptions options) : ConsoleReporter(options) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Runs that ended with SkipWithError are left out, so their partial counters never
            // reach a target line.
            if (run.error_occurred) {
                continue;
            }
            times_[run.benchmark_name()] = run.GetAdjustedRealTime();
            cpu_times_[run.benchmark_name()] = run.GetAdjustedCPUTime();
            for (const auto& [name, counter] : run.counters) {
                // Counter keys are the run name, a colon, then the counter name, for example
                // "BM_NotificationBurst:lost". Run names carry the library's suffixes, such as
                // "/iterations:200".
                counters_[run.benchmark_name() + ":" + name] = counter.value;
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }

    void Finalize() override {
        ConsoleReporter::Finalize();
        // 64 << 20 gives the name suffix 67108864. Looking up a missing name with operator[]
        // inserts 0, so the > 0 checks skip every line whose benchmarks did not run, for instance
        // under a filter.
        const double file = times_["BM_EngineDigestOfFile/67108864"];
        const double memory = times_["BM_Sha256OfBytesInMemory/67108864"];
        if (file > 0 && memory > 0) {
            const double ratio = file / memory;
            std::printf("engine digest of a 64 MiB file / SHA-256 of its bytes in memory: %.3f "
                        "(target <= 1.2) %s\n",
                        ratio, verdict(ratio <= 1.2));
        }
        const double speed = counters_["BM_RenderSixteenVoices:x_realtime"];
        // Processor time: the figures of a render must not depend on what else the machine runs.
        const double block = cpu_times_["BM_RenderSixteenVoices"];
        const double shell = cpu_times_["BM_ShellOfSixteenVoiceBlock"];
        // All three figures must be present. The plug-in's share is shell over block; for example,
        // 2 of 80 prints 2.50%.
        if (speed > 0 && block > 0 && shell > 0) {
            std::printf("16 voices at 48 kHz in 256-frame blocks through the plug-in and the "
                        "reference engine: %.0fx real time (target >= 50x) %s; the plug-in's own "
                        "share of a block: %.2f us of %.2f us (%.2f%%)\n",
                        speed, verdict(speed >= 50.0), shell, block, 100.0 * shell / block);
        }
        // Idle instances against the work of one busy one, both in processor seconds per second
        // of audio: the time inside the instances' process calls and their engine threads' time.
        // The host loop's own waking every 5.33 ms is printed apart, in the whole process's time.
        const std::string idle_name = "BM_HundredIdleInstances/iterations:200:";
        const double calls = counters_[idle_name + "calls_per_audio_second"];
        const double threads = counters_[idle_name + "engine_threads_cpu_per_audio_second"];
        if (calls > 0 && block > 0) {
            // Turns the busy block's time, read as microseconds per 256-frame block, into
            // processor seconds per audio second. A block lasts 256/48000 ≈ 5.333 ms, so 100 µs
            // gives 0.01875. The idle counters are already in that unit and divide by it directly.
            const double busy = block * 1e-6 / (256.0 / 48000.0);
            const double ratio = (calls + threads) / busy;
            std::printf(
                "100 idle instances (empty 256-frame blocks in real time) / one instance "
                "rendering 16 voices, processor time of their process calls and engine threads: "
                "%.3f (target <= 0.05) %s; the engine threads' part: %.4f; the same calls over an "
                "engine that renders nothing: %.3f; the whole process, the host loop's waking "
                "included: %.3f\n",
                ratio, verdict(ratio <= 0.05), threads / busy,
                counters_["BM_HundredIdleShells/iterations:200:calls_per_audio_second"] / busy,
                counters_[idle_name + "cpu_per_audio_second"] / busy);
        }
        const std::string song = "BM_OpenSongOfSixteenInstances/iterations:5/real_time:";
        // Presence is tested with count() rather than > 0, because a ratio or lost count of 0 is a
        // figure that meets its target. The burst, pair, audio and random-host lines do the same.
        if (counters_.count(song + "ratio") != 0) {
            const double ratio = counters_[song + "ratio"];
            std::printf("open a song of 16 instances over a signed 64 MiB engine: first init "
                        "%.1f ms, median of the other 15 %.2f ms, ratio %.4f (target <= 0.05) "
                        "%s\n",
                        counters_[song + "first_init_ms"], counters_[song + "later_init_median_ms"],
                        ratio, verdict(ratio <= 0.05));
        }
        if (counters_.count("BM_NotificationBurst:lost") != 0) {
            const double lost = counters_["BM_NotificationBurst:lost"];
            std::printf(
                "400 controller moves in 10 ms: the host holds the last value %.0f us after "
                "the burst's block, %.0f notifications per second delivered; bursts whose "
                "last value never arrived: %g (target 0) %s\n",
                counters_["BM_NotificationBurst:latency_us"],
                counters_["BM_NotificationBurst:notifications_per_second"], lost,
                verdict(lost == 0));
        }
        // Processor time here too: the blocks only compute.
        const double baseline = cpu_times_["BM_ClearBaseline"];
        struct NoteCase {
            const char* events;
            double target; // 0: no target
        };
        // Only the 0 and 16 cases have time targets; 128 and 2048 are printed without one. Every
        // case is still judged on zero allocations per block.
        for (const NoteCase& c : {NoteCase{"0", 0.1}, NoteCase{"16", 0.5}, NoteCase{"128", 0},
                                  NoteCase{"2048", 0}}) {
            const std::string name = std::string("BM_ProcessNotes/") + c.events;
            const double notes = cpu_times_[name];
            // A case whose benchmark or baseline did not run reads 0 and is skipped.
            if (notes <= 0 || baseline <= 0) {
                continue;
            }
            const double ratio = notes / baseline;
            std::printf("block with %s note events / clearing 64 KiB: %.3f", c.events, ratio);
            if (c.target > 0) {
                std::printf(" (target <= %g) %s", c.target, verdict(ratio <= c.target));
            }
            std::printf(", %g allocations per block (target 0) %s\n",
                        counters_[name + ":allocations_per_block"],
                        verdict(counters_[name + ":allocations_per_block"] == 0));
        }
        // A note event against a parameter event: both blocks carry 2048 events, measured in
        // turn.
        const std::string pair = "BM_NoteAgainstParameterBlock:";
        if (counters_.count(pair + "ratio") != 0) {
            const double ratio = counters_[pair + "ratio"];
            std::printf("block with 2048 note events / block with 2048 parameter events: %.2f "
                        "(%.1f us / %.1f us, target <= 2) %s\n",
                        ratio, counters_[pair + "note_block_us"],
                        counters_[pair + "parameter_block_us"], verdict(ratio <= 2.0));
        }
        const std::string audio = "BM_AudioThreadCalls/iterations:2000:";
        if (counters_.count(audio + "allocations") != 0) {
            // Allocations, lock waits and writes are summed so that one verdict covers all three;
            // any one of them above 0 fails it.
            const double made = counters_[audio + "allocations"] + counters_[audio + "locks"] +
                                counters_[audio + "writes"];
            std::printf(
                "audio thread: process, flush, stop_processing, start_processing and reset, "
                "2000 rounds: %g allocations, %g lock waits, %g file writes (target 0) "
                "%s\n",
                counters_[audio + "allocations"], counters_[audio + "locks"],
                counters_[audio + "writes"], verdict(made == 0));
        }
        // The key must match the run name exactly, min_time suffix included; any other name leaves
        // the line unprinted.
        if (counters_.count("BM_RandomHostStreams/min_time:2.000:streams_per_second") != 0) {
            const std::string name = "BM_RandomHostStreams/min_time:2.000:";
            std::printf("random host through the plug-in and the reference engine: %.0f streams "
                        "per second, %.0f events per stream, %g faults (target 0) %s\n",
                        counters_[name + "streams_per_second"],
                        counters_[name + "events_per_stream"], counters_[name + "faults"],
                        verdict(counters_[name + "faults"] == 0));
        }
    }

private:
    static const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

    // Each map is keyed by full run name, so a later run with the same name overwrites an earlier
    // one.
    std::map<std::string, double> times_;
    std::map<std::string, double> cpu_times_;
    std::map<std::string, double> counters_;
};

} // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    // Colour only on a terminal: a redirected run writes plain text into its file.
    TargetReporter reporter(isatty(fileno(stdout)) != 0
                                ? benchmark::ConsoleReporter::OO_ColorTabular
                                : benchmark::ConsoleReporter::OO_Tabular);
    // Every run passes through the reporter, whose Finalize prints the target lines after the
    // table.
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The test files are removed only after all benchmarks finish, because test_file keeps them
    // for reuse across runs. The exit status is 0 whether or not the targets are met.
    remove_digest_test_files();
    return 0;
}
