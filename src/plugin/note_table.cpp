#include "plugin/note_table.h"

namespace {

// Appends `index` to a chain whose links live in `links_of(slot)`.
template <typename Slots, typename Chain, typename LinksOf>
void append(Slots& slots, Chain& chain, std::uint16_t index, std::uint16_t none,
            LinksOf links_of) noexcept {
    links_of(slots[index]).prev = chain.tail;
    links_of(slots[index]).next = none;
    if (chain.tail != none) {
        links_of(slots[chain.tail]).next = index;
    } else {
        chain.head = index;
    }
    chain.tail = index;
}

template <typename Slots, typename Chain, typename LinksOf>
void detach(Slots& slots, Chain& chain, std::uint16_t index, std::uint16_t none,
            LinksOf links_of) noexcept {
    const auto prev = links_of(slots[index]).prev;
    const auto next = links_of(slots[index]).next;
    if (prev != none) {
        links_of(slots[prev]).next = next;
    } else {
        chain.head = next;
    }
    if (next != none) {
        links_of(slots[next]).prev = prev;
    } else {
        chain.tail = prev;
    }
}

} // namespace

void NoteTable::clear() noexcept {
    keys.fill(Chain{});
    ids.fill(Chain{});
    first = kNone;
    last = kNone;
    count = 0;
    for (std::size_t i = 0; i < kCapacity; ++i) {
        slots[i] = Slot{};
        slots[i].next = i + 1 < kCapacity ? static_cast<std::uint16_t>(i + 1) : kNone;
    }
    free_head = 0;
}

bool NoteTable::add(const SoundingNote& note) noexcept {
    if (free_head == kNone) {
        return false;
    }
    const std::uint16_t index = free_head;
    free_head = slots[index].next;
    slots[index].note = note;

    Chain all{first, last};
    append(slots, all, index, kNone, [](Slot& slot) -> Slot& { return slot; });
    first = all.head;
    last = all.tail;
    append(slots, keys[key_chain(note.key)], index, kNone,
           [](Slot& slot) -> Links& { return slot.by_key; });
    if (note.note_id != -1) {
        append(slots, ids[id_chain(note.note_id)], index, kNone,
               [](Slot& slot) -> Links& { return slot.by_id; });
    }
    ++count;
    return true;
}

void NoteTable::unlink(std::uint16_t index) noexcept {
    Slot& slot = slots[index];
    Chain all{first, last};
    detach(slots, all, index, kNone, [](Slot& s) -> Slot& { return s; });
    first = all.head;
    last = all.tail;
    detach(slots, keys[key_chain(slot.note.key)], index, kNone,
           [](Slot& s) -> Links& { return s.by_key; });
    if (slot.note.note_id != -1) {
        detach(slots, ids[id_chain(slot.note.note_id)], index, kNone,
               [](Slot& s) -> Links& { return s.by_id; });
    }
    slot = Slot{};
    slot.next = free_head;
    free_head = index;
    --count;
}
