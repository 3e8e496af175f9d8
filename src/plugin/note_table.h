#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

// The one owner of note identity in the plug-in: every note sounding in the engine, known by the
// id, port, channel and key its note-on carried, and the one rule that says which of them an
// event addresses. Note-offs, chokes, MIDI note-offs, expressions and per-note modulation all ask
// `for_each_match` or `remove_matches`.
//
// The table lives inside the instance in fixed storage: nothing here allocates. It holds
// kCapacity notes; a note-on that finds it full ends the oldest sounding note first (the caller
// does that with `oldest`), so the newest notes always have room and no note is ever forgotten
// without its end being reported.
//
// When the engine silences every voice outside a block (stop, reset, activation), the notes are
// `retire_all`ed: no event addresses them any more, and they keep their slots until the next
// block tells the host of their ends (`release_retired`). A retired note never comes back.
//
// [audio-thread] only (and the parameters flush, which never runs at the same time as process).

// What a note event addresses. -1 in any field is a wildcard.
struct NoteAddress {
    std::int32_t note_id = -1;
    std::int16_t port = -1;
    std::int16_t channel = -1;
    std::int16_t key = -1;
};

// One sounding note as its note-on carried it.
struct SoundingNote {
    std::int32_t note_id = -1;
    std::int16_t port = -1;
    std::int16_t channel = -1;
    std::int16_t key = -1;

    // What the engine's note field carried at the note-on: the id, or the key without one.
    constexpr std::int32_t field() const noexcept { return note_id == -1 ? key : note_id; }
};

// CLAP's matching rule, the only place it is written down. An address with a note id names the
// note with that id, whatever key, channel or port it gives (a host that sends the id knows the
// note; its key may be -1 or stale). Without a note id, key, channel and port each must equal
// the note's or be -1.
constexpr bool note_matches(const SoundingNote& note, const NoteAddress& address) noexcept {
    if (address.note_id != -1) {
        return note.note_id == address.note_id;
    }
    return (address.key == -1 || address.key == note.key) &&
           (address.channel == -1 || address.channel == note.channel) &&
           (address.port == -1 || address.port == note.port);
}

// Whether the note with arrival serial `serial` came before the one with `other`. Their
// difference orders them even where the count has started again from 0, as long as fewer than
// 2^31 notes arrived between the two.
constexpr bool arrived_before(std::uint32_t serial, std::uint32_t other) noexcept {
    return static_cast<std::int32_t>(serial - other) < 0;
}
static_assert(arrived_before(1, 2) && !arrived_before(2, 1));
static_assert(arrived_before(0xFFFFFFFF, 0) && !arrived_before(0, 0xFFFFFFFF));

// Doubly linked rings over the indices of kCapacity slots, one ring per anchor: entry
// kCapacity + r of the links closes ring r, so that an index joins or leaves a ring in a few
// stores and without a test. An index is on at most one ring.
template <std::size_t kCapacity, std::size_t kRings> class Rings {
public:
    static constexpr std::size_t kLinks = kCapacity + kRings;
    static_assert(kLinks < 0xFFFF);

    // Empties every ring.
    void clear() noexcept {
        for (std::size_t i = 0; i < kLinks; ++i) {
            const auto self = static_cast<std::uint16_t>(i);
            links[i] = Links{self, self};
        }
    }

    // Moves every index of ring `from` to the end of ring `to`, in order.
    void splice(std::size_t from, std::size_t to) noexcept {
        const auto source = static_cast<std::uint16_t>(kCapacity + from);
        const auto target = static_cast<std::uint16_t>(kCapacity + to);
        const Links moved = links[source];
        if (moved.next == source) {
            return;
        }
        const std::uint16_t last = links[target].prev;
        links[last].next = moved.next;
        links[moved.next].prev = last;
        links[moved.prev].next = target;
        links[target].prev = moved.prev;
        links[source] = Links{source, source};
    }

    // Puts `index` at the end of ring `ring`.
    void append(std::size_t ring, std::uint16_t index) noexcept {
        const auto anchor = static_cast<std::uint16_t>(kCapacity + ring);
        const std::uint16_t last = links[anchor].prev;
        links[index] = Links{last, anchor};
        links[last].next = index;
        links[anchor].prev = index;
    }

    // Takes `index` off its ring.
    void remove(std::uint16_t index) noexcept {
        const Links around = links[index];
        links[around.prev].next = around.next;
        links[around.next].prev = around.prev;
    }

    // The first index on ring `ring`, or kCapacity and above when it is empty.
    std::uint16_t first(std::size_t ring) const noexcept { return links[kCapacity + ring].next; }

    // Calls visit(index) for each index on ring `ring`, first to last; visit may remove the
    // index it is given.
    template <typename Visit> void walk(std::size_t ring, Visit&& visit) const noexcept {
        const std::size_t anchor = kCapacity + ring;
        for (std::uint16_t i = links[anchor].next; i != anchor;) {
            const std::uint16_t next = links[i].next;
            visit(i);
            i = next;
        }
    }

private:
    struct Links {
        std::uint16_t prev;
        std::uint16_t next;
    };
    std::array<Links, kLinks> links;
};

