/*
 * Checks the reference engine's parameter records and its saved state against kTable, which gives
 * for each slot that has a parameter the record the engine must report and the default it must
 * start at. Slots missing from the table, such as 19, must have no record. Helpers move every
 * parameter away from its default, copy out the saved state as bytes, and read values back as bit
 * patterns, so the tests compare exactly. make_block builds state blocks by hand in the layout the
 * engine writes. These blocks test loading of other versions and the refusal of damaged blocks.
 */
#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace {

// One expected record; a null text field means the engine's record must hold a null pointer there,
// not an empty string.
struct Row {
    std::int32_t slot;
    const char* name;
    std::uint32_t value_kind;
    std::uint32_t display_type;
    float min_value;
    float max_value;
    float default_value;
    std::uint32_t flags;
    const char* item_list;
    const char* display_text;
    float display_scale;
};

// The table the tools, the tests and the demo score rely on.
const Row kTable[] = {
    {0, "Volume", 0, 5, 0.0f, 1.0f, 0.7f, 0x11, nullptr, nullptr, 1.0f},
    {1, "Pan", 0, 4, 0.0f, 1.0f, 0.5f, 0x11, nullptr, nullptr, 1.0f},
    {2, "Osc 1 Wave", 3, 0, 0.0f, 2.0f, 1.0f, 0x01, "Sine|Saw|Square", nullptr, 1.0f},
    {3, "Osc 2 Wave", 0, 9, 0.0f, 1.0f, 0.3333f, 0x01, nullptr, "Sine|Saw|Square", 1.0f},
    {4, "Osc 2 Detune", 0, 11, -100.0f, 100.0f, 7.0f, 0x11, nullptr, "%+.1f ct", 1.0f},
    {5, "Osc Mix", 0, 1, 0.0f, 1.0f, 0.5f, 0x11, nullptr, "%.0f %%", 100.0f},
    {6, "Cutoff", 0, 11, 20.0f, 20000.0f, 3000.0f, 0x11, nullptr, "%.0f Hz", 1.0f},
    {7, "Resonance", 0, 1, 0.0f, 1.0f, 0.3f, 0x11, nullptr, "%.2f", 1.0f},
    {8, "Attack", 0, 11, 0.001f, 5.0f, 0.005f, 0x01, nullptr, "%.3f s", 1.0f},
    {9, "Decay", 0, 11, 0.001f, 5.0f, 0.3f, 0x01, nullptr, "%.3f s", 1.0f},
    {10, "Sustain", 0, 1, 0.0f, 1.0f, 0.7f, 0x01, nullptr, "%.0f %%", 100.0f},
    {11, "Release", 0, 11, 0.001f, 10.0f, 0.4f, 0x01, nullptr, "%.3f s", 1.0f},
    {12, "LFO Sync", 1, 2, 0.0f, 1.0f, 1.0f, 0x01, nullptr, nullptr, 1.0f},
    {13, "LFO Division", 1, 0, 1.0f, 16.0f, 4.0f, 0x01, nullptr, nullptr, 1.0f},
    {14, "LFO to Cutoff", 0, 10, 0.0f, 1.0f, 0.0f, 0x11, nullptr, nullptr, 1.0f},
    {15, "Polyphony", 1, 0, 1.0f, 32.0f, 16.0f, 0x01, nullptr, nullptr, 1.0f},
    {16, "Bend Range", 1, 0, 0.0f, 24.0f, 2.0f, 0x01, nullptr, nullptr, 1.0f},
    {17, "Model", 0, 12, 0.0f, 1.0f, 0.0f, 0x01, nullptr, "Quorval Reference", 1.0f},
    {18, "Glide", 0, 11, 0.0f, 1.0f, 0.0f, 0x01, nullptr, "%.3f s", 1.0f},
    {20, "Tuning Seed", 0, 0, 0.0f, 1.0f, 0.0f, 0x00, nullptr, nullptr, 1.0f},
};

// When the expected text is null, the record must carry null. ASSERT_NE returns from this helper
// before EXPECT_STREQ could read through a null actual.
void expect_text(const char* actual, const char* expected) {
    if (expected == nullptr) {
        EXPECT_EQ(actual, nullptr);
    } else {
        ASSERT_NE(actual, nullptr);
        EXPECT_STREQ(actual, expected);
    }
}

