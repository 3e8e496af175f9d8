#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/event_lists.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

// Engines that break the rules the plug-in cannot enforce: one that calls the notification
// function from inside the operation the plug-in is issuing, one that fails every operation
// without writing anything, one whose thread keeps notifying until the instance is destroyed.
// Nothing crashes or hangs, and every outcome is the defined one.

namespace {

// What the in-test engines answer and do; one engine at a time.
struct EngineScript {
    my_plug_t* plug = nullptr;
    std::int32_t result = 0;
    bool notify_inside = false;
    EngineParamInfo record{};
    std::vector<std::int32_t> opcodes;
    std::atomic<bool> notifier_running{false};
    std::thread notifier;
};

EngineScript* script = nullptr;

std::int32_t QUORVAL_CALL test_engine(std::uint64_t, std::int32_t opcode, void* ptr1, void* ptr2,
                                      std::int64_t, std::int32_t, std::int32_t, std::int32_t,
                                      float) {
    EngineScript& s = *script;
    s.opcodes.push_back(opcode);
    if (opcode == ENGINE_REMOVE_NOTIFY_CALLBACK && s.notifier.joinable()) {
        // The engine's thread stops before the removal returns, as the contract asks.
        s.notifier_running = false;
        s.notifier.join();
    }
    if (s.notify_inside && opcode != ENGINE_REMOVE_NOTIFY_CALLBACK &&
        opcode != ENGINE_DESTROY_INSTANCE) {
        // Every kind of notification, from inside the operation, on the caller's thread.
        engine_notify(NOTIFY_PARAM_VALUE, &s.record, nullptr, 0, 3, 0, 0.25f, s.plug);
        engine_notify(NOTIFY_GESTURE_BEGIN, nullptr, nullptr, 0, 4, 0, 0.0f, s.plug);
        engine_notify(NOTIFY_GESTURE_END, nullptr, nullptr, 0, 4, 0, 0.0f, s.plug);
        engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, s.plug);
        engine_notify(NOTIFY_EDITOR_RESIZE, nullptr, nullptr, 300, 200, 0, 0.0f, s.plug);
        engine_notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, 16, 0, 0.0f, s.plug);
    }
    if (s.result != 0) {
        return s.result; // fails without writing anything
    }
    switch (opcode) {
    case ENGINE_GET_PARAM_INFO:
        *static_cast<EngineParamInfo**>(ptr1) = &s.record;
        break;
    case ENGINE_GET_PARAM_VALUE:
        *static_cast<float*>(ptr1) = 0.5f;
        break;
    case ENGINE_GET_STATE: {
        static char block[] = "state";
        *static_cast<void**>(ptr1) = block;
        *static_cast<std::int32_t*>(ptr2) = sizeof block;
        break;
    }
    case ENGINE_CREATE_EDITOR:
        *static_cast<std::uint64_t*>(ptr2) = 0x77;
        break;
    case ENGINE_GET_EDITOR_SIZE:
        *static_cast<std::int32_t*>(ptr1) = 600;
        *static_cast<std::int32_t*>(ptr2) = 800;
        break;
    default:
        break;
    }
    return 0;
}

class MisbehavingEngine : public ::testing::Test {
protected:
    void SetUp() override {
        script = &engine;
        host.offer_all();
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->host_params = &host.params;
        plug->host_state = &host.state;
        plug->host_gui = &host.gui;
        plug->host_voice_info = &host.voice_info;
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        plug->engine->dispatch = test_engine;
        plug->engine->instance_handle = 1;
        engine.plug = plug;
        engine.record.value_kind = 0;
        engine.record.flags = 3; // shown to the host
        engine.record.max_value = 1.0f;
        engine.record.name = "Level";
    }
    void TearDown() override {
        if (plugin != nullptr) {
            plugin->destroy(plugin);
        }
        script = nullptr;
    }

