// This program counts, per thread, what an audio thread must never do: heap allocations (the
// plug-in module and the engine library, loaded into it, allocate through the same operator
// new), waits for a lock and writes to a file (the module and the C++ library call the C
// library's functions, which this program's own definitions stand in front of).

#include "reference_engine/audio_thread_hook.h"
#include "fixtures/c_library.h"
#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

thread_local bool counting = false;
thread_local std::size_t counted = 0;
thread_local AudioThreadCalls calls_made;

} // namespace

AudioThreadCalls audio_thread_calls() {
    return calls_made;
}

// Every allocation, lock wait and file write the calling thread has made (the random host checks
// its audio calls).
std::size_t allocations_on_this_thread() {
    return calls_made.allocations + calls_made.locks + calls_made.writes;
}

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    ++calls_made.locks;
    return c_library::mutex_lock(mutex);
}

extern "C" ssize_t write(int file, const void* bytes, size_t size) {
    ++calls_made.writes;
    return c_library::write(file, bytes, size);
}

extern "C" ssize_t writev(int file, const struct iovec* parts, int count) {
    ++calls_made.writes;
    return c_library::writev(file, parts, count);
}

// The plain pair is kept out of line: inlined into a caller, the compiler would see memory from
// operator new reach free() and warn of a mismatch.
[[gnu::noinline]] void* operator new(std::size_t size) {
    ++calls_made.allocations;
    if (counting) {
        ++counted;
    }
    void* memory = std::malloc(size == 0 ? 1 : size);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    return memory;
}

// Every other form forwards to the plain pair, so each allocation is freed by the function that
// matches the one that made it, and only the plain pair touches malloc and free.
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    try {
        return operator new(size);
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return operator new(size, std::nothrow);
}
[[gnu::noinline]] void operator delete(void* memory) noexcept {
    std::free(memory);
}
void operator delete[](void* memory) noexcept {
    operator delete(memory);
}
void operator delete(void* memory, const std::nothrow_t&) noexcept {
    operator delete(memory);
}
void operator delete[](void* memory, const std::nothrow_t&) noexcept {
    operator delete(memory);
}
void operator delete(void* memory, std::size_t) noexcept {
    operator delete(memory);
}
void operator delete[](void* memory, std::size_t) noexcept {
    operator delete(memory);
}

namespace {

TEST(ReferenceEngineAudioPath, ProcessAllocatesNothing) {
    NotificationLog log;
    EngineInstance engine;
    ASSERT_EQ(engine.listen(log), 0);
    std::vector<EngineEvent> events;
    for (std::int32_t key = 40; key < 80; ++key) { // more notes than voices
        events.push_back(note_on(key, 0.7f, static_cast<std::uint32_t>(key)));
    }
    events.push_back(midi(0xB0, 74, 90));
    events.push_back(midi(0xE0, 0, 80));
    events.push_back(midi2(0x40903000, 0x80000000));
    events.push_back(expression(60, 2, 50.0f));
    events.push_back(param_value(14, 0.5f));
    std::vector<EngineEvent> ends;
    for (std::int32_t key = 40; key < 80; ++key) {
        ends.push_back(note_off(key, 7));
    }
    std::vector<float> left(2048);
    std::vector<float> right(2048);
    TimeInfo time{};
    time.tempo = 96.0;
    time.beats_per_bar = 3.0;
    time.playing = 1;

    counting = true;
    for (int block = 0; block < 50; ++block) {
        engine.process(2048, block % 10 == 0 ? events : ends, left.data(), right.data(), &time);
        time.position_beats += 0.1;
    }
    counting = false;
    EXPECT_EQ(counted, 0u);
}

} // namespace
