/*
 * Tests NERUWrapper against the scripted engine: which opcodes each wrapper method sends, with
 * which arguments and in what order, and how it reacts when the engine refuses a call or writes
 * nothing. The fixture builds a wrapper with 128 slots for each test. open() attaches it to the
 * scripted engine so its calls land in engine.calls, while tests that skip open() check behaviour
 * without an instance. LogCapture collects each refused call as a line "E:engine error:<code>".
 */
#include "engine/wrapper.h"
#include "fixtures/log_capture.h"
#include "fixtures/scripted_engine_client.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

namespace {

class Wrapper : public ::testing::Test {
protected:
    void SetUp() override {
        // The third argument becomes slot_count, so valid slots run from 0 to 127 and 128 is the
        // first index out of range.
        wrapper = std::make_unique<velmora::NERUWrapper>(0xFA96, 2123, 128);
        // ENGINE_CREATE_EDITOR later receives this folder followed by "/Product.xml", as the
        // editor test checks.
        wrapper->product_folder = "C:/Lyreon";
    }

    // The wrapper talks to the scripted engine as if it had loaded it.
    void open() { engine.attach(*wrapper); }

    // Members are destroyed in reverse order, so the wrapper goes before the engine that records
    // its calls.
    ScriptedEngine engine;
    std::unique_ptr<velmora::NERUWrapper> wrapper;
    LogCapture log;
};

} // namespace

// Before any engine is attached, every record the wrapper will hand over already carries version
// 1, and the notify registration starts at value -1 with no callback.
TEST_F(Wrapper, ConstructionDefaults) {
    EXPECT_EQ(wrapper->engine_module, nullptr);
    EXPECT_EQ(wrapper->dispatch, nullptr);
    EXPECT_EQ(wrapper->instance_handle, 0u);
    EXPECT_EQ(wrapper->create_record.magic, ENGINE_CREATE_RECORD_MAGIC);
    EXPECT_EQ(wrapper->create_record.product_folder, nullptr);
    EXPECT_EQ(wrapper->product_info.version, 1u);
    EXPECT_EQ(wrapper->engine_info.version, 1u);
    EXPECT_EQ(wrapper->notify_registration.version, 1u);
    EXPECT_EQ(wrapper->notify_registration.callback, nullptr);
    EXPECT_EQ(wrapper->notify_registration.value, -1);
    EXPECT_EQ(wrapper->slot_count, 128u);
    EXPECT_EQ(wrapper->value_cache[127], 0.0f);
}

// readParamValue sends GET_PARAM_VALUE and then GET_PARAM_INFO for the same index, and stores the
// result in value_cache. With kind 0 the value passes through unchanged.
TEST_F(Wrapper, ParamValueAsksValueThenInfoForTheSlot) {
    open();
    engine.param(12, 0.25f, 0, 0.0f);
    EXPECT_EQ(wrapper->readParamValue(12), 0.25f);
    ASSERT_EQ(engine.opcodes(),
              (std::vector<std::int32_t>{ENGINE_GET_PARAM_VALUE, ENGINE_GET_PARAM_INFO}));
    EXPECT_EQ(engine.calls[0].index, 12);
    EXPECT_EQ(engine.calls[1].index, 12);
    EXPECT_EQ(wrapper->value_cache[12], 0.25f);
}

