/*
 * Exercises the plugin's parameter extension against SlotEngine, a scripted engine whose static
 * dispatch answers each opcode from maps the test fills and logs every opcode and slot index it
 * receives. Each test builds a plugin through the factory with a stub host, replaces its engine
 * wrapper with one routed to SlotEngine, and fetches the params extension. The checks cover which
 * slots enter the parameter list and when it is built, how info, values and text come from the
 * slot records, how a reload leads to a host rescan, and how flush and the next block deliver
 * events. Because dispatch reaches the engine through the static current pointer, only one
 * SlotEngine may exist at a time.
 */
#include "entry/factory.h"
#include "fixtures/event_lists.h"
#include "fixtures/log_capture.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace {

// An engine that describes each slot on its own: slots without a record answer a null record,
// and a slot with a failing result still hands out its record, as a careless engine might.
class SlotEngine {
public:
    // dispatch gets no context pointer, so the constructor publishes this object through current
    // and the destructor clears it.
    SlotEngine() { current = this; }
    ~SlotEngine() { current = nullptr; }

    // A nonzero instance_handle makes the wrapper count as having an engine; tests set it back to
    // 0 to model no engine, where no dispatch call is expected.
    void attach(velmora::NERUWrapper& wrapper) {
        wrapper.dispatch = &SlotEngine::dispatch;
        wrapper.instance_handle = 0x1234;
    }

    // Creates or overwrites the record of a slot and returns it so a test can fill further fields.
    // Records live in a std::map, so their addresses stay fixed while other slots are added or
    // erased, which the cookie checks rely on.
    EngineParamInfo& shown(std::int32_t slot, const char* name, std::uint32_t flags = 1) {
        EngineParamInfo& info = records[slot];
        info.name = name;
        info.flags = flags;
        return info;
    }

    // Counts how often an opcode reached dispatch, e.g. 131 ENGINE_GET_PARAM_INFO calls for one
    // list build plus three get_info calls.
    std::size_t calls_of(std::int32_t opcode) const {
        return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
    }

    std::map<std::int32_t, EngineParamInfo> records;
    // Result of ENGINE_GET_PARAM_INFO per slot; slots absent here answer 0.
    std::map<std::int32_t, std::int32_t> info_results;
    // Read with operator[], so a slot never set answers 0.0f.
    std::map<std::int32_t, float> values;
    // opcodes and indices grow in step, one entry per dispatch call, so indices.back() is the slot
    // of the last call.
    std::vector<std::int32_t> opcodes;
    std::vector<std::int32_t> indices;
    // The events of the last ENGINE_PROCESS call.
    std::vector<EngineEvent> processed;

private:
    static std::int32_t QUORVAL_CALL dispatch(std::uint64_t, std::int32_t opcode, void* ptr1, void*,
                                              std::int64_t, std::int32_t index, std::int32_t,
                                              std::int32_t, float) {
        SlotEngine& engine = *current;
        engine.opcodes.push_back(opcode);
        engine.indices.push_back(index);
        // Hands out a pointer into records through ptr1, or nullptr for a slot with no record.
        if (opcode == ENGINE_GET_PARAM_INFO) {
            const auto record = engine.records.find(index);
            *static_cast<EngineParamInfo**>(ptr1) =
                record == engine.records.end() ? nullptr : &record->second;
            const auto result = engine.info_results.find(index);
            return result == engine.info_results.end() ? 0 : result->second;
        }
        if (opcode == ENGINE_GET_PARAM_VALUE) {
            *static_cast<float*>(ptr1) = engine.values[index];
        }
        if (opcode == ENGINE_PROCESS) {
            // Copied so the test can inspect the events after the call has returned.
            const EngineEventList& list = *static_cast<EngineProcessBlock*>(ptr1)->events;
            engine.processed.assign(list.events, list.events + list.count);
        }
        return 0;
    }

    static SlotEngine* current;
};

SlotEngine* SlotEngine::current = nullptr;

// The engine wrapper is replaced before attach installs the dispatch, and the extension is fetched
// last; ASSERT_NE ends the test early if the plugin offers no params extension.
class Params : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        engine.attach(*plug->engine);
        params = static_cast<const clap_plugin_params_t*>(
            plugin->get_extension(plugin, CLAP_EXT_PARAMS));
        ASSERT_NE(params, nullptr);
    }
    void TearDown() override { plugin->destroy(plugin); }

    // Each build of the parameter list writes this log line, so its count tells how many builds
    // happened.
    std::size_t build_lines() const {
        const std::vector<std::string> lines = log.lines();
        return static_cast<std::size_t>(
            std::count(lines.begin(), lines.end(), std::string("I:prepHostParams()")));
    }

    StubHost host;
    // Constructed before SetUp creates the plugin and destroyed after TearDown destroys it, so
    // current points at it for every engine call of the test.
    SlotEngine engine;
    LogCapture log;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
    const clap_plugin_params_t* params = nullptr;
};

