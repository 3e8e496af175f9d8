#include "entry/factory.h"
#include "fixtures/event_lists.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

// Engine threads announce value changes while the audio thread processes blocks: every change
// reaches the host once, whole (gesture begin, value, gesture end) and in the engine's order,
// whichever side holds the instance's lock when. Each instance has one engine thread, as the
// engine delivers one notification at a time per instance. Runs under ThreadSanitizer too.

namespace {

constexpr int kInstances = 4;
constexpr int kChangesPerInstance = 20000;

// An engine that describes every slot with one record and accepts everything else.
EngineParamInfo slot_record{};

std::int32_t QUORVAL_CALL stress_dispatch(std::uint64_t, std::int32_t opcode, void* ptr1, void*,
                                          std::int64_t, std::int32_t, std::int32_t, std::int32_t,
                                          float) {
    if (opcode == ENGINE_GET_PARAM_INFO && ptr1 != nullptr) {
        *static_cast<EngineParamInfo**>(ptr1) = &slot_record;
    }
    return 0;
}

struct Instance {
    StubHost host;
    const clap_plugin_t* plugin = nullptr;
    OutputEvents out;
};

} // namespace

TEST(NotifyStress, EngineThreadsAgainstTheAudioThreadLoseNothing) {
    std::vector<std::unique_ptr<Instance>> instances;
    for (int i = 0; i < kInstances; ++i) {
        auto instance = std::make_unique<Instance>();
        instance->plugin = create_instance(&instance->host.host, &plugin_descriptor);
        ASSERT_NE(instance->plugin, nullptr);
        my_plug_t* plug = plugin_from(instance->plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        plug->engine->dispatch = stress_dispatch;
        plug->engine->instance_handle = 1;
        instances.push_back(std::move(instance));
    }

    std::atomic<int> running{kInstances};
    std::vector<std::thread> engine_threads;
    for (const auto& instance : instances) {
        my_plug_t* plug = plugin_from(instance->plugin);
        engine_threads.emplace_back([plug, &running] {
            for (int n = 0; n < kChangesPerInstance; ++n) {
                engine_notify(NOTIFY_PARAM_VALUE, nullptr, nullptr, 0, n % 128, 0,
                              static_cast<float>(n), plug);
            }
            running.fetch_sub(1);
        });
    }

    // The audio thread: blocks without audio, which only drain the queue.
    clap_process_t process{};
    const auto run_blocks = [&] {
        for (const auto& instance : instances) {
            process.out_events = &instance->out.list;
            instance->plugin->process(instance->plugin, &process);
        }
    };
    while (running.load() > 0) {
        run_blocks();
    }
    for (std::thread& thread : engine_threads) {
        thread.join();
    }
    run_blocks();

    for (const auto& instance : instances) {
        const OutputEvents& out = instance->out;
        ASSERT_EQ(out.size(), 3u * kChangesPerInstance);
        for (int n = 0; n < kChangesPerInstance; ++n) {
            const std::size_t at = 3u * static_cast<std::size_t>(n);
            ASSERT_EQ(out.header(at).type, CLAP_EVENT_PARAM_GESTURE_BEGIN) << n;
            ASSERT_EQ(out.header(at + 1).type, CLAP_EVENT_PARAM_VALUE) << n;
            ASSERT_EQ(out.header(at + 2).type, CLAP_EVENT_PARAM_GESTURE_END) << n;
            const auto value = out.at<clap_event_param_value_t>(at + 1);
            ASSERT_EQ(value.param_id, static_cast<clap_id>(n % 128));
            ASSERT_EQ(value.value, static_cast<double>(n));
        }
        instance->plugin->destroy(instance->plugin);
    }
}
