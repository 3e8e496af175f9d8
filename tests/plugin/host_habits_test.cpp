#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/recording_dispatch.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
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

// Runs `step` on the calling thread; a step that has not returned after ten seconds (a deadlock)
// ends the test program with a message, since a thread that waits for ever cannot be stopped.
void within_ten_seconds(const char* what, const std::function<void()>& step) {
    std::mutex lock;
    std::condition_variable done_changed;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> hold(lock);
        if (!done_changed.wait_for(hold, std::chrono::seconds(10), [&] { return done; })) {
            std::fprintf(stderr, "%s did not return within 10 s (deadlock)\n", what);
            std::fflush(stderr);
            std::_Exit(3);
        }
    });
    step();
    {
        const std::lock_guard<std::mutex> hold(lock);
        done = true;
    }
    done_changed.notify_one();
    watchdog.join();
}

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
    void TearDown() override {
        if (plugin != nullptr) {
            plugin->destroy(plugin);
        }
    }

    std::size_t count(std::int32_t opcode) const {
        const std::vector<std::int32_t> opcodes = engine.opcodes();
        return static_cast<std::size_t>(std::count(opcodes.begin(), opcodes.end(), opcode));
    }
    std::size_t calls(const std::string& name) const {
        return static_cast<std::size_t>(std::count(host.calls.begin(), host.calls.end(), name));
    }
    void reload() { engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, plug); }
    void restart_at_once() {
        host.on_request_restart = [&] {
            plugin->deactivate(plugin);
            plugin->activate(plugin, 48000.0, 1, 256);
        };
    }
    bool load_state(const std::string& block = "STATE") {
        struct Source {
            const char* at;
            std::size_t left;
        } source{block.data(), block.size()};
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
// inside request_restart: the restart waits for the end of activate instead of deactivating from
// inside the activation (which would wait for itself).
TEST_F(HostHabits, AReloadFromInsideTheActivationWaitsForTheEndOfActivate) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    restart_at_once();
    std::size_t restarts_inside = 0;
    engine.on_activate = [&] {
        engine.on_activate = nullptr;
        record.name = "Gain";
        reload();
        restarts_inside = calls("request_restart");
    };
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    EXPECT_EQ(restarts_inside, 0u);
    EXPECT_GE(calls("request_callback"), 1u);
    EXPECT_EQ(calls("request_restart"), 1u);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_TRUE(plug->activated);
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

    // A reload the engine starts on its own afterwards, with a changed state, is an edit.
    engine.state = "EDITED";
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
    EXPECT_EQ(host.calls, std::vector<std::string>{"request_callback"});
    EXPECT_TRUE(host.rescan_flags.empty());

    host.calls.clear();
    plugin->deactivate(plugin);
    EXPECT_EQ(host.calls, std::vector<std::string>{"state.mark_dirty"});
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndText});
}

// What was seen in review, one case each; every one of them failed before the host calls had one
// scheduler.

// A host that answers request_callback at once on its main thread and restarts at once, and an
// engine that announces a changed list from inside its activation: the callback comes while the
// activation still holds the lifecycle lock, so the restart must wait for the end of activate.
TEST_F(HostHabits, SeenAHostAnsweringCallbacksAtOnceDoesNotDeadlockTheActivation) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    restart_at_once();
    host.on_request_callback = [&] { plugin->on_main_thread(plugin); };
    engine.on_activate = [&] {
        engine.on_activate = nullptr;
        record.name = "Gain";
        reload();
    };
    bool activated = false;
    within_ten_seconds("activate", [&] { activated = plugin->activate(plugin, 48000.0, 1, 256); });
    EXPECT_TRUE(activated);
    // The restart is made when activate returns, and the deactivation inside it rescans the list.
    EXPECT_EQ(calls("request_restart"), 1u);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_EQ(count(ENGINE_ACTIVATE), 2u);
}

// Two loads in a row (hosts load twice when they open a song) that the engine announces with one
// reload; the engine's own reload afterwards (its editor loads a preset) is an edit and a new
// list: dirty, and a restart.
TEST_F(HostHabits, SeenTwoLoadsAnnouncedOnceDoNotHideTheEnginesNextReload) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    ASSERT_TRUE(load_state("SONG"));
    ASSERT_TRUE(load_state("SONG"));
    std::thread engine_thread([&] { reload(); });
    engine_thread.join();
    plugin->on_main_thread(plugin);
    EXPECT_EQ(calls("state.mark_dirty"), 0u);

    engine.state = "PRESET";
    record.name = "Gain";
    reload();
    EXPECT_EQ(calls("state.mark_dirty"), 1u);
    EXPECT_EQ(calls("request_restart"), 1u);
}

// Dirty by content: a load of an older format that the engine rewrites on the way in is no edit,
// nor is a reload after a save of what the engine holds; a reload that changed the state is.
TEST_F(HostHabits, DirtyIsWhatDiffersFromTheLastSaveOrLoad) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    engine.stored_state = "NEW FORMAT";
    ASSERT_TRUE(load_state("OLD FORMAT"));
    reload();
    EXPECT_EQ(calls("state.mark_dirty"), 0u);

    engine.state = "EDITED";
    reload();
    EXPECT_EQ(calls("state.mark_dirty"), 1u);

    std::string saved;
    const clap_ostream_t out{
        &saved, [](const clap_ostream_t* stream, const void* data, std::uint64_t size) {
            static_cast<std::string*>(stream->ctx)->append(static_cast<const char*>(data), size);
            return static_cast<std::int64_t>(size);
        }};
    ASSERT_TRUE(state_extension.save(plugin, &out));
    reload();
    EXPECT_EQ(calls("state.mark_dirty"), 1u);
}

