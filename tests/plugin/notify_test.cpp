/*
 * Drives engine_notify directly against a real instance wired to a stub host, then checks what
 * each notification type leaves in the instance's notify_queue and in the host's recorded calls.
 * SetUp attaches every host interface and marks the test thread as the main thread, so host calls
 * made at once show up in host.calls. queue() flattens each queued entry to (kind, slot, value)
 * for comparison. flush_requests() counts how often the host was asked to flush parameters.
 */
#include "entry/factory.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/ports.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <thread>
#include <tuple>

namespace {

using Entry = std::tuple<std::uint32_t, std::uint32_t, float>;

class Notify : public ::testing::Test {
protected:
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        host.offer_all();
        plug->host_params = &host.params;
        plug->host_state = &host.state;
        plug->host_gui = &host.gui;
        plug->host_voice_info = &host.voice_info;
        // The test's thread plays the host's main thread, as if it had run init.
        plug->main_thread = std::this_thread::get_id();
    }
    void TearDown() override { plugin->destroy(plugin); }

    // Forwards to engine_notify in the order the callback takes its arguments, so the test's index
    // and value land in the index and value positions. It casts away the info pointer's const and
    // always targets this fixture's instance.
    std::int32_t notify(std::int32_t type, std::int32_t index = 0, std::int64_t value = 0,
                        std::int32_t mode = 0, float fvalue = 0.0f,
                        const EngineParamInfo* info = nullptr) {
        return engine_notify(type, const_cast<EngineParamInfo*>(info), nullptr, value, index,
                             mode, fvalue, plug);
    }

    std::vector<Entry> queue() const {
        std::vector<Entry> entries;
        for (const NotifyEntry& entry : plug->notify_queue) {
            entries.emplace_back(entry.kind, entry.slot, entry.value);
        }
        return entries;
    }

    // Each flush request is recorded as its own call, so a loud change that queues three entries
    // shows three requests.
    std::size_t flush_requests() const {
        return static_cast<std::size_t>(
            std::count(host.calls.begin(), host.calls.end(), "params.request_flush"));
    }

    StubHost host;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

constexpr std::uint32_t kValue = CLAP_EVENT_PARAM_VALUE;
constexpr std::uint32_t kBegin = CLAP_EVENT_PARAM_GESTURE_BEGIN;
constexpr std::uint32_t kEnd = CLAP_EVENT_PARAM_GESTURE_END;

} // namespace

// A null instance and the types 8193 and 8202 are answered with 2. 8196 and 8197 are answered with
// 0. None of them queues anything, calls the host or moves the voice count from its starting 9.
TEST_F(Notify, AnswersTwoForNoInstanceOrAnUnknownType) {
    EXPECT_EQ(engine_notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, 16, 0, 0.0f, nullptr), 2);
    EXPECT_EQ(notify(8193), 2);
    EXPECT_EQ(notify(8202), 2);
    EXPECT_EQ(notify(8196), 0);
    EXPECT_EQ(notify(8197), 0);
    EXPECT_TRUE(plug->notify_queue.empty());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(plug->voice_count, 9u);
}

// A change outside any gesture is wrapped in a begin and an end for the same slot, and each of the
// three queued entries asks for one flush. The gesture marker is back at -1 afterwards.
TEST_F(Notify, LoudValueChangeIsOneWholeGesture) {
    EXPECT_EQ(notify(NOTIFY_PARAM_VALUE, 5, 0, 0, 0.25f), 0);
    EXPECT_EQ(queue(), (std::vector<Entry>{{kBegin, 5, 0.0f}, {kValue, 5, 0.25f}, {kEnd, 5, 0.0f}}));
    EXPECT_EQ(flush_requests(), 3u);
    EXPECT_EQ(plug->gesture_param, -1);
}

// Opens a gesture on slot 3 and wipes its traces. A change with mode 1 or value 1 then queues
// nothing and calls nothing, yet it still resets the open-gesture marker to -1. The value 1 << 32
// has zero low bits, so it counts as 0 and queues the usual three entries.
TEST_F(Notify, QuietOrFlaggedValueChangesTellTheHostNothing) {
    notify(NOTIFY_GESTURE_BEGIN, 3);
    plug->notify_queue.clear();
    host.calls.clear();

    notify(NOTIFY_PARAM_VALUE, 5, 0, 1, 0.25f);
    EXPECT_TRUE(plug->notify_queue.empty());
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(plug->gesture_param, -1);

    notify(NOTIFY_PARAM_VALUE, 5, 1, 0, 0.25f);
    EXPECT_TRUE(plug->notify_queue.empty());

    // Only the low 32 bits of the value count.
    notify(NOTIFY_PARAM_VALUE, 5, std::int64_t{1} << 32, 0, 0.5f);
    EXPECT_EQ(queue().size(), 3u);
}