// A two-state slot reads 0 when its value equals the display offset and 1 otherwise. For example,
// 0.5 against an offset of 0.5 gives 0, and 0.0 against 0.5 gives 1. NaN never compares equal, so
// it reads 1.
TEST_F(Wrapper, TwoStateSlotsReadZeroOnlyAtTheirOffset) {
    open();
    struct Case {
        float value;
        float offset;
        float seen;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const Case cases[] = {{0.0f, 0.0f, 0.0f}, {0.7f, 0.0f, 1.0f}, {nan, 0.0f, 1.0f},
                          {0.5f, 0.5f, 0.0f}, {0.0f, 0.5f, 1.0f}};
    for (const Case& c : cases) {
        engine.param(3, c.value, ENGINE_VALUE_KIND_TWO_STATE, c.offset);
        EXPECT_EQ(wrapper->readParamValue(3), c.seen) << c.value << " vs " << c.offset;
    }
}

// Without open() there is no instance, and after it the indices 128 and 65535 are at or past
// slot_count. Each of the three reads returns 0 and none reaches the engine.
TEST_F(Wrapper, ParamValueOutsideTheSlotsOrWithoutEngineMakesNoCall) {
    EXPECT_EQ(wrapper->readParamValue(3), 0.0f);
    open();
    EXPECT_EQ(wrapper->readParamValue(128), 0.0f);
    EXPECT_EQ(wrapper->readParamValue(65535), 0.0f);
    EXPECT_TRUE(engine.calls.empty());
}

// Every rule here returns -3 and leaves its out-arguments untouched, so the wrapper sees only its
// own zero-initialised outputs.
TEST_F(Wrapper, EngineFailingWithoutWritingLeavesZeros) {
    open();
    engine.param(5, 0.9f, ENGINE_VALUE_KIND_TWO_STATE, 0.0f);
    engine.answer(ENGINE_GET_PARAM_VALUE, -1, -3, false);
    engine.answer(ENGINE_GET_PARAM_INFO, -1, -3, false);
    engine.answer(ENGINE_CREATE_EDITOR, -1, -3, false);
    // Without its record the slot counts as an ordinary one, so the zero shows as it is.
    EXPECT_EQ(wrapper->readParamValue(5), 0.0f);
    // The refused ENGINE_CREATE_EDITOR leaves editor_handle at 0. Each of the three refused calls
    // adds one log line.
    EXPECT_FALSE(wrapper->ensureEditor());
    EXPECT_EQ(wrapper->editor_handle, 0u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E:engine error:-3", "E:engine error:-3",
                                                     "E:engine error:-3"}));
}

// refreshValueCache sends only GET_PARAM_VALUE, one call per given slot and without the info
// request. Slots it is not given, such as 5, keep their cached 0.
TEST_F(Wrapper, RefreshReadsOnlyTheGivenSlotsInOrder) {
    open();
    engine.param(0, 0.1f, 0, 0.0f);
    engine.param(5, 0.5f, 0, 0.0f);
    engine.param(127, 0.9f, 0, 0.0f);
    // 128 and 300 lie at or past slot_count and produce no call.
    const std::uint32_t slots[] = {0, 127, 128, 300};
    wrapper->refreshValueCache(slots);
    ASSERT_EQ(engine.calls.size(), 2u);
    EXPECT_EQ(engine.calls[0].opcode, ENGINE_GET_PARAM_VALUE);
    EXPECT_EQ(engine.calls[0].index, 0);
    EXPECT_EQ(engine.calls[1].opcode, ENGINE_GET_PARAM_VALUE);
    EXPECT_EQ(engine.calls[1].index, 127);
    EXPECT_EQ(wrapper->value_cache[0], 0.1f);
    EXPECT_EQ(wrapper->value_cache[5], 0.0f);
    EXPECT_EQ(wrapper->value_cache[127], 0.9f);
}