// An activation the engine refused leaves the instance inactive for the reload: a changed list is
// rescanned at once, and no restart is asked of a host that never activated the instance.
TEST_F(HostHabits, SeenARefusedActivationIsNoActivation) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    engine.activate_result = -3;
    ASSERT_FALSE(plugin->activate(plugin, 48000.0, 1, 256));
    record.name = "Gain";
    reload();
    EXPECT_EQ(calls("request_restart"), 0u);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_FALSE(plug->rescan_pending);
}

// The host was shown an empty list (the engine lists its patch's parameters later): a reload that
// brings parameters is a new list, and the host hears of it with a full rescan.
TEST_F(HostHabits, SeenAnEmptyListShownIsAList) {
    engine.param_info = nullptr;
    ASSERT_EQ(params_extension.count(plugin), 0u);
    engine.param_info = &record;
    reload();
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_EQ(params_extension.count(plugin), 128u);
}

// A host that deactivates from a worker thread: the full rescan that the deactivation owes is made
// on the main thread, at its next safe point, and the list is not rebuilt on the worker.
TEST_F(HostHabits, SeenADeactivationOffTheMainThreadLeavesTheRescanToTheMainThread) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    ASSERT_TRUE(plugin->activate(plugin, 48000.0, 1, 256));
    record.name = "Gain";
    reload();
    ASSERT_EQ(calls("request_restart"), 1u);
    std::vector<std::thread::id> rescanned_on;
    host.on_rescan = [&] { rescanned_on.push_back(std::this_thread::get_id()); };
    std::thread worker([&] { plugin->deactivate(plugin); });
    worker.join();
    EXPECT_TRUE(rescanned_on.empty());
    // The host's list, which its main-thread queries read, was not touched on the worker.
    EXPECT_STREQ(plug->host_param_infos.at(0).name, "Level");

    plugin->on_main_thread(plugin);
    EXPECT_EQ(rescanned_on, std::vector<std::thread::id>{std::this_thread::get_id()});
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
    EXPECT_STREQ(plug->host_param_infos.at(0).name, "Gain");
}

// Found by the lifecycle fuzz target: the host read a parameter again while a reload waited, and
// saw the engine's new name; the engine then went back to the old list. The host's picture is no
// longer the list, so it needs a full rescan, not a value rescan.
TEST_F(HostHabits, WhatTheHostReadLastIsWhatItWasShown) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    std::thread engine_thread([&] {
        record.name = "Gain";
        reload();
    });
    engine_thread.join();
    clap_param_info_t info{};
    ASSERT_TRUE(params_extension.get_info(plugin, 0, &info));
    ASSERT_STREQ(info.name, "Gain");

    record.name = "Level";
    reload();
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
}

// Found by the lifecycle fuzz target: the engine changed its list while the host read it, so the
// host showed an old name and a new one; a later read of the same parameter (for its id, say)
// handed out the new name again. Whatever the host kept of the two, the next reload gives it the
// whole list anew.
TEST_F(HostHabits, AHostThatReadTwoListsGetsTheWholeListAgain) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    clap_param_info_t info{};
    ASSERT_TRUE(params_extension.get_info(plugin, 0, &info));
    ASSERT_STREQ(info.name, "Level");
    record.name = "Gain";
    ASSERT_TRUE(params_extension.get_info(plugin, 1, &info));
    ASSERT_STREQ(info.name, "Gain");
    record.name = "Level";
    ASSERT_TRUE(params_extension.get_info(plugin, 1, &info));

    reload();
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
}

// Found by the lifecycle fuzz target: the engine emptied its list while the host kept the old one
// (a restart it never made), and a read of the list found none of its parameters. The engine then
// went back to the list the host was first shown: what the host holds now is an empty list, so it
// gets the whole list again, not a value rescan.
TEST_F(HostHabits, AHostThatFoundItsParametersGoneGetsTheWholeListAgain) {
    ASSERT_EQ(params_extension.count(plugin), 128u);
    engine.param_info = nullptr;
    clap_param_info_t info{};
    ASSERT_FALSE(params_extension.get_info(plugin, 0, &info));
    engine.param_info = &record;

    reload();
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{kValuesAndAll});
}

// A host that holds a lock of its own around destroy and takes it in request_callback. The engine
// notifies from a thread of its own while it removes the plug-in's function, and the removal waits
// for that call, as the engine promises no call after it returns: the notification calls the host
// no more, so destroy returns.
TEST_F(HostHabits, ANotificationWhileDestroyRunsCallsTheHostNoMore) {
    std::mutex host_lock;
    host.on_request_callback = [&] { const std::lock_guard<std::mutex> hold(host_lock); };
    engine.on_remove_notify = [&] {
        std::thread engine_thread([&] {
            engine_notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, plug);
            engine_notify(NOTIFY_PARAM_VALUE, &record, nullptr, 0, 3, 0, 0.5f, plug);
            engine_notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, 4, 0, 0.0f, plug);
        });
        engine_thread.join();
    };
    within_ten_seconds("destroy", [&] {
        const std::lock_guard<std::mutex> hold(host_lock);
        plugin->destroy(plugin);
    });
    plugin = nullptr;
    EXPECT_TRUE(host.calls.empty());
}
