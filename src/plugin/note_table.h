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

class NoteTable {
public:
    // Far more notes than any host sounds at once (the engine has 32 voices), and small enough
    // to keep the instance below the size that allocators hand out as fresh pages each time.
    static constexpr std::size_t kCapacity = 2048;

    NoteTable() noexcept { clear(); }
    NoteTable(const NoteTable&) = delete;
    NoteTable& operator=(const NoteTable&) = delete;

    bool empty() const noexcept { return count == 0; }
    bool full() const noexcept { return count == kCapacity; }
    std::size_t size() const noexcept { return count; }

    // Forgets every note.
    void clear() noexcept;

    // Adds a note after the ones sounding; false (and nothing changes) when the table is full.
    bool add(const SoundingNote& note) noexcept {
        if (free_head == kNone) {
            return false;
        }
        const std::uint16_t index = free_head;
        Slot& slot = slots[index];
        free_head = by_id[index].next;
        slot.note = note;
        slot.serial = ++serials;
        append(keys[key_chain(note.key)], index, by_key);
        if (note.note_id != -1) {
            append(ids[id_chain(note.note_id)], index, by_id);
        }
        ++count;
        return true;
    }

    // The note that has sounded longest, or null. A search of the whole table: it is needed
    // only when the table is full.
    const SoundingNote* oldest() const noexcept {
        const Slot* found = nullptr;
        for (const Slot& slot : slots) {
            if (slot.serial != 0 && (found == nullptr || slot.serial < found->serial)) {
                found = &slot;
            }
        }
        return found != nullptr ? &found->note : nullptr;
    }

    // Removes the note that has sounded longest, if any.
    void remove_oldest() noexcept {
        if (const SoundingNote* note = oldest()) {
            remove(*note);
        }
    }

    // Removes a note that a visit was given (and nothing else since has changed the table).
    void remove(const SoundingNote& note) noexcept {
        const auto* slot = reinterpret_cast<const Slot*>(&note);
        unlink(static_cast<std::uint16_t>(slot - slots.data()));
    }

    // Calls visit(const SoundingNote&) for each note the address matches, in arrival order on
    // each key (by key for an address without key or id), and returns their number.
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

    // Every note, by key and in arrival order on each key.
    template <typename Visit> void for_each(Visit&& visit) const noexcept {
        for (const Chain& chain : keys) {
            for (std::uint16_t i = chain.head; i != kNone; i = by_key[i].next) {
                visit(slots[i].note);
            }
        }
    }

private:
    static constexpr std::uint16_t kNone = 0xFFFF;
    // Keys 0 to 127 have a chain each; any other key shares the last one.
    static constexpr std::size_t kKeyChains = 129;
    static constexpr std::size_t kIdChains = 1024; // a power of two
    static_assert(kCapacity < kNone);

    struct Chain {
        std::uint16_t head = kNone;
        std::uint16_t tail = kNone;
    };
    struct Links {
        std::uint16_t prev = kNone;
        std::uint16_t next = kNone;
    };
    // `note` comes first: remove() finds the slot from the note's address. A slot is 16 bytes,
    // so none straddles two cache lines.
    struct Slot {
        SoundingNote note;
        // Arrival order, from 1; 0 for a free slot.
        std::uint32_t serial = 0;
    };
    static_assert(sizeof(Slot) == 16);
    // A chain's links live apart from the slots, in arrays of their own (index for index): adding
    // or removing a note updates its neighbours' links, and 8 KiB of links stay in the cache where
    // the neighbours' whole slots would not.
    using LinkArray = std::array<Links, kCapacity>;

    static std::size_t key_chain(std::int16_t key) noexcept {
        return key >= 0 && key < 128 ? static_cast<std::size_t>(key) : kKeyChains - 1;
    }
    static std::size_t id_chain(std::int32_t note_id) noexcept {
        return static_cast<std::uint32_t>(note_id) & (kIdChains - 1);
    }

    // The narrowest chain that holds every note the address can match: the id's, else the
    // key's, else every key's. `act` may unlink the note it is given.
    template <typename Act> std::size_t walk(const NoteAddress& address, Act&& act) const noexcept {
        std::size_t matched = 0;
        if (address.note_id != -1) {
            for (std::uint16_t i = ids[id_chain(address.note_id)].head; i != kNone;) {
                const std::uint16_t next = by_id[i].next;
                if (note_matches(slots[i].note, address)) {
                    act(i);
                    ++matched;
                }
                i = next;
            }
        } else if (address.key != -1) {
            for (std::uint16_t i = keys[key_chain(address.key)].head; i != kNone;) {
                const std::uint16_t next = by_key[i].next;
                if (note_matches(slots[i].note, address)) {
                    act(i);
                    ++matched;
                }
                i = next;
            }
        } else {
            for (const Chain& chain : keys) {
                for (std::uint16_t i = chain.head; i != kNone;) {
                    const std::uint16_t next = by_key[i].next;
                    if (note_matches(slots[i].note, address)) {
                        act(i);
                        ++matched;
                    }
                    i = next;
                }
            }
        }
        return matched;
    }

    static void append(Chain& chain, std::uint16_t index, LinkArray& links) noexcept {
        links[index] = Links{chain.tail, kNone};
        (chain.tail != kNone ? links[chain.tail].next : chain.head) = index;
        chain.tail = index;
    }
    static void detach(Chain& chain, std::uint16_t index, LinkArray& links) noexcept {
        const Links around = links[index];
        (around.prev != kNone ? links[around.prev].next : chain.head) = around.next;
        (around.next != kNone ? links[around.next].prev : chain.tail) = around.prev;
    }
    void unlink(std::uint16_t index) noexcept {
        Slot& slot = slots[index];
        detach(keys[key_chain(slot.note.key)], index, by_key);
        if (slot.note.note_id != -1) {
            detach(ids[id_chain(slot.note.note_id)], index, by_id);
        }
        slot.serial = 0;
        by_id[index].next = free_head;
        free_head = index;
        --count;
    }

    std::array<Slot, kCapacity> slots{};
    LinkArray by_key{};
    // Notes with an id; a free slot keeps the next free one in by_id's next.
    LinkArray by_id{};
    std::array<Chain, kKeyChains> keys{};
    std::array<Chain, kIdChains> ids{};
    std::uint32_t serials = 0;
    std::uint16_t free_head = kNone;
    std::size_t count = 0;
};
