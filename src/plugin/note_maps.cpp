/*
 * Keeps two sorted arrays: ActiveNotes ordered by key, where binary searches bound the run of
 * notes on one key, and EndedNotes ordered by note id, with one entry per id.
 */
#include "plugin/note_maps.h"

#include <algorithm>

namespace {

bool key_before(const ActiveNotes::Note& note, std::int16_t key) noexcept { return note.key < key; }
bool key_after(std::int16_t key, const ActiveNotes::Note& note) noexcept { return key < note.key; }

} // namespace

void ActiveNotes::add(std::int16_t key, std::int32_t note_id) {
    // upper_bound places the note after every note already on its key, keeping arrival order; keys
    // 60,60,62 plus a new 60 inserts at position 2.
    const auto place = std::upper_bound(notes.begin(), notes.end(), key, key_after);
    notes.insert(place, Note{key, note_id});
}

std::span<const ActiveNotes::Note> ActiveNotes::on_key(std::int16_t key) const noexcept {
    const auto first = std::lower_bound(notes.begin(), notes.end(), key, key_before);
    const auto last = std::upper_bound(first, notes.end(), key, key_after);
    return {first, last};
}

void ActiveNotes::remove_key(std::int16_t key) noexcept {
    const auto first = std::lower_bound(notes.begin(), notes.end(), key, key_before);
    const auto last = std::upper_bound(first, notes.end(), key, key_after);
    notes.erase(first, last);
}

void EndedNotes::set(std::int32_t note_id, std::int16_t key) {
    const auto place = std::lower_bound(
        notes.begin(), notes.end(), note_id,
        [](const Note& note, std::int32_t id) noexcept { return note.note_id < id; });
    // An id already present only has its key overwritten, so ids never repeat.
    if (place != notes.end() && place->note_id == note_id) {
        place->key = key;
    } else {
        notes.insert(place, Note{note_id, key});
    }
}
