// Random lifecycles with random host habits (tests/fixtures/random_lifecycle_host.h), the fuzz
// input choosing the habits and every step. A finding aborts with the broken invariant.
#include "fixtures/random_lifecycle_host.h"

#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // One byte per choice: every choice is below 256.
    ByteSource choices(data, size, 1);
    // libFuzzer's own timeout is the watchdog.
    const LifecycleRun run = run_random_lifecycle(choices, 200, 0);
    if (!run.findings.empty()) {
        std::fprintf(stderr, "%s\n", run.findings.front().c_str());
        std::abort();
    }
    return 0;
}
