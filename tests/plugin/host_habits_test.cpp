#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/recording_dispatch.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Habits of real hosts that the lifecycle and the parameter reload have to survive: activation
// from two threads at once, deactivation without stop_processing, a restart carried out inside
// request_restart, state loads that must not mark the song dirty.

namespace {

constexpr std::uint32_t kValuesAndText = CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT;
constexpr std::uint32_t kValuesAndAll = CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_ALL;

class HostHabits : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        engine.attach(*plug->engine);
        // Every slot is a parameter described by this one record.
        record.name = "Level";
        record.flags = 1;
        record.max_value = 1.0f;
        engine.param_info = &record;
        host.offer_all();
        plug->host_params = &host.params;
        plug->host_state = &host.state;
        plug->main_thread = std::this_thread::get_id();
    }
    void TearDown() override { plugin->destroy(plugin); }

    std::size_t count(std::int32_t opcode) const {
        const std::vector<std::int32_t> opcodes = engine.opcodes();
        return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
    }
    std::size_t calls(const std::string& name) const {
        return static_cast<std::size_t>(std::count(host.calls.begin(), host.calls.end(), name));
    }
    void reload() { engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, plug); }
    bool load_state() {
        static const char kBlock[] = "STATE";
        struct Source {
            const char* at;
            std::size_t left;
        } source{kBlock, sizeof kBlock};
        const clap_istream_t stream{
            &source, [](const clap_istream_t* in, void* buffer, std::uint64_t size) {
                auto& from = *static_cast<Source*>(in->ctx);
                const std::size_t n = std::min<std::size_t>(from.left, size);
                std::copy_n(from.at, n, static_cast<char*>(buffer));
                from.at += n;
                from.left -= n;
                return static_cast<std::int64_t>(n);
            }};
        return state_extension.load(plugin, &stream);
    }

    StubHost host;
    RecordingDispatch engine;
    EngineParamInfo record{};
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

} // namespace

TEST_F(HostHabits, ActivationFromTwoThreadsAtOnceActivatesTheEngineOnce) {
    bool first = false;
    bool second = false;
    std::thread other([&] { second = plugin->activate(plugin, 48000.0, 1, 256); });
    first = plugin->activate(plugin, 48000.0, 1, 256);
    other.join();
    EXPECT_TRUE(first);
    EXPECT_TRUE(second);
    EXPECT_EQ(count(ENGINE_ACTIVATE), 1u);
    EXPECT_TRUE(plug->active);

    plugin->deactivate(plugin);
    EXPECT_TRUE(plugin->activate(plugin, 44100.0, 1, 256));
    EXPECT_EQ(count(ENGINE_ACTIVATE), 2u);
    EXPECT_EQ(plug->sample_rate, 44100u);
}

TEST_F(HostHabits, DeactivationWithoutStopProcessingStopsTheEngineFirst) {
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    ASSERT_TRUE(plugin->start_processing(plugin));
    plugin->deactivate(plugin);
    const std::vector<std::int32_t> opcodes = engine.opcodes();
    ASSERT_FALSE(opcodes.empty());
    EXPECT_EQ(opcodes.back(), ENGINE_STOP_PROCESSING);

    // A host that keeps CLAP's order gets one stop only.
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    ASSERT_TRUE(plugin->start_processing(plugin));
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    EXPECT_EQ(count(ENGINE_STOP_PROCESSING), 2u);
}

// Nothing but values changed: the host rescans values and texts, also while active, and no
// restart is asked for. The engine's own reload is an edit and marks the song dirty.
TEST_F(HostHabits, AReloadWithTheSameParameterListCostsNoRestart) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    reload();
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndText});
    EXPECT_EQ(calls("request_restart"), 0u);
    EXPECT_EQ(calls("state.mark_dirty"), 1u);
    EXPECT_FALSE(plug->rescan_pending);
}

// A changed list while active asks for a restart. A host that restarts inside the call still
// gets the full rescan from the deactivation it makes there; afterwards the new list is the
// host's and the next reload costs nothing again.
TEST_F(HostHabits, AChangedListRestartsAlsoForAHostThatRestartsInsideTheCall) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    host.on_request_restart = [&] {
        plugin->deactivate(plugin);
        plugin->activate(plugin, 48000.0, 1, 256);
    };
    const std::vector<std::pair<const char*, std::function<void()>>> changes = {
        {"name", [&] { record.name = "Gain"; }},
        {"range", [&] { record.max_value = 2.0f; }},
        {"default", [&] { record.default_value = 0.5f; }},
        {"stepping", [&] { record.value_kind = 1; }},
        {"modulation", [&] { record.flags |= 0x10; }},
    };
    for (const auto& [what, change] : changes) {
        SCOPED_TRACE(what);
        host.rescan_flags.clear();
        host.calls.clear();
        change();
        reload();
        EXPECT_EQ(calls("request_restart"), 1u);
        EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
        EXPECT_TRUE(plug->active);
        EXPECT_FALSE(plug->rescan_pending);

        host.rescan_flags.clear();
        reload();
        EXPECT_EQ(calls("request_restart"), 1u);
        EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndText});
    }
}

// An engine that announces a changed list from inside its activation, under a host that restarts
// inside request_restart: the restart waits for a safe point instead of deactivating from inside
// the activation (which would wait for itself), and is made at the next one.
TEST_F(HostHabits, AReloadFromInsideTheActivationWaitsForASafePoint) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    host.on_request_restart = [&] {
        plugin->deactivate(plugin);
        plugin->activate(plugin, 48000.0, 1, 256);
    };
    engine.on_activate = [&] {
        engine.on_activate = nullptr;
        record.name = "Gain";
        reload();
    };
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    EXPECT_EQ(calls("request_restart"), 0u);
    EXPECT_GE(calls("request_callback"), 1u);

    plugin->on_main_thread(plugin);
    EXPECT_EQ(calls("request_restart"), 1u);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_TRUE(plug->active);
}

// The host's own state load is no edit: neither the load nor the engine's announcement of the
// reload it causes (from the engine's thread, later) marks the song dirty. The host hears of the
// new values at once, in the load.
TEST_F(HostHabits, AStateLoadMarksNothingDirtyAndRescansValues) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    ASSERT_TRUE(load_state());
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndText});

    std::thread engine_thread([&] { reload(); });
    engine_thread.join();
    plugin->on_main_thread(plugin);
    EXPECT_EQ(calls("state.mark_dirty"), 0u);
    EXPECT_EQ(calls("request_restart"), 0u);

    // A reload the engine starts on its own afterwards is an edit again.
    reload();
    EXPECT_EQ(calls("state.mark_dirty"), 1u);
}

// An engine that announces a reload from inside the host's parameter query: the host is not
// called back there; the calls wait for a safe point.
TEST_F(HostHabits, NotificationsInsideAParameterQueryWaitForASafePoint) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    engine.on_param_info = [&] {
        engine.on_param_info = nullptr;
        reload();
    };
    clap_param_info_t info{};
    ASSERT_TRUE(params_extension.get_info(plugin, 0, &info));
    EXPECT_EQ(host.calls, (std::vector<std::string>{"request_callback", "request_callback"}));
    EXPECT_TRUE(host.rescan_flags.empty());

    host.calls.clear();
    plugin->deactivate(plugin);
    EXPECT_EQ(host.calls, std::vector<std::string>{"state.mark_dirty"});
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndText});
}
