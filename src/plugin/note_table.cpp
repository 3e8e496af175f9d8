#include "plugin/note_table.h"

void NoteTable::clear() noexcept {
    keys.fill(Chain{});
    ids.fill(Chain{});
    serials = 0;
    count = 0;
    for (std::size_t i = 0; i < kCapacity; ++i) {
        slots[i] = Slot{};
        by_key[i] = Links{};
        by_id[i] = Links{kNone, i + 1 < kCapacity ? static_cast<std::uint16_t>(i + 1) : kNone};
    }
    free_head = 0;
}
