#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

// The note bookkeeping of the processing path: two ordered maps kept as sorted arrays in storage
// reserved when the instance is made, so that a block allocates nothing in steady state. A map
// that outgrows its reserve grows on the heap: nothing is refused and no note is dropped, the
// block merely allocates. Audio thread only (and the parameters flush, which never runs at the
// same time as process).

// Key -> note id of the notes sounding in the engine, ordered by key (compared as signed); notes
// on the same key keep their arrival order.
class ActiveNotes {
public:
    struct Note {
        std::int16_t key;
        std::int32_t note_id;
    };

    // Throws std::bad_alloc when the reserve cannot be made.
    explicit ActiveNotes(std::size_t reserved) { notes.reserve(reserved); }

    // Goes after the notes already sounding on its key. May throw std::bad_alloc beyond the
    // reserve.
    void add(std::int16_t key, std::int32_t note_id) {
        notes.insert(std::upper_bound(notes.begin(), notes.end(), key, key_after),
                     Note{key, note_id});
    }
    // The notes sounding on a key, in arrival order.
    std::span<const Note> on_key(std::int16_t key) const noexcept {
        const auto first = std::lower_bound(notes.begin(), notes.end(), key, key_before);
        return {first, std::upper_bound(first, notes.end(), key, key_after)};
    }
    void remove_key(std::int16_t key) noexcept {
        const auto first = std::lower_bound(notes.begin(), notes.end(), key, key_before);
        notes.erase(first, std::upper_bound(first, notes.end(), key, key_after));
    }

    bool empty() const noexcept { return notes.empty(); }
    std::size_t size() const noexcept { return notes.size(); }
    std::size_t capacity() const noexcept { return notes.capacity(); }
    std::vector<Note>::const_iterator begin() const noexcept { return notes.begin(); }
    std::vector<Note>::const_iterator end() const noexcept { return notes.end(); }

private:
    static bool key_before(const Note& note, std::int16_t key) noexcept { return note.key < key; }
    static bool key_after(std::int16_t key, const Note& note) noexcept { return key < note.key; }

    std::vector<Note> notes;
};

// Note id -> key of the notes whose end the host hears at the next block, ordered by note id;
// one entry per note id, the last key written wins.
class EndedNotes {
public:
    struct Note {
        std::int32_t note_id;
        std::int16_t key;
    };

    // Throws std::bad_alloc when the reserve cannot be made.
    explicit EndedNotes(std::size_t reserved) { notes.reserve(reserved); }

    // May throw std::bad_alloc beyond the reserve.
    void set(std::int32_t note_id, std::int16_t key) {
        const auto place = std::lower_bound(
            notes.begin(), notes.end(), note_id,
            [](const Note& note, std::int32_t id) noexcept { return note.note_id < id; });
        if (place != notes.end() && place->note_id == note_id) {
            place->key = key;
        } else {
            notes.insert(place, Note{note_id, key});
        }
    }
    // Keeps the storage for the next block.
    void clear() noexcept { notes.clear(); }

    bool empty() const noexcept { return notes.empty(); }
    std::size_t size() const noexcept { return notes.size(); }
    std::size_t capacity() const noexcept { return notes.capacity(); }
    std::vector<Note>::const_iterator begin() const noexcept { return notes.begin(); }
    std::vector<Note>::const_iterator end() const noexcept { return notes.end(); }

private:
    std::vector<Note> notes;
};
