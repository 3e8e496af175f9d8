/*
 * Replaces the global operator new and delete with malloc-backed versions that store each block's
 * size in a header and keep atomic counts of allocations, live bytes and peak live bytes. It also
 * takes over pthread_mutex_lock, write and writev, passing each call on to c_library. A call is
 * counted only while the calling thread has switched watching on for itself.
 */
#include "bench/heap_accounting.h"
#include "fixtures/c_library.h"

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
std::atomic<std::size_t> allocations{0};

// Each block carries its size in front of the caller's bytes.
constexpr std::size_t kHeader = sizeof(std::max_align_t);

// Thread-local, so only threads that called watch_this_thread(true) are counted; engine threads
// and other threads stay uncounted.
thread_local bool watched = false;
std::atomic<std::size_t> watched_allocations{0};
std::atomic<std::size_t> watched_locks{0};
std::atomic<std::size_t> watched_writes{0};

} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (watched) {
        ++watched_locks;
    }
    return c_library::mutex_lock(mutex);
}

extern "C" ssize_t write(int file, const void* bytes, size_t size) {
    if (watched) {
        ++watched_writes;
    }
    return c_library::write(file, bytes, size);
}

extern "C" ssize_t writev(int file, const struct iovec* parts, int count) {
    if (watched) {
        ++watched_writes;
    }
    return c_library::writev(file, parts, count);
}

void watch_this_thread(bool watching) { watched = watching; }
std::size_t watched_lock_count() { return watched_locks.load(); }
std::size_t watched_write_count() { return watched_writes.load(); }
std::size_t watched_allocation_count() { return watched_allocations.load(); }

std::size_t allocation_count() { return allocations.load(); }
std::size_t heap_live_bytes() { return live_bytes.load(); }
std::size_t heap_peak_bytes() { return peak_bytes.load(); }
void reset_heap_peak() { peak_bytes = live_bytes.load(); }

void* operator new(std::size_t size) {
    // The returned pointer sits kHeader bytes past malloc's block, so it keeps max_align_t
    // alignment. If kHeader is 16, a 24-byte request mallocs 40 bytes.
    void* memory = std::malloc(size + kHeader);
    if (memory == nullptr) {
        throw std::bad_alloc();
    }
    *static_cast<std::size_t*>(memory) = size;
    ++allocations;
    if (watched) {
        ++watched_allocations;
    }
    const std::size_t now = live_bytes += size;
    std::size_t peak = peak_bytes;
    // On failure compare_exchange_weak reloads peak, so the loop ends once this total is stored or
    // another thread has recorded a higher one.
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(memory) + kHeader;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        void* memory = static_cast<char*>(pointer) - kHeader;
        // Reads the size from the header, so every pointer passed here must come from the operator
        // new above.
        live_bytes -= *static_cast<std::size_t*>(memory);
        std::free(memory);
    }
}

// The sized form ignores its size and relies on the header.
void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