// Fills every byte with 0xAB so a memcmp against a copy shows whether a call wrote anything; a
// zeroed struct could not tell an untouched field from a zero written by the plugin.
clap_param_info_t filled_info() {
    clap_param_info_t info;
    std::memset(&info, 0xAB, sizeof info);
    return info;
}

} // namespace

// Slots 3, 7 and 100 become parameters, in slot order; slot 5 has only flag 0x10, slot 9 has no
// name and slot 11 answers result 3 although it hands out its record, so none of these three
// enters the list.
TEST_F(Params, OnlyNamedSlotsShownToTheHostBecomeParameters) {
    engine.shown(3, "Cutoff", 0x1);
    engine.shown(7, "Resonance", 0x2);
    engine.shown(100, "Volume", 0x1);
    engine.shown(5, "Hidden", 0x10);
    engine.shown(9, nullptr, 0x2);
    engine.shown(11, "Failing", 0x1);
    engine.info_results[11] = 3;

    EXPECT_EQ(params->count(plugin), 3u);
    const std::uint32_t ids[] = {3, 7, 100};
    for (std::uint32_t index = 0; index < 3; ++index) {
        clap_param_info_t info{};
        EXPECT_TRUE(params->get_info(plugin, index, &info));
        EXPECT_EQ(info.id, ids[index]);
    }
    // Index 3 is past the three-entry list, so get_info must fail and leave every byte as it was.
    clap_param_info_t beyond = filled_info();
    const clap_param_info_t untouched = beyond;
    EXPECT_FALSE(params->get_info(plugin, 3, &beyond));
    EXPECT_EQ(std::memcmp(&beyond, &untouched, sizeof beyond), 0);

    // The list is built once: one pass over the 128 slots, one log line.
    EXPECT_EQ(params->count(plugin), 3u);
    // 128 calls come from the single build and 3 from the successful get_info calls; the failing
    // call for index 3 makes none.
    EXPECT_EQ(engine.calls_of(ENGINE_GET_PARAM_INFO), 128u + 3u);
    EXPECT_EQ(build_lines(), 1u);
}

// With a zero handle nothing is cached: two count calls and one get_info call each try a build,
// giving three log lines and no engine call.
TEST_F(Params, WithoutEngineTheListStaysEmptyAndIsBuiltOnEveryCall) {
    engine.shown(3, "Cutoff");
    plug->engine->instance_handle = 0;
    clap_param_info_t info = filled_info();
    const clap_param_info_t untouched = info;

    EXPECT_EQ(params->count(plugin), 0u);
    EXPECT_EQ(params->count(plugin), 0u);
    EXPECT_FALSE(params->get_info(plugin, 0, &info));
    EXPECT_EQ(std::memcmp(&info, &untouched, sizeof info), 0);
    EXPECT_EQ(build_lines(), 3u);
    EXPECT_TRUE(engine.opcodes.empty());
}

TEST_F(Params, InfoCarriesTheEngineDescription) {
    struct InfoCase {
        std::uint32_t value_kind;
        std::uint32_t engine_flags;
        float default_value;
        clap_param_info_flags expected_flags;
        double expected_default;
    };
    // The rows expect 0xC00 added to the flags when the engine flags include 0x10, and
    // CLAP_PARAM_IS_STEPPED for value kinds 1 and 3; the last row's default 0.0 differs from 0.5,
    // so it reports 1.0.
    const InfoCase cases[] = {
        {3, 0x11, 2.0f, 0x8C20 | CLAP_PARAM_IS_STEPPED, 2.0},
        {0, 0x01, 0.25f, 0x8020, 0.25},
        {1, 0x02, -3.0f, 0x8020 | CLAP_PARAM_IS_STEPPED, -3.0},
        // Switches: the default is off exactly when it equals the engine's off value (0.5).
        {2, 0x11, 0.5f, 0x8C20, 0.0},
        {2, 0x01, 0.0f, 0x8020, 1.0},
    };
    // A 300-character name shows the text is cut to 255 characters, leaving the last byte of the
    // name field for the terminator.
    const std::string long_name(300, 'n');
    for (std::int32_t slot = 0; slot < 5; ++slot) {
        EngineParamInfo& record = engine.shown(slot, long_name.c_str(), cases[slot].engine_flags);
        record.value_kind = cases[slot].value_kind;
        record.default_value = cases[slot].default_value;
        record.min_value = -4.0f;
        record.max_value = 4.5f;
        record.display_offset = 0.5f;
    }
    for (std::uint32_t index = 0; index < 5; ++index) {
        SCOPED_TRACE(index);
        clap_param_info_t info = filled_info();
        ASSERT_TRUE(params->get_info(plugin, index, &info));
        EXPECT_EQ(info.id, index);
        EXPECT_EQ(info.flags, cases[index].expected_flags);
        // The cookie is the address of the engine's own record, not a copy of it.
        EXPECT_EQ(info.cookie, &engine.records[static_cast<std::int32_t>(index)]);
        EXPECT_EQ(info.default_value, cases[index].expected_default);
        EXPECT_EQ(info.min_value, -4.0);
        EXPECT_EQ(info.max_value, 4.5);
        EXPECT_EQ(std::string(info.name), long_name.substr(0, 255));
        // The struct was filled with 0xAB, so both checks show the module field was written:
        // empty, and terminated at its last byte.
        EXPECT_EQ(info.module[0], '\0');
        EXPECT_EQ(info.module[CLAP_PATH_SIZE - 1], '\0');
    }
}

