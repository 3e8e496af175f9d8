#pragma once

#include <string>
#include <vector>

// Ratios of two benchmarks' times that the benchmark program prints after its table, so that a
// target can be read off one run on any machine.
struct BenchRatio {
    std::string numerator;   // full benchmark name, e.g. "BM_ProcessNotes/16"
    std::string denominator; // the baseline's full name
    std::string label;
    double target; // 0 for none
    // CPU time rather than wall time: steadier on a shared machine for work that only computes.
    bool cpu_time = false;
};

// Registers a ratio; returns true so that a file can register at static initialisation.
bool add_bench_ratio(BenchRatio ratio);
const std::vector<BenchRatio>& bench_ratios();
