/*
 * Runs two hundred seeded random lifecycles and requires each to produce no findings. Each run
 * must also log exactly as many "E:" lines as it refused loads. Each run gets its own log capture.
 * The per-run figures are summed across all seeds so the test can also show that every kind of
 * check happened at least once. The totals are printed at the end.
 */
#include "fixtures/log_capture.h"
#include "fixtures/random_lifecycle_host.h"

#include <gtest/gtest.h>

// Random lifecycles with random host habits (fixtures/random_lifecycle_host.h), from fixed seeds:
// every run must end without a finding and without an error line in the log but the refused
// loads'.

TEST(RandomLifecycle, FixedSeedsRunClean) {
    LifecycleFigures total;
    // The seeds are fixed, so a failure names a seed that reproduces the same run.
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        // Built anew for every seed, so the lines counted below come from this run alone.
        const LogCapture log;
        SeededSource choices(seed);
        const LifecycleRun run = run_random_lifecycle(choices, 60, 20);
        // The streamed message is evaluated only when the assertion fails, so front() is reached
        // only with at least one finding.
        ASSERT_TRUE(run.findings.empty()) << "seed " << seed << ": " << run.findings.front();
        std::uint64_t errors = 0;
        for (const std::string& line : log.lines()) {
            // rfind at position 0 is a prefix test: only lines starting with "E:" count.
            errors += line.rfind("E:", 0) == 0 ? 1 : 0;
        }
        // Each refused load must account for exactly one error line; any extra or missing error
        // line fails the seed.
        ASSERT_EQ(errors, run.figures.refused_loads) << "seed " << seed;
        // Steps are summed only for the printout; no expectation checks them.
        total.steps += run.figures.steps;
        total.engine_reloads += run.figures.engine_reloads;
        total.restarts += run.figures.restarts;
        total.full_rescans += run.figures.full_rescans;
        total.dirty_marks += run.figures.dirty_marks;
        total.list_checks += run.figures.list_checks;
        total.dirty_checks += run.figures.dirty_checks;
        total.value_checks += run.figures.value_checks;
    }
    // The runs reach what they are meant to check.
    EXPECT_GT(total.engine_reloads, 0u);
    EXPECT_GT(total.restarts, 0u);
    EXPECT_GT(total.full_rescans, 0u);
    EXPECT_GT(total.dirty_marks, 0u);
    EXPECT_GT(total.list_checks, 0u);
    EXPECT_GT(total.dirty_checks, 0u);
    EXPECT_GT(total.value_checks, 0u);
    // The casts match the %llu conversions whatever width the figures have.
    std::printf("%llu steps, %llu engine reloads, %llu restarts, %llu full rescans, %llu dirty "
                "marks, %llu list checks, %llu dirty checks, %llu value checks\n",
                static_cast<unsigned long long>(total.steps),
                static_cast<unsigned long long>(total.engine_reloads),
                static_cast<unsigned long long>(total.restarts),
                static_cast<unsigned long long>(total.full_rescans),
                static_cast<unsigned long long>(total.dirty_marks),
                static_cast<unsigned long long>(total.list_checks),
                static_cast<unsigned long long>(total.dirty_checks),
                static_cast<unsigned long long>(total.value_checks));
}