class NoteTable {
public:
    // Far more notes than any host sounds at once (the engine has 32 voices), and small enough
    // to keep the instance below the size that allocators hand out as fresh pages each time
    // (checked where instances are made).
    static constexpr std::size_t kCapacity = 2048;

    NoteTable() noexcept { clear(); }
    NoteTable(const NoteTable&) = delete;
    NoteTable& operator=(const NoteTable&) = delete;

    bool empty() const noexcept { return free_count == kCapacity; }
    bool full() const noexcept { return free_count == 0; }
    std::size_t size() const noexcept { return kCapacity - free_count; }

    // Forgets every note.
    void clear() noexcept;

    // Adds a note after the ones sounding; false (and nothing changes) when the table is full.
    bool add(const SoundingNote& note) noexcept {
        if (full()) {
            return false;
        }
        const std::uint16_t index = free_slots[--free_count];
        Slot& slot = slots[index];
        slot.note = note;
        slot.serial = ++serials;
        by_key.append(key_ring(note.key), index);
        if (note.note_id != -1) {
            by_id[id_bucket(note.note_id)].add(index);
        }
        return true;
    }

    // Takes every sounding note out of the events' reach; their ends wait for release_retired.
    void retire_all() noexcept {
        for (std::size_t ring = 0; ring < kKeyRings; ++ring) {
            by_key.splice(ring, kRetiredRing);
        }
        by_id.fill(IdBucket{});
    }

    bool has_retired() const noexcept { return by_key.first(kRetiredRing) < kCapacity; }

    // Frees every retired note, calling visit(const SoundingNote&) with each first: by key and
    // in arrival order on each key, as they were retired.
    template <typename Visit> void release_retired(Visit&& visit) noexcept {
        by_key.walk(kRetiredRing, [&](std::uint16_t index) {
            visit(slots[index].note);
            by_key.remove(index);
            free_slots[free_count++] = index;
        });
    }

    // The note that has sounded longest, or null: the oldest of the notes that come first on
    // their key, since each key's notes are kept in arrival order.
    const SoundingNote* oldest() const noexcept {
        const Slot* found = nullptr;
        for (std::size_t ring = 0; ring < kKeyRings; ++ring) {
            const std::uint16_t first = by_key.first(ring);
            if (first < kCapacity &&
                (found == nullptr || arrived_before(slots[first].serial, found->serial))) {
                found = &slots[first];
            }
        }
        return found != nullptr ? &found->note : nullptr;
    }

    // Removes a note that a visit was given (and nothing else since has changed the table).
    void remove(const SoundingNote& note) noexcept {
        const auto* slot = reinterpret_cast<const Slot*>(&note);
        unlink(static_cast<std::uint16_t>(slot - slots.data()));
    }

    // Calls visit(const SoundingNote&) for each sounding note the address matches, by key and in
    // arrival order on each key, and returns their number.
    template <typename Visit>
    std::size_t for_each_match(const NoteAddress& address, Visit&& visit) const noexcept {
        return walk(address, [&](std::uint16_t index) { visit(slots[index].note); });
    }

