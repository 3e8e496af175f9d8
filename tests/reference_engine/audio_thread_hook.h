#pragma once

#include <cstddef>

// What the calling thread has done so far that an audio thread must not do, as counted by the
// reference engine tests' program (allocation_test.cpp): heap allocations, waits for a lock
// (try-locks are fine) and writes to a file.
struct AudioThreadCalls {
    std::size_t allocations = 0;
    std::size_t locks = 0;
    std::size_t writes = 0;
};
AudioThreadCalls audio_thread_calls();
