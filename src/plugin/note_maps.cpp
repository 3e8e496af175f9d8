#include "plugin/note_maps.h"

static_assert(NodePool::kSlotSize % alignof(std::max_align_t) == 0,
              "every slot keeps the alignment of the storage");

NodePool::NodePool(std::size_t capacity)
    : slots(capacity), storage(new unsigned char[capacity * kSlotSize]) {
    // The free list runs through the slots themselves, first slot first.
    for (std::size_t i = capacity; i > 0; --i) {
        auto* slot = reinterpret_cast<FreeSlot*>(storage.get() + (i - 1) * kSlotSize);
        slot->next = free_list;
        free_list = slot;
    }
}

void* NodePool::take() noexcept {
    FreeSlot* slot = free_list;
    if (slot == nullptr) {
        return nullptr;
    }
    free_list = slot->next;
    ++used;
    return slot;
}

bool NodePool::give_back(void* memory) noexcept {
    auto* bytes = static_cast<unsigned char*>(memory);
    // Pointers into different objects cannot be compared with < portably; std::less can.
    const std::less<const unsigned char*> before;
    if (bytes == nullptr || before(bytes, storage.get()) ||
        !before(bytes, storage.get() + slots * kSlotSize)) {
        return false;
    }
    auto* slot = reinterpret_cast<FreeSlot*>(bytes);
    slot->next = free_list;
    free_list = slot;
    --used;
    return true;
}
