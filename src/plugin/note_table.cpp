/*
 * Empties the table: every slot free, every ring and id bucket empty, arrival count at zero.
 */
#include "plugin/note_table.h"

void NoteTable::clear() noexcept {
    for (std::size_t i = 0; i < kCapacity; ++i) {
        slots[i] = Slot{};
        // Slot 0 is the first taken.
        free_slots[i] = static_cast<std::uint16_t>(kCapacity - 1 - i);
    }
    by_key.clear();
    by_id.fill(IdBucket{});
    free_count = kCapacity;
    serials = 0;
}
