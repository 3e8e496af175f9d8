#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <new>
#include <utility>

// The note bookkeeping of the processing path keeps its ordered maps, but their nodes come from
// storage reserved when the instance is made, so that a block allocates nothing in steady state.
// A map that outgrows its pool takes further nodes from the heap: nothing is refused and no note
// is dropped, the block merely allocates.

// Fixed slots for map nodes, handed out and taken back on the audio thread (and by the
// parameters flush, which never runs at the same time as process). Not thread-safe.
class NodePool {
public:
    // Large enough for a tree node holding a pair of a 16-bit and a 32-bit integer.
    static constexpr std::size_t kSlotSize = 48;

    // Throws std::bad_alloc when the storage cannot be reserved.
    explicit NodePool(std::size_t capacity);

    NodePool(const NodePool&) = delete;
    NodePool& operator=(const NodePool&) = delete;

    // A free slot, or null when every slot is in use.
    void* take() noexcept;
    // Returns a slot; false when the memory is not one of this pool's slots.
    bool give_back(void* memory) noexcept;

    std::size_t capacity() const noexcept { return slots; }
    std::size_t in_use() const noexcept { return used; }

private:
    struct FreeSlot {
        FreeSlot* next;
    };

    std::size_t slots;
    std::size_t used = 0;
    std::unique_ptr<unsigned char[]> storage;
    FreeSlot* free_list = nullptr;
};

// Allocator of single nodes from a NodePool, falling back to the heap for anything the pool
// cannot hold.
template <typename T> class PoolAllocator {
public:
    using value_type = T;

    explicit PoolAllocator(NodePool& source) noexcept : pool(&source) {}
    template <typename U> PoolAllocator(const PoolAllocator<U>& other) noexcept : pool(other.pool) {}

    T* allocate(std::size_t count) {
        if (count == 1 && sizeof(T) <= NodePool::kSlotSize &&
            alignof(T) <= alignof(std::max_align_t)) {
            if (void* slot = pool->take()) {
                return static_cast<T*>(slot);
            }
        }
        return static_cast<T*>(::operator new(count * sizeof(T)));
    }

    void deallocate(T* memory, std::size_t) noexcept {
        if (!pool->give_back(memory)) {
            ::operator delete(memory);
        }
    }

    template <typename U> bool operator==(const PoolAllocator<U>& other) const noexcept {
        return pool == other.pool;
    }

private:
    template <typename U> friend class PoolAllocator;
    NodePool* pool;
};

// Note id -> key of the notes whose end the host hears at the next block.
using EndedNotes = std::map<std::int32_t, std::int16_t, std::less<std::int32_t>,
                            PoolAllocator<std::pair<const std::int32_t, std::int16_t>>>;
// Key -> note id of the notes sounding in the engine; equal keys keep their arrival order.
using ActiveNotes = std::multimap<std::int16_t, std::int32_t, std::less<std::int16_t>,
                                  PoolAllocator<std::pair<const std::int16_t, std::int32_t>>>;