// The list is built while every slot answers 0; afterwards slot 4 fails, and the failed get_info
// is expected to zero the struct except for the id and a max_value of 1.0.
TEST_F(Params, InfoFailureLeavesOnlyIdAndMaximum) {
    engine.shown(4, "Drive");
    engine.shown(8, "Tone");
    ASSERT_EQ(params->count(plugin), 2u);
    engine.info_results[4] = 5;
    clap_param_info_t expected{};
    expected.max_value = 1.0;

    clap_param_info_t info = filled_info();
    EXPECT_FALSE(params->get_info(plugin, 0, &info));
    expected.id = 4;
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);

    // With no engine, index 1 still maps to id 8 from the list built earlier, and the struct is
    // filled the same way.
    plug->engine->instance_handle = 0;
    info = filled_info();
    EXPECT_FALSE(params->get_info(plugin, 1, &info));
    expected.id = 8;
    EXPECT_EQ(std::memcmp(&info, &expected, sizeof info), 0);
}

// Slot 2 is a plain value passed through and stored in value_cache; slot 6 is a switch whose value
// becomes 0.0 when it equals display_offset (0.25) and 1.0 otherwise, as 0.3 shows.
TEST_F(Params, ValuesComeFromTheEngineWithSwitchesAsZeroOrOne) {
    engine.shown(2, "Gain").value_kind = 0;
    engine.values[2] = -6.5f;
    EngineParamInfo& toggle = engine.shown(6, "Sync");
    toggle.value_kind = 2;
    toggle.display_offset = 0.25f;

    double value = -1.0;
    EXPECT_TRUE(params->get_value(plugin, 2, &value));
    EXPECT_EQ(value, -6.5);
    EXPECT_EQ(plug->engine->value_cache[2], -6.5f);

    engine.values[6] = 0.25f;
    EXPECT_TRUE(params->get_value(plugin, 6, &value));
    EXPECT_EQ(value, 0.0);
    engine.values[6] = 0.3f;
    EXPECT_TRUE(params->get_value(plugin, 6, &value));
    EXPECT_EQ(value, 1.0);
}

TEST_F(Params, OnlyIdsOfTheParameterListHaveAValueAndAText) {
    engine.shown(0, "First");
    engine.shown(3, "Cutoff");
    engine.shown(127, "Last");
    engine.values[0] = 0.5f;
    engine.values[3] = 0.25f;
    engine.values[127] = 2.0f;
    struct Case {
        clap_id id;
        bool known;
        double value;
    };
    // Ids 0 and 127 are listed; 128, 200, 0x10003 and 0xFFFFFFFF lie beyond the slots, and 5 is a
    // slot that is no parameter. Unknown ids must leave both value and text untouched; known ids
    // must write the text.
    const Case cases[] = {{0, true, 0.5},    {127, true, 2.0},      {128, false, 0.0},
                          {200, false, 0.0}, {0x10003, false, 0.0}, {0xFFFFFFFF, false, 0.0},
                          {5, false, 0.0}};
    const std::string untouched(16, 'x');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        double value = -1.0;
        EXPECT_EQ(params->get_value(plugin, c.id, &value), c.known);
        EXPECT_EQ(value, c.known ? c.value : -1.0);
        std::string text = untouched;
        EXPECT_EQ(params->value_to_text(plugin, c.id, 0.5, text.data(), 16), c.known);
        EXPECT_EQ(text == untouched, !c.known);
    }

    // Without an engine no id has a value.
    plug->engine->instance_handle = 0;
    double value = -1.0;
    EXPECT_FALSE(params->get_value(plugin, 3, &value));
    EXPECT_EQ(value, -1.0);
}

