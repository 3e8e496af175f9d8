/*
 * Builds one descriptive record and one atomic value for each parameter slot from a static table,
 * and answers queries on them by slot number. The constructor copies each table row into the
 * record at the row's slot, marks that slot present and stores its default; slots with no row keep
 * a zeroed record, are not present and read 0. Every accessor first range-checks the slot, so
 * out-of-range numbers give null, 0 or false instead of indexing the arrays. Values are stored
 * relaxed, because each slot is an independent atomic and nothing orders it against another.
 */
#include "params.h"

#include <cmath>
#include <iterator>

namespace quorval {

namespace {

// Bit 0 only; the modulatable variant also sets bit 4, which params.h names as the modulation bit,
// and kModSlots must list exactly the rows that use it.
constexpr std::uint32_t kShown = 0x01;
constexpr std::uint32_t kShownModulatable = 0x11;

// One row of the parameter table.
struct ParamRow {
    // Rows may appear in any order; the constructor places each by this field, not by its position
    // in the table.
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
    float display_offset;
};

constexpr const char* kWaves = "Sine|Saw|Square";
constexpr const char* kSeconds = "%.3f s";

// Slot 3 shows its value through the three-field list: i = floor(3v + 0.5), 3 meaning 2.
// Slot 12 is an on/off integer (0 or 1), which hosts show as a switch; slot 20 carries a value
// but is no host parameter.
constexpr ParamRow kRows[] = {
    {kVolume, "Volume", 0, 5, 0.0f, 1.0f, 0.7f, kShownModulatable, nullptr, nullptr, 1.0f, 0.0f},
    {kPan, "Pan", 0, 4, 0.0f, 1.0f, 0.5f, kShownModulatable, nullptr, nullptr, 1.0f, 0.0f},
    {kOsc1Wave, "Osc 1 Wave", 3, 0, 0.0f, 2.0f, 1.0f, kShown, kWaves, nullptr, 1.0f, 0.0f},
    {kOsc2Wave, "Osc 2 Wave", 0, 9, 0.0f, 1.0f, 0.3333f, kShown, nullptr, kWaves, 1.0f, 0.0f},
    {kOsc2Detune, "Osc 2 Detune", 0, 11, -100.0f, 100.0f, 7.0f, kShownModulatable, nullptr,
     "%+.1f ct", 1.0f, 0.0f},
    {kOscMix, "Osc Mix", 0, 1, 0.0f, 1.0f, 0.5f, kShownModulatable, nullptr, "%.0f %%", 100.0f,
     0.0f},
    {kCutoff, "Cutoff", 0, 11, 20.0f, 20000.0f, 3000.0f, kShownModulatable, nullptr, "%.0f Hz",
     1.0f, 0.0f},
    {kResonance, "Resonance", 0, 1, 0.0f, 1.0f, 0.3f, kShownModulatable, nullptr, "%.2f", 1.0f,
     0.0f},
    {kAttack, "Attack", 0, 11, 0.001f, 5.0f, 0.005f, kShown, nullptr, kSeconds, 1.0f, 0.0f},
    {kDecay, "Decay", 0, 11, 0.001f, 5.0f, 0.3f, kShown, nullptr, kSeconds, 1.0f, 0.0f},
    {kSustain, "Sustain", 0, 1, 0.0f, 1.0f, 0.7f, kShown, nullptr, "%.0f %%", 100.0f, 0.0f},
    {kRelease, "Release", 0, 11, 0.001f, 10.0f, 0.4f, kShown, nullptr, kSeconds, 1.0f, 0.0f},
    {kLfoSync, "LFO Sync", 1, 2, 0.0f, 1.0f, 1.0f, kShown, nullptr, nullptr, 1.0f, 0.0f},
    {kLfoDivision, "LFO Division", 1, 0, 1.0f, 16.0f, 4.0f, kShown, nullptr, nullptr, 1.0f, 0.0f},
    {kLfoToCutoff, "LFO to Cutoff", 0, 10, 0.0f, 1.0f, 0.0f, kShownModulatable, nullptr, nullptr,
     1.0f, 0.0f},
    {kPolyphony, "Polyphony", 1, 0, 1.0f, 32.0f, 16.0f, kShown, nullptr, nullptr, 1.0f, 0.0f},
    {kBendRange, "Bend Range", 1, 0, 0.0f, 24.0f, 2.0f, kShown, nullptr, nullptr, 1.0f, 0.0f},
    {kModel, "Model", 0, 12, 0.0f, 1.0f, 0.0f, kShown, nullptr, "Quorval Reference", 1.0f, 0.0f},
    {kGlide, "Glide", 0, 11, 0.0f, 1.0f, 0.0f, kShown, nullptr, kSeconds, 1.0f, 0.0f},
    {kTuningSeed, "Tuning Seed", 0, 0, 0.0f, 1.0f, 0.0f, 0x00, nullptr, nullptr, 1.0f, 0.0f},
};
// One row per parameter slot; a missing or extra row fails the build.
static_assert(std::size(kRows) == kParamSlots.size());

// Maps each slot to its position in kModSlots, -1 elsewhere. For example, kCutoff (slot 6) is the
// fifth entry, so its index is 4, while kOsc1Wave (slot 2) gives -1.
constexpr std::array<std::int8_t, ENGINE_SLOT_COUNT> make_mod_indices() {
    std::array<std::int8_t, ENGINE_SLOT_COUNT> indices{};
    for (auto& index : indices) {
        index = -1;
    }
    for (std::size_t i = 0; i < kModSlots.size(); ++i) {
        indices[static_cast<std::size_t>(kModSlots[i])] = static_cast<std::int8_t>(i);
    }
    return indices;
}
constexpr std::array<std::int8_t, ENGINE_SLOT_COUNT> kModIndices = make_mod_indices();

// Guards every array access by slot, since slots arrive as signed numbers from outside.
bool valid_slot(std::int32_t slot) noexcept {
    return slot >= 0 && slot < ENGINE_SLOT_COUNT;
}

} // namespace

int modIndex(std::int32_t slot) noexcept {
    return valid_slot(slot) ? kModIndices[static_cast<std::size_t>(slot)] : -1;
}

ParamStore::ParamStore() noexcept {
    // Zeroing first means empty slots, such as 19, read 0 through get.
    for (auto& value : values) {
        value.store(0.0f, std::memory_order_relaxed);
    }
    for (const ParamRow& row : kRows) {
        const auto slot = static_cast<std::size_t>(row.slot);
        EngineParamInfo& record = records[slot];
        record.value_kind = row.value_kind;
        record.display_type = row.display_type;
        record.flags = row.flags;
        record.min_value = row.min_value;
        record.max_value = row.max_value;
        record.default_value = row.default_value;
        record.display_scale = row.display_scale;
        record.name = row.name;
        record.item_list = row.item_list;
        record.display_text = row.display_text;
        record.display_offset = row.display_offset;
        present[slot] = true;
        values[slot].store(row.default_value, std::memory_order_relaxed);
    }
}

// A slot in range but without a row yields null because present stayed false.
const EngineParamInfo* ParamStore::info(std::int32_t slot) const noexcept {
    return valid_slot(slot) && present[static_cast<std::size_t>(slot)]
               ? &records[static_cast<std::size_t>(slot)]
               : nullptr;
}

float ParamStore::get(std::int32_t slot) const noexcept {
    return valid_slot(slot) ? values[static_cast<std::size_t>(slot)].load(std::memory_order_relaxed)
                            : 0.0f;
}

bool ParamStore::set(std::int32_t slot, float value) noexcept {
    // NaN is refused here rather than passed to clamp, which would turn it into the minimum.
    if (info(slot) == nullptr || std::isnan(value)) {
        return false;
    }
    values[static_cast<std::size_t>(slot)].store(clamp(slot, value), std::memory_order_relaxed);
    return true;
}

float ParamStore::clamp(std::int32_t slot, float value) const noexcept {
    const EngineParamInfo* record = info(slot);
    if (record == nullptr) {
        return 0.0f;
    }
    // Written as a negated comparison so that NaN, failing every comparison, returns the minimum.
    // Cutoff examples: 5 gives 20 and 25000 gives 20000.
    if (!(value >= record->min_value)) {
        return record->min_value;
    }
    return value > record->max_value ? record->max_value : value;
}

} // namespace quorval
