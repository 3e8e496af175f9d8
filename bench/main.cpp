// The benchmark program: Google Benchmark's table, then each registered ratio of two results.

#include "bench/ratios.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

std::vector<BenchRatio>& ratios() {
    static std::vector<BenchRatio> list;
    return list;
}

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            // Seconds per iteration, whatever unit the benchmark reports in.
            const double unit = benchmark::GetTimeUnitMultiplier(run.time_unit);
            wall[run.benchmark_name()] = run.GetAdjustedRealTime() / unit;
            cpu[run.benchmark_name()] = run.GetAdjustedCPUTime() / unit;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        for (const BenchRatio& ratio : bench_ratios()) {
            std::map<std::string, double>& seconds = ratio.cpu_time ? cpu : wall;
            const double numerator = seconds[ratio.numerator];
            const double denominator = seconds[ratio.denominator];
            if (numerator <= 0 || denominator <= 0) {
                continue;
            }
            const double value = numerator / denominator;
            const char* time = ratio.cpu_time ? "CPU time" : "wall time";
            if (ratio.target > 0) {
                std::printf("%s (%s): %.3f (target <= %g) %s\n", ratio.label.c_str(), time,
                            value, ratio.target, value <= ratio.target ? "met" : "NOT MET");
            } else {
                std::printf("%s (%s): %.3f\n", ratio.label.c_str(), time, value);
            }
        }
    }

private:
    std::map<std::string, double> wall;
    std::map<std::string, double> cpu;
};

} // namespace

bool add_bench_ratio(BenchRatio ratio) {
    ratios().push_back(std::move(ratio));
    return true;
}

const std::vector<BenchRatio>& bench_ratios() { return ratios(); }

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    return 0;
}