// offer_params, host_params and main_thread let the plugin reach the host's rescan, whose callback
// re-reads the list and records the ids it sees.
TEST_F(Params, RescanAfterAReloadFindsTheNewList) {
    host.offer_params();
    plug->host_params = &host.params;
    plug->main_thread = std::this_thread::get_id();
    engine.shown(3, "Cutoff");
    engine.shown(7, "Resonance");
    ASSERT_EQ(params->count(plugin), 2u);

    // The engine replaces its parameters; the host re-reads the list while it rescans.
    engine.records.erase(7);
    engine.shown(9, "Drive");
    engine.shown(12, "Tone");
    std::vector<clap_id> seen;
    host.on_rescan = [&] {
        for (std::uint32_t index = 0; index < params->count(plugin); ++index) {
            clap_param_info_t info{};
            EXPECT_TRUE(params->get_info(plugin, index, &info));
            seen.push_back(info.id);
            EXPECT_EQ(info.cookie, &engine.records[static_cast<std::int32_t>(info.id)]);
        }
    };
    // The callback sees slot 7 gone and 9 and 12 added, so the list is rebuilt before the host is
    // told; exactly one rescan, with flags 9, is asked.
    engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, plug);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{9});
    EXPECT_EQ(seen, (std::vector<clap_id>{3, 9, 12}));

    // Reloaded while active: the list is rebuilt when deactivate asks for the rescan.
    engine.shown(20, "Width");
    seen.clear();
    // While activated, the notification asks no rescan; deactivate then rebuilds the list and
    // rescans, now including slot 20.
    plug->activated = true;
    engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, plug);
    EXPECT_TRUE(seen.empty());
    plugin->deactivate(plugin);
    EXPECT_EQ(seen, (std::vector<clap_id>{3, 9, 12, 20}));
}

// Display type 2 writes "On" from 0.5 upward; the last engine call is for slot 3, the info fetch
// needed to format it.
TEST_F(Params, ValueTextNeedsTheEngineDescription) {
    engine.shown(3, "Chorus").display_type = 2;
    char text[16];

    // The value is narrowed to float before it is shown: this one becomes 0.5, "On".
    EXPECT_TRUE(params->value_to_text(plugin, 3, 0.49999999999, text, sizeof text));
    EXPECT_STREQ(text, "On");
    EXPECT_EQ(engine.indices.back(), 3);

    // The filled buffer shows that the three failing calls below, an info result of 2, a slot
    // outside the list and no engine, write nothing.
    std::memset(text, 'x', sizeof text);
    engine.info_results[3] = 2;
    EXPECT_FALSE(params->value_to_text(plugin, 3, 0.0, text, sizeof text));
    EXPECT_FALSE(params->value_to_text(plugin, 4, 0.0, text, sizeof text));
    engine.info_results[3] = 0;
    plug->engine->instance_handle = 0;
    EXPECT_FALSE(params->value_to_text(plugin, 3, 0.0, text, sizeof text));
    EXPECT_EQ(std::string(text, sizeof text), std::string(sizeof text, 'x'));
}

// text_to_value fails for any text, even for a listed parameter.
TEST_F(Params, TextIsNeverConvertedToAValue) {
    engine.shown(3, "Cutoff");
    double value = 0.0;
    EXPECT_FALSE(params->text_to_value(plugin, 3, "0.5", &value));
    EXPECT_FALSE(params->text_to_value(plugin, 3, "", &value));
}

// flush must copy the queued notify event to the output list at once and empty the queue without
// calling ENGINE_PROCESS, while the input event waits for the next block.
TEST_F(Params, FlushSendsQueuedEventsNowAndInputEventsWithTheNextBlock) {
    engine.shown(12, "Cutoff");
    plug->notify_queue = {{CLAP_EVENT_PARAM_VALUE, 12, 0.75f}};
    InputEvents in;
    clap_event_param_value_t param{};
    param.header = {sizeof param, 0, 0, CLAP_EVENT_PARAM_VALUE, 0};
    param.param_id = 12;
    param.note_id = -1;
    param.value = 0.25;
    in.add(param);
    OutputEvents out;

    params->flush(plugin, &in.list, &out.list);
    EXPECT_EQ(engine.calls_of(ENGINE_PROCESS), 0u);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at<clap_event_param_value_t>(0).value, 0.75);
    EXPECT_TRUE(plug->notify_queue.empty());

    // A time info is set before the 16-frame block; with no new input, the one event the engine
    // processes is the one given to flush, its value narrowed to 0.25f.
    plug->time_info = new TimeInfo(new_time_info());
    InputEvents none;
    process_stereo_block(plugin, 16, &none.list, &out.list);
    ASSERT_EQ(engine.processed.size(), 1u);
    EXPECT_EQ(engine.processed[0].id, 12);
    EXPECT_EQ(engine.processed[0].value, 0.25f);
}