    // Every host call that reaches the engine, in a host's order; the results as text.
    std::vector<std::string> run_every_operation() {
        std::vector<std::string> results;
        const auto put = [&](const char* name, bool value) {
            results.push_back(std::string(name) + (value ? " true" : " false"));
        };
        put("activate", plugin->activate(plugin, 48000.0, 32, 512));
        put("start_processing", plugin->start_processing(plugin));
        InputEvents in;
        in.add(note_event(CLAP_EVENT_NOTE_ON, 60, 1));
        OutputEvents out;
        clap_process_t process{};
        process.frames_count = 64;
        process.in_events = &in.list;
        process.out_events = &out.list;
        plugin->process(plugin, &process);
        params_extension.flush(plugin, &in.list, &out.list);
        double value = -1.0;
        put("get_value", params_extension.get_value(plugin, 3, &value));
        char text[64] = "unchanged";
        put("value_to_text", params_extension.value_to_text(plugin, 3, 0.5, text, sizeof text));
        clap_param_info_t info{};
        put("get_info", params_extension.get_info(plugin, 0, &info));
        std::string saved;
        const clap_ostream_t ostream{
            &saved, [](const clap_ostream_t* s, const void* b, std::uint64_t n) -> std::int64_t {
                static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(b), n);
                return static_cast<std::int64_t>(n);
            }};
        put("state_save", state_extension.save(plugin, &ostream));
        std::string state = "abc";
        const clap_istream_t istream{
            &state, [](const clap_istream_t* s, void* b, std::uint64_t n) -> std::int64_t {
                auto& rest = *static_cast<std::string*>(s->ctx);
                const std::size_t count = std::min<std::size_t>(n, rest.size());
                std::memcpy(b, rest.data(), count);
                rest.erase(0, count);
                return static_cast<std::int64_t>(count);
            }};
        put("state_load", state_extension.load(plugin, &istream));
        std::uint32_t width = 1, height = 1;
        put("gui_get_size", gui_extension.get_size(plugin, &width, &height));
        plugin->stop_processing(plugin);
        plugin->reset(plugin);
        plugin->deactivate(plugin);
        // What the notifications left for the host arrives with the next block.
        OutputEvents later;
        process.in_events = nullptr;
        process.out_events = &later.list;
        plugin->process(plugin, &process);
        // The notes the host started end for it whatever the engine did; nothing else arrives
        // unless the engine notified.
        std::size_t ends = 0;
        for (const OutputEvents* events : {&out, &later}) {
            for (std::size_t i = 0; i < events->size(); ++i) {
                ends += events->header(i).type == CLAP_EVENT_NOTE_END ? 1 : 0;
            }
        }
        put("notes_ended", ends == 2);
        put("events_after", later.size() + out.size() > ends);
        return results;
    }

    EngineScript engine;
    StubHost host;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

} // namespace

TEST_F(MisbehavingEngine, NotificationsFromInsideEveryOperation) {
    engine.notify_inside = true;
    const std::vector<std::string> results = run_every_operation();
    EXPECT_EQ(results,
              (std::vector<std::string>{"activate true", "start_processing true", "get_value true",
                                        "value_to_text true", "get_info true", "state_save true",
                                        "state_load true", "gui_get_size true", "notes_ended true",
                                        "events_after true"}));
}

TEST_F(MisbehavingEngine, EveryOperationFailingWithoutWriting) {
    engine.result = -7;
    const std::vector<std::string> results = run_every_operation();
    // No record, so no parameter list: get_value, value_to_text and get_info have no parameter
    // to answer for; an engine that gives no state block saves nothing.
    EXPECT_EQ(results, (std::vector<std::string>{"activate false", "start_processing false",
                                                 "get_value false", "value_to_text false",
                                                 "get_info false", "state_save false",
                                                 "state_load false", "gui_get_size false",
                                                 "notes_ended true", "events_after false"}));
}

// The engine's own thread notifies until the instance removes the notification function; the
// removal waits for that thread, and nothing reaches the instance after it.
TEST_F(MisbehavingEngine, NotifyingThreadUntilDestroy) {
    engine.notifier_running = true;
    my_plug_t* target = plug;
    engine.notifier = std::thread([this, target] {
        std::int32_t n = 0;
        while (engine.notifier_running) {
            engine_notify(NOTIFY_PARAM_VALUE, &engine.record, nullptr, 0, n++ % 128, 0, 0.5f,
                          target);
            engine_notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, n % 64, 0, 0.0f, target);
        }
    });
    OutputEvents out;
    clap_process_t process{};
    process.out_events = &out.list;
    for (int block = 0; block < 200; ++block) {
        plugin->process(plugin, &process);
    }
    plugin->destroy(plugin);
    plugin = nullptr;
    EXPECT_FALSE(engine.notifier.joinable());
    EXPECT_EQ(engine.opcodes.back(), ENGINE_DESTROY_INSTANCE);
}
