#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>

// The handles the engine gives out: a fixed table of live objects. A handle carries a tag for
// its kind, a generation and its table position, so a handle the engine never gave out, or one
// whose object is gone, is refused without being dereferenced. Adding and removing take the
// table's lock (main thread); finding takes none, because the audio thread looks up its
// instance for every block and parameter query. The host never destroys an object while
// another of its calls on that object runs.

namespace quorval {

template <typename T> class HandleTable {
public:
    explicit constexpr HandleTable(std::uint16_t kind_tag) noexcept : tag(kind_tag) {}
    HandleTable(const HandleTable&) = delete;
    HandleTable& operator=(const HandleTable&) = delete;

    // [main-thread] The new handle, or 0 when the table is full.
    std::uint64_t add(T* object) noexcept {
        const std::lock_guard hold(lock);
        for (std::size_t i = 0; i < kCapacity; ++i) {
            Entry& entry = entries[i];
            if (entry.object.load(std::memory_order_relaxed) == nullptr) {
                ++generation;
                const std::uint64_t handle = std::uint64_t{tag} << 48 |
                                             std::uint64_t{generation} << 16 |
                                             static_cast<std::uint64_t>(i + 1);
                entry.object.store(object, std::memory_order_relaxed);
                entry.handle.store(handle, std::memory_order_release);
                return handle;
            }
        }
        return 0;
    }

    // [thread-safe] The live object of this handle, or null.
    T* find(std::uint64_t handle) const noexcept {
        const std::uint64_t position = handle & 0xFFFF;
        if (handle >> 48 != tag || position == 0 || position > kCapacity) {
            return nullptr;
        }
        const Entry& entry = entries[position - 1];
        if (entry.handle.load(std::memory_order_acquire) != handle) {
            return nullptr;
        }
        return entry.object.load(std::memory_order_relaxed);
    }

    // [main-thread] Takes the object out of the table; null for an unknown handle.
    T* remove(std::uint64_t handle) noexcept {
        const std::lock_guard hold(lock);
        if (find(handle) == nullptr) {
            return nullptr;
        }
        Entry& entry = entries[(handle & 0xFFFF) - 1];
        entry.handle.store(0, std::memory_order_release);
        return entry.object.exchange(nullptr, std::memory_order_relaxed);
    }

    // [main-thread] Takes out every object the predicate selects and hands it to `dispose`.
    template <typename Predicate, typename Dispose>
    void removeAll(Predicate predicate, Dispose dispose) noexcept {
        const std::lock_guard hold(lock);
        for (Entry& entry : entries) {
            T* object = entry.object.load(std::memory_order_relaxed);
            if (object != nullptr && predicate(*object)) {
                entry.handle.store(0, std::memory_order_release);
                entry.object.store(nullptr, std::memory_order_relaxed);
                dispose(object);
            }
        }
    }

private:
    static constexpr std::size_t kCapacity = 1024;
    struct Entry {
        std::atomic<std::uint64_t> handle{0};
        std::atomic<T*> object{nullptr};
    };
    std::array<Entry, kCapacity> entries{};
    std::mutex lock;
    std::uint32_t generation = 0; // guarded by lock
    const std::uint16_t tag;
};

} // namespace quorval
