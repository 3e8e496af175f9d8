#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <string>

namespace {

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

void expect_text(const char* actual, const char* expected) {
    if (expected == nullptr) {
        EXPECT_EQ(actual, nullptr);
    } else {
        ASSERT_NE(actual, nullptr);
        EXPECT_STREQ(actual, expected);
    }
}

std::uint32_t bits(float value) {
    std::uint32_t out = 0;
    std::memcpy(&out, &value, sizeof out);
    return out;
}

TEST(ReferenceEngineParams, RecordsFollowTheTableAndStayInPlace) {
    std::map<std::int32_t, const Row*> rows;
    for (const Row& row : kTable) {
        rows[row.slot] = &row;
    }
    EngineInstance engine;
    for (std::int32_t slot = 0; slot < ENGINE_SLOT_COUNT; ++slot) {
        SCOPED_TRACE(slot);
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
    const Case cases[] = {{6, 50000.0f, 20000.0f}, {6, 5.0f, 20.0f},  {4, -7.5f, -7.5f},
                          {0, nan, 0.7f},          {15, -3.0f, 1.0f}, {2, 2.0f, 2.0f}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.slot);
        EngineInstance engine;
        engine.set({{c.slot, c.value}});
        EXPECT_EQ(engine.param(c.slot), c.expected);
    }
    EngineInstance engine;
    float value = -1.0f;
    EXPECT_NE(engine.call(ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, 19), 0);
    EXPECT_EQ(value, -1.0f);
}

// Values that no default has, some of them awkward floats, in every parameter slot.
void set_unusual_values(EngineInstance& engine) {
    std::vector<std::pair<std::int32_t, float>> values;
    for (const Row& row : kTable) {
        const float share = 0.1f + 0.0371f * static_cast<float>(row.slot);
        values.emplace_back(row.slot, row.min_value + (row.max_value - row.min_value) * share);
    }
    engine.set(values);
}

std::vector<std::uint8_t> saved_state(EngineInstance& engine) {
    const std::uint8_t* block = nullptr;
    std::int32_t size = 0;
    EXPECT_EQ(engine.call(ENGINE_GET_STATE, &block, &size), 0);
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
    ASSERT_GE(block.size(), 12u);
    EXPECT_EQ(std::string(block.begin(), block.begin() + 4), "QRVS");

    EngineInstance target;
    ASSERT_EQ(target.call(ENGINE_SET_STATE, block.data(), nullptr, 0,
                          static_cast<std::int32_t>(block.size())),
              0);
    EXPECT_EQ(value_bits(target), value_bits(source));
    EXPECT_EQ(saved_state(target), block);
}

// The block's layout: tag, version, entry count, (slot, float bits) pairs, FNV-1a checksum.
void reseal(std::vector<std::uint8_t>& block) {
    std::uint32_t hash = 2166136261u;
    for (std::size_t i = 0; i + 4 < block.size(); ++i) {
        hash = (hash ^ block[i]) * 16777619u;
    }
    std::memcpy(block.data() + block.size() - 4, &hash, 4);
}

void put_float(std::vector<std::uint8_t>& block, std::size_t entry, float value) {
    const std::uint32_t raw = bits(value);
    std::memcpy(block.data() + 12 + 8 * entry + 4, &raw, 4);
}

TEST(ReferenceEngineState, RefusesABlockItDidNotWriteAndChangesNothing) {
    using Edit = void (*)(std::vector<std::uint8_t>&);
    struct Case {
        const char* name;
        Edit edit;
    };
    const Case cases[] = {
        {"one byte short", [](std::vector<std::uint8_t>& b) { b.pop_back(); }},
        {"one byte more", [](std::vector<std::uint8_t>& b) { b.push_back(0); }},
        {"empty", [](std::vector<std::uint8_t>& b) { b.clear(); }},
        {"foreign tag",
         [](std::vector<std::uint8_t>& b) {
             b[0] = 'X';
             reseal(b);
         }},
        {"version 2",
         [](std::vector<std::uint8_t>& b) {
             b[4] = 2;
             reseal(b);
         }},
        {"checksum", [](std::vector<std::uint8_t>& b) { b[20] ^= 0x01; }},
        {"slot number",
         [](std::vector<std::uint8_t>& b) {
             b[12 + 8] = 19;
             reseal(b);
         }},
        {"cutoff out of range",
         [](std::vector<std::uint8_t>& b) {
             put_float(b, 6, 30000.0f);
             reseal(b);
         }},
        {"volume NaN",
         [](std::vector<std::uint8_t>& b) {
             put_float(b, 0, std::numeric_limits<float>::quiet_NaN());
             reseal(b);
         }},
    };
    EngineInstance source;
    set_unusual_values(source);
    const std::vector<std::uint8_t> written = saved_state(source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineInstance target;
        const std::vector<std::uint32_t> before = value_bits(target);
        std::vector<std::uint8_t> block = written;
        c.edit(block);
        EXPECT_NE(target.call(ENGINE_SET_STATE, block.empty() ? nullptr : block.data(), nullptr, 0,
                              static_cast<std::int32_t>(block.size())),
                  0);
        EXPECT_EQ(value_bits(target), before);
    }
}

} // namespace