    // Removes each note the address matches, calling visit(const SoundingNote&) with it first,
    // in the same order; returns their number.
    template <typename Visit>
    std::size_t remove_matches(const NoteAddress& address, Visit&& visit) noexcept {
        return walk(address, [&](std::uint16_t index) {
            visit(slots[index].note);
            unlink(index);
        });
    }

    // Every sounding note, by key and in arrival order on each key.
    template <typename Visit> void for_each(Visit&& visit) const noexcept {
        for (std::size_t ring = 0; ring < kKeyRings; ++ring) {
            by_key.walk(ring, [&](std::uint16_t index) { visit(slots[index].note); });
        }
    }

private:
    // Keys 0 to 127 have a ring each; any other key shares the last one.
    static constexpr std::size_t kKeyRings = 129;
    // The retired notes' ring, after the keys'.
    static constexpr std::size_t kRetiredRing = kKeyRings;

    // The notes with an id, by the id's low bits: how many notes a bucket holds, and the XOR of
    // their slot indices, which is the slot itself while the bucket holds one note. An id finds
    // its note in one step unless another sounding note's id shares its bucket (the two ids
    // differ by a multiple of 2048, or are the same); then every note is searched. Ids that a
    // host hands out one after the other never share a bucket while fewer than 2048 sound.
    struct IdBucket {
        std::uint16_t count = 0;
        std::uint16_t indices = 0;

        void add(std::uint16_t index) noexcept {
            ++count;
            indices ^= index;
        }
        void remove(std::uint16_t index) noexcept {
            --count;
            indices ^= index;
        }
    };
    static constexpr unsigned kIdBucketBits = 11;
    static_assert(std::size_t{1} << kIdBucketBits >= kCapacity);

    // `note` comes first: remove() finds the slot from the note's address. A slot is 16 bytes,
    // so none straddles two cache lines.
    struct Slot {
        SoundingNote note;
        // Arrival order; the count wraps after 2^32 notes (see arrived_before).
        std::uint32_t serial = 0;
    };
    static_assert(sizeof(Slot) == 16);

    static std::size_t key_ring(std::int16_t key) noexcept {
        return static_cast<std::uint16_t>(key) < 128 ? static_cast<std::size_t>(key)
                                                     : kKeyRings - 1;
    }
    static std::size_t id_bucket(std::int32_t note_id) noexcept {
        return static_cast<std::uint32_t>(note_id) & ((std::size_t{1} << kIdBucketBits) - 1);
    }

    // The fewest notes that hold every note the address can match: the id's bucket's one note,
    // else the key's ring, else every key's. `act` may unlink the note it is given.
    template <typename Act> std::size_t walk(const NoteAddress& address, Act&& act) const noexcept {
        std::size_t matched = 0;
        const auto visit = [&](std::uint16_t index) {
            if (note_matches(slots[index].note, address)) {
                act(index);
                ++matched;
            }
        };
        if (address.note_id != -1) {
            const IdBucket bucket = by_id[id_bucket(address.note_id)];
            if (bucket.count == 1) {
                visit(bucket.indices);
                return matched;
            }
            if (bucket.count == 0) {
                return 0;
            }
        } else if (address.key != -1) {
            by_key.walk(key_ring(address.key), visit);
            return matched;
        }
        for (std::size_t ring = 0; ring < kKeyRings; ++ring) {
            by_key.walk(ring, visit);
        }
        return matched;
    }

    void unlink(std::uint16_t index) noexcept {
        by_key.remove(index);
        if (const std::int32_t note_id = slots[index].note.note_id; note_id != -1) {
            by_id[id_bucket(note_id)].remove(index);
        }
        free_slots[free_count++] = index;
    }

    std::array<Slot, kCapacity> slots{};
    // The key rings live apart from the slots, index for index: adding or removing a note
    // updates its neighbours' links, and a few KiB of links stay in the cache where the
    // neighbours' whole slots would not.
    Rings<kCapacity, kKeyRings + 1> by_key;
    std::array<IdBucket, std::size_t{1} << kIdBucketBits> by_id{};
    // The free slots, a stack.
    std::array<std::uint16_t, kCapacity> free_slots{};
    std::size_t free_count = 0;
    std::uint32_t serials = 0;
};