// For a two-state slot with display offset 0, an engine value of 0 is reported as 0, and 0.7 and
// NaN are both reported as 1. The queue is cleared each round, so the value is always entry 1,
// between begin and end.
TEST_F(Notify, SwitchSlotsReportZeroOnlyAtTheirReference) {
    EngineParamInfo info{};
    info.value_kind = ENGINE_VALUE_KIND_TWO_STATE;
    info.display_offset = 0.0f;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const std::pair<float, float> cases[] = {{0.0f, 0.0f}, {0.7f, 1.0f}, {nan, 1.0f}};
    for (const auto& [engine_value, seen] : cases) {
        plug->notify_queue.clear();
        notify(NOTIFY_PARAM_VALUE, 7, 0, 0, engine_value, &info);
        ASSERT_EQ(queue().size(), 3u);
        EXPECT_EQ(std::get<2>(queue()[1]), seen) << engine_value;
    }
}

// The second begin on 3 is ignored. The begin on 4 first closes the gesture on 3. The end for 9,
// which is not open, queues nothing, so slot 4 stays open.
TEST_F(Notify, GesturesFollowTheEngine) {
    notify(NOTIFY_GESTURE_BEGIN, 3);
    notify(NOTIFY_GESTURE_BEGIN, 3);
    notify(NOTIFY_GESTURE_BEGIN, 4);
    notify(NOTIFY_GESTURE_END, 9);
    EXPECT_EQ(queue(), (std::vector<Entry>{{kBegin, 3, 0.0f}, {kEnd, 3, 0.0f}, {kBegin, 4, 0.0f}}));
    EXPECT_EQ(plug->gesture_param, 4);

    // A value change inside the open gesture closes it without a second begin.
    plug->notify_queue.clear();
    notify(NOTIFY_PARAM_VALUE, 4, 0, 0, 0.5f);
    EXPECT_EQ(queue(), (std::vector<Entry>{{kValue, 4, 0.5f}, {kEnd, 4, 0.0f}}));
    EXPECT_EQ(plug->gesture_param, -1);
}

// Without an engine the parameter list stays the same (empty): active or not, the host rescans
// values and texts at once and no restart is asked for. A changed list is host_habits_test's.
TEST_F(Notify, ReloadWithTheSameListRescansValuesAndTextAtOnce) {
    for (const bool active : {true, false}) {
        SCOPED_TRACE(active ? "active" : "inactive");
        plug->activated = active;
        notify(NOTIFY_GESTURE_BEGIN, 4);
        plug->notify_queue.clear();
        host.calls.clear();
        host.rescan_flags.clear();

        // The reload closes the open gesture on 4 with a single end entry. It marks the state
        // dirty before asking for a flush and rescans values and text at once in either activation
        // state, leaving no rescan pending.
        notify(NOTIFY_PARAMS_RELOADED);
        EXPECT_EQ(queue(), (std::vector<Entry>{{kEnd, 4, 0.0f}}));
        EXPECT_EQ(host.calls,
                  (std::vector<std::string>{"state.mark_dirty", "params.request_flush"}));
        EXPECT_EQ(host.rescan_flags,
                  std::vector<std::uint32_t>{CLAP_PARAM_RESCAN_VALUES | CLAP_PARAM_RESCAN_TEXT});
        EXPECT_FALSE(plug->rescan_pending);
    }
}

// The voice count is stored in the instance, so the voice-info query reads back 16. The resize
// passes index 600 and value 800, which the host records as 800x600.
TEST_F(Notify, VoiceCountAndEditorSizeReachTheHost) {
    notify(NOTIFY_VOICE_COUNT, 16);
    clap_voice_info_t info{};
    ASSERT_TRUE(voice_info_extension.get(plugin, &info));
    EXPECT_EQ(info.voice_count, 16u);

    notify(NOTIFY_EDITOR_RESIZE, 600, 800);
    EXPECT_EQ(host.calls,
              (std::vector<std::string>{"voice_info.changed", "gui.request_resize 800x600"}));
}

// With every host interface removed, the reload finds no gesture open, so the three queued entries
// are the value change's. No host call is made, and the voice count is still kept.
TEST_F(Notify, HostWithoutInterfacesStillGetsQueuedEvents) {
    plug->host_params = nullptr;
    plug->host_state = nullptr;
    plug->host_gui = nullptr;
    plug->host_voice_info = nullptr;
    notify(NOTIFY_PARAMS_RELOADED);
    notify(NOTIFY_EDITOR_RESIZE, 600, 800);
    notify(NOTIFY_VOICE_COUNT, 12);
    notify(NOTIFY_PARAM_VALUE, 2, 0, 0, 0.5f);
    EXPECT_EQ(queue().size(), 3u);
    EXPECT_TRUE(host.calls.empty());
    EXPECT_EQ(plug->voice_count, 12u);
}