// Create receives handle 0, the path record, the address of editor_handle in ptr2 and the instance
// handle as value. Open-window receives the editor handle, the parent pointer and an extra2 of 8.
// Attach receives the instance handle, with the editor handle passed as a pointer.
TEST_F(Wrapper, EditorIsCreatedOnceShownAndAttached) {
    open();
    int parent = 0;
    EXPECT_TRUE(wrapper->openEditor(&parent));
    ASSERT_EQ(engine.opcodes(),
              (std::vector<std::int32_t>{ENGINE_CREATE_EDITOR, ENGINE_OPEN_EDITOR_WINDOW,
                                         ENGINE_ATTACH_EDITOR}));
    const ScriptedCall& create = engine.calls[0];
    EXPECT_EQ(create.handle, 0u);
    // The scripted engine copies the create record as text, so the path can be compared as a
    // string.
    EXPECT_STREQ(reinterpret_cast<const char*>(create.record), "C:/Lyreon/Product.xml");
    EXPECT_EQ(create.ptr2, &wrapper->editor_handle);
    EXPECT_EQ(create.value, static_cast<std::int64_t>(SCRIPTED_INSTANCE_HANDLE));
    EXPECT_EQ(engine.calls[1].handle, SCRIPTED_EDITOR_HANDLE);
    EXPECT_EQ(engine.calls[1].ptr1, &parent);
    EXPECT_EQ(engine.calls[1].extra2, 8);
    EXPECT_EQ(engine.calls[2].handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_EQ(engine.calls[2].ptr1, reinterpret_cast<void*>(std::uintptr_t{SCRIPTED_EDITOR_HANDLE}));

    // Once editor_handle is nonzero, ensureEditor returns true without another create.
    engine.calls.clear();
    EXPECT_TRUE(wrapper->ensureEditor());
    EXPECT_TRUE(engine.calls.empty());
}

// Create and open-window succeed here, but a refused attach alone makes openEditor return false.
TEST_F(Wrapper, OpeningFailsWhenTheEngineRefusesToAttach) {
    open();
    engine.answer(ENGINE_ATTACH_EDITOR, -1, 4, true);
    EXPECT_FALSE(wrapper->openEditor(nullptr));
}

// With no editor, closeEditor returns false and sends nothing. With one, it detaches from the
// instance, then destroys the editor by its handle and clears editor_handle.
TEST_F(Wrapper, CloseDetachesThenDestroysTheEditor) {
    open();
    EXPECT_FALSE(wrapper->closeEditor());
    EXPECT_TRUE(engine.calls.empty());

    ASSERT_TRUE(wrapper->ensureEditor());
    engine.calls.clear();
    EXPECT_TRUE(wrapper->closeEditor());
    ASSERT_EQ(engine.opcodes(),
              (std::vector<std::int32_t>{ENGINE_DETACH_EDITOR, ENGINE_DESTROY_EDITOR}));
    EXPECT_EQ(engine.calls[0].handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_EQ(engine.calls[1].handle, SCRIPTED_EDITOR_HANDLE);
    EXPECT_EQ(wrapper->editor_handle, 0u);
}

// Before open(), startProcessing and process return without calling the engine. After it, process
// hands the block pointer to ENGINE_PROCESS and only logs the refusal.
TEST_F(Wrapper, ProcessingNeedsAnOpenInstance) {
    EngineProcessBlock block{};
    EXPECT_FALSE(wrapper->startProcessing(48000, 256));
    wrapper->process(&block);
    EXPECT_TRUE(engine.calls.empty());

    open();
    engine.answer(ENGINE_PROCESS, -1, 9, true);
    wrapper->process(&block);
    ASSERT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_PROCESS});
    EXPECT_EQ(engine.calls[0].ptr1, &block);
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E:engine error:9"});
}

// A refused ENGINE_SET_AUDIO_CONFIG is logged but does not stop startProcessing, whose result
// follows ENGINE_START_PROCESSING.
TEST_F(Wrapper, StartProcessingLogsAConfigFailureAndDecidesOnStart) {
    open();
    engine.answer(ENGINE_SET_AUDIO_CONFIG, -1, 2, true);
    EXPECT_TRUE(wrapper->startProcessing(48000, 256));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E:engine error:2"});
    // Rules accumulate, so SET_AUDIO_CONFIG stays refused on this call too, and the false result
    // comes from START_PROCESSING.
    engine.answer(ENGINE_START_PROCESSING, -1, 1, true);
    EXPECT_FALSE(wrapper->startProcessing(48000, 256));
}

// unload sends ENGINE_DESTROY_INSTANCE and zeroes instance_handle, so the second call finds no
// instance and sends nothing.
TEST_F(Wrapper, UnloadDestroysTheInstanceOnce) {
    open();
    wrapper->unload();
    wrapper->unload();
    ASSERT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_DESTROY_INSTANCE});
    EXPECT_EQ(engine.calls[0].handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_EQ(wrapper->instance_handle, 0u);
}
