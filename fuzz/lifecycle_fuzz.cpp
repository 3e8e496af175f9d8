// Random lifecycles with random host habits (tests/fixtures/random_lifecycle_host.h), the fuzz
// input choosing the habits and every step. A finding aborts with the broken invariant.
#include "fixtures/random_lifecycle_host.h"
#include "fuzz_input.h"

#include <cstdio>
#include <cstdlib>

namespace {

class InputChoices : public RandomChoices {
public:
    explicit InputChoices(FuzzInput& source) : input(source) {}
    std::uint32_t below(std::uint32_t limit) override {
        // One byte per choice: every choice is below 256.
        return limit == 0 ? 0 : input.take<std::uint8_t>() % limit;
    }
    bool more() override { return !input.empty(); }

private:
    FuzzInput& input;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    FuzzInput input(data, size);
    InputChoices choices(input);
    // libFuzzer's own timeout is the watchdog.
    const LifecycleRun run = run_random_lifecycle(choices, 200, 0);
    if (!run.findings.empty()) {
        std::fprintf(stderr, "%s\n", run.findings.front().c_str());
        std::abort();
    }
    return 0;
}