// Comparing bit patterns tells apart values that == gets wrong, such as 0.0 and -0.0 or two NaNs.
std::uint32_t bits(float value) {
    std::uint32_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

TEST(ReferenceEngineParams, RecordsFollowTheTableAndStayInPlace) {
    std::map<std::int32_t, const Row*> rows;
    for (const Row& row : kTable) {
        // Keyed by slot, so the loop below can tell table slots from gaps like 19.
        rows[row.slot] = &row;
    }
    EngineInstance engine;
    for (std::int32_t slot = 0; slot < ENGINE_SLOT_COUNT; ++slot) {
        SCOPED_TRACE(slot);
        // A non-null marker that is never dereferenced: a failing call must leave the out pointer
        // exactly as it was.
        auto* sentinel = reinterpret_cast<EngineParamInfo*>(std::uintptr_t{0x1234});
        EngineParamInfo* record = sentinel;
        const std::int32_t result = engine.call(ENGINE_GET_PARAM_INFO, &record, nullptr, 0, slot);
        const auto row = rows.find(slot);
        if (row == rows.end()) {
            EXPECT_NE(result, 0);
            EXPECT_EQ(record, sentinel);
            continue;
        }
        const Row& expected = *row->second;
        ASSERT_EQ(result, 0);
        ASSERT_NE(record, nullptr);
        EXPECT_STREQ(record->name, expected.name);
        EXPECT_EQ(record->value_kind, expected.value_kind);
        EXPECT_EQ(record->display_type, expected.display_type);
        EXPECT_EQ(record->flags, expected.flags);
        EXPECT_EQ(record->min_value, expected.min_value);
        EXPECT_EQ(record->max_value, expected.max_value);
        EXPECT_EQ(record->default_value, expected.default_value);
        EXPECT_EQ(record->display_scale, expected.display_scale);
        EXPECT_EQ(record->display_offset, 0.0f);
        expect_text(record->item_list, expected.item_list);
        expect_text(record->display_text, expected.display_text);
        // The record handed out is the one the engine keeps for the slot, at the same address each
        // time it is asked for.
        EXPECT_EQ(engine.info(slot), record);
        EXPECT_EQ(engine.param(slot), expected.default_value);
    }
}

TEST(ReferenceEngineParams, EventValuesAreClampedToTheRangeAndNaNIsIgnored) {
    struct Case {
        std::int32_t slot;
        float value;
        float expected;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Cutoff clamps to 20000 from above and to 20 from below. Detune -7.5 lies inside its range
    // and stays. Volume NaN leaves the default 0.7. Polyphony -3 rises to 1. Osc 1 Wave at its
    // maximum 2 stays.
    const Case cases[] = {{6, 50000.0f, 20000.0f}, {6, 5.0f, 20.0f},  {4, -7.5f, -7.5f},
                          {0, nan, 0.7f},          {15, -3.0f, 1.0f}, {2, 2.0f, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        // A fresh engine per case, so no earlier value or clamp carries over.
        EngineInstance engine;
        engine.set({{c.slot, c.value}});
        EXPECT_EQ(engine.param(c.slot), c.expected);
    }
    EngineInstance engine;
    float value = -1.0f;
    // Slot 19 has no parameter: the call fails and leaves value untouched.
    EXPECT_NE(engine.call(ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, 19), 0);
    EXPECT_EQ(value, -1.0f);
}

// Values that no default has, some of them awkward floats, in every parameter slot.
void set_unusual_values(EngineInstance& engine) {
    std::vector<std::pair<std::int32_t, float>> values;
    for (const Row& row : kTable) {
        // share runs from 0.1 at slot 0 to 0.842 at slot 20, so every value lies strictly inside
        // its range. For example, Cutoff gets 0.1 + 0.0371*6 = 0.3226, and 20 + 19980*0.3226 ≈
        // 6465.5.
        const float share = 0.1f + 0.0371f * static_cast<float>(row.slot);
        values.emplace_back(row.slot, row.min_value + (row.max_value - row.min_value) * share);
    }
    engine.set(values);
}

std::vector<std::uint8_t> saved_state(EngineInstance& engine) {
    const std::uint8_t* block = nullptr;
    std::int32_t size = 0;
    EXPECT_EQ(engine.call(ENGINE_GET_STATE, &block, &size), 0);
    // Gives an empty vector when the call hands back no bytes, so the caller's size check fails
    // instead of reading through null.
    return block != nullptr && size > 0 ? std::vector<std::uint8_t>(block, block + size)
                                        : std::vector<std::uint8_t>{};
}

std::vector<std::uint32_t> value_bits(EngineInstance& engine) {
    std::vector<std::uint32_t> out;
    for (const Row& row : kTable) {
        out.push_back(bits(engine.param(row.slot)));
    }
    return out;
}

TEST(ReferenceEngineState, RoundTripRestoresEveryParameterBitForBit) {
    EngineInstance source;
    set_unusual_values(source);
    std::vector<std::uint8_t> block = saved_state(source);
    // 12 bytes is the header alone: tag, version and entry count, four bytes each.
    ASSERT_GE(block.size(), 12u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "QRVS");

    EngineInstance target;
    ASSERT_EQ(target.call(ENGINE_SET_STATE, block.data(), nullptr, 0,
                          static_cast<std::int32_t>(block.size())),
              0);
    // Bit patterns, so the round trip must be exact, not merely equal under ==.
    EXPECT_EQ(value_bits(target), value_bits(source));
    // Saving the loaded engine gives the same bytes, so the load kept nothing that a save would
    // write differently.
    EXPECT_EQ(saved_state(target), block);
}

// A block as the engine lays it out: tag, version, entry count, (slot, float bits) pairs, then
// `extra` bytes and the FNV-1a checksum of everything before it.
// `count` replaces the entry count when it is not -1.
std::vector<std::uint8_t> make_block(std::uint32_t version,
                                     const std::vector<std::pair<std::uint32_t, float>>& entries,
                                     std::size_t extra = 0, std::int64_t count = -1) {
    std::vector<std::uint8_t> block = {'Q', 'R', 'V', 'S'};
    // Little-endian: put(2) appends 02 00 00 00.
    const auto put = [&block](std::uint32_t word) {
        for (int i = 0; i < 4; ++i) {
            block.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
        }
    };
    put(version);
    // With count at -1 the real number of entries is written; any other count may disagree with
    // the entries that follow.
    put(static_cast<std::uint32_t>(count == -1 ? static_cast<std::int64_t>(entries.size())
                                               : count));
    for (const auto& [slot, value] : entries) {
        put(slot);
        put(bits(value));
    }
    // The filler is hashed too, since it comes before the checksum, so a block with extra bytes
    // still passes the check.
    block.insert(block.end(), extra, 0xA5);
    std::uint32_t hash = 2166136261u;
    for (const std::uint8_t byte : block) {
        // FNV-1a: xor, then multiply, wrapping modulo 2^32 in the unsigned type. The checksum word
        // itself is not hashed.
        hash = (hash ^ byte) * 16777619u;
    }
    put(hash);
    return block;
}

// Every slot at a value no default has.
std::vector<std::pair<std::uint32_t, float>> unusual_entries() {
    // The same formula as set_unusual_values, in table order, so a block from these entries
    // matches what that engine saves.
    std::vector<std::pair<std::uint32_t, float>> entries;
    for (const Row& row : kTable) {
        const float share = 0.1f + 0.0371f * static_cast<float>(row.slot);
        entries.emplace_back(row.slot, row.min_value + (row.max_value - row.min_value) * share);
    }
    return entries;
}

TEST(ReferenceEngineState, TheEngineWritesVersion2) {
    EngineInstance source;
    set_unusual_values(source);
    // Equal bytes pin down the whole layout: version 2, entries in table order, nothing after
    // them, then the checksum. With 20 rows the block is 12 + 20*8 + 4 = 176 bytes.
    EXPECT_EQ(saved_state(source), make_block(2, unusual_entries()));
}

// Blocks of older and newer versions load: a slot without an entry takes its default, an entry
// for a slot the engine does not have is ignored.
TEST(ReferenceEngineState, LoadsBlocksOfEveryVersion) {
    using Entries = std::vector<std::pair<std::uint32_t, float>>;
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
        std::map<std::int32_t, float> differences; // from the unusual values
        bool all_defaults = false;
    };
    Entries without_cutoff = unusual_entries();
    // Index 6 holds slot 6, Cutoff, because slots 0 to 18 fill the first 19 entries in order.
    without_cutoff.erase(without_cutoff.begin() + 6);
    Entries with_unknown = unusual_entries();
    // Slot 99 is placed among the entries and slot 19 is placed at the end; the engine has
    // neither.
    with_unknown.emplace(with_unknown.begin() + 3, 99, 0.5f);
    with_unknown.emplace_back(19, 0.5f);
    Entries out_of_range = unusual_entries();
    // Index 6 is Cutoff, which clamps to 20000; index 15 is Polyphony, which rises to 1.
    out_of_range[6].second = 30000.0f;
    out_of_range[15].second = -3.0f;
    Entries not_a_number = unusual_entries();
    // Volume then loads as its default 0.7, neither the NaN nor the value it held before.
    not_a_number[0].second = std::numeric_limits<float>::quiet_NaN();
    Entries reversed = unusual_entries();
    std::reverse(reversed.begin(), reversed.end());
    const Case cases[] = {
        {"version 1", make_block(1, unusual_entries()), {}},
        {"version 2 in any order", make_block(2, reversed), {}},
        {"version 3 with data after its entries", make_block(3, unusual_entries(), 13), {}},
        {"a missing slot at its default", make_block(2, without_cutoff), {{6, 3000.0f}}},
        {"no entries at all", make_block(2, {}), {}, true},
        {"unknown slots ignored", make_block(4, with_unknown), {}},
        {"values brought into range", make_block(2, out_of_range), {{6, 20000.0f}, {15, 1.0f}}},
        {"a value that is no number ignored", make_block(2, not_a_number), {{0, 0.7f}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance target;
        // Every parameter away from its default first: a load sets every one.
        set_unusual_values(target);
        // Cutoff and Volume now sit at neither their default nor their unusual value, so a load
        // that skipped them would show.
        target.set({{6, 100.0f}, {0, 0.2f}});
        ASSERT_EQ(target.call(ENGINE_SET_STATE, const_cast<std::uint8_t*>(c.block.data()), nullptr,
                              0, static_cast<std::int32_t>(c.block.size())),
                  0);
        for (const Row& row : kTable) {
            SCOPED_TRACE(row.slot);
            float expected = row.default_value;
            if (!c.all_defaults) {
                const auto difference = c.differences.find(row.slot);
                // Recomputed with the same float expression as the helpers, so the exact
                // comparison holds.
                expected =
                    difference != c.differences.end()
                        ? difference->second
                        : row.min_value + (row.max_value - row.min_value) *
                                              (0.1f + 0.0371f * static_cast<float>(row.slot));
            }
            EXPECT_EQ(target.param(row.slot), expected);
        }
    }
}

TEST(ReferenceEngineState, RefusesABlockItCannotReadAndChangesNothing) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> block;
    };
    std::vector<std::uint8_t> bad_checksum = make_block(2, unusual_entries());
    // Flips a bit of the second entry's slot word (bytes 20 to 23); only the checksum can catch
    // this.
    bad_checksum[20] ^= 0x01;
    std::vector<std::uint8_t> foreign_tag = make_block(2, unusual_entries());
    foreign_tag[0] = 'X';
    std::vector<std::uint8_t> short_block = make_block(2, unusual_entries());
    // Drops the last byte of the checksum.
    short_block.pop_back();
    // Version 2 must refuse trailing bytes that version 3 accepts. A count of 21 claims eight more
    // bytes than the 20 entries hold.
    const Case cases[] = {
        {"empty", {}},
        {"shorter than a header", {'Q', 'R', 'V', 'S', 2, 0, 0, 0}},
        {"one byte short", short_block},
        {"checksum", bad_checksum},
        {"foreign tag", foreign_tag},
        {"version 0", make_block(0, unusual_entries())},
        {"version 2 with bytes after its entries", make_block(2, unusual_entries(), 8)},
        {"version 1 with bytes after its entries", make_block(1, unusual_entries(), 1)},
        {"more entries than bytes", make_block(3, unusual_entries(), 0, 21)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance target;
        const std::vector<std::uint32_t> before = value_bits(target);
        std::vector<std::uint8_t> block = c.block;
        // An empty block goes in as null with size 0.
        EXPECT_NE(target.call(ENGINE_SET_STATE, block.empty() ? nullptr : block.data(), nullptr, 0,
                              static_cast<std::int32_t>(block.size())),
                  0);
        // A refused block changes no value at all, not even partly.
        EXPECT_EQ(value_bits(target), before);
    }
}

} // namespace
