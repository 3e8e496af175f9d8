#include "bench/heap_accounting.h"

#include <dlfcn.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live_bytes{0};
std::atomic<std::size_t> peak_bytes{0};
std::atomic<std::size_t> allocations{0};

// Each block carries its size in front of the caller's bytes.
constexpr std::size_t kHeader = sizeof(std::max_align_t);

thread_local bool watched = false;
std::atomic<std::size_t> watched_allocations{0};
std::atomic<std::size_t> watched_locks{0};
std::atomic<std::size_t> watched_writes{0};

// The C library's function behind one of ours, found at its first call.
template <typename Function> Function next_definition(std::atomic<void*>& found, const char* name) {
    void* address = found.load(std::memory_order_relaxed);
    if (address == nullptr) {
        address = dlsym(RTLD_NEXT, name);
        found.store(address, std::memory_order_relaxed);
    }
    return reinterpret_cast<Function>(address);
}
std::atomic<void*> real_mutex_lock{nullptr};
std::atomic<void*> real_write{nullptr};
std::atomic<void*> real_writev{nullptr};

} // namespace

extern "C" int pthread_mutex_lock(pthread_mutex_t* mutex) {
    if (watched) {
        ++watched_locks;
    }
    using Lock = int (*)(pthread_mutex_t*);
    return next_definition<Lock>(real_mutex_lock, "pthread_mutex_lock")(mutex);
}

extern "C" ssize_t write(int file, const void* bytes, size_t size) {
    if (watched) {
        ++watched_writes;
    }
    using Write = ssize_t (*)(int, const void*, size_t);
    return next_definition<Write>(real_write, "write")(file, bytes, size);
}

extern "C" ssize_t writev(int file, const struct iovec* parts, int count) {
    if (watched) {
        ++watched_writes;
    }
    using WriteVector = ssize_t (*)(int, const struct iovec*, int);
    return next_definition<WriteVector>(real_writev, "writev")(file, parts, count);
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
    while (now > peak && !peak_bytes.compare_exchange_weak(peak, now)) {
    }
    return static_cast<char*>(memory) + kHeader;
}

void operator delete(void* pointer) noexcept {
    if (pointer != nullptr) {
        void* memory = static_cast<char*>(pointer) - kHeader;
        live_bytes -= *static_cast<std::size_t*>(memory);
        std::free(memory);
    }
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
