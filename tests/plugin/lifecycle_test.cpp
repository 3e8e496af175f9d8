/*
 * Tests each lifecycle callback of a plug-in instance against a stub host, a recording engine
 * dispatch and a captured log. SetUp creates one instance per test, and TearDown destroys it
 * unless the test has already done so and cleared `plugin`. The registry fixture holds no product,
 * so `init` fails at the install folder in every test here. Tests then take one of two paths: they
 * call `init` to get a wrapper that init built, or they call `open_engine` to attach the recording
 * dispatch to a wrapper built directly. The checks cover construction defaults, extension lookup,
 * activation values, the order of processing calls, behaviour before and after a failed init, and
 * the closing order in destroy.
 */
#include "engine/registry_fixture.h"
#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/event_lists.h"
#include "fixtures/log_capture.h"
#include "fixtures/message_boxes.h"
#include "fixtures/recording_dispatch.h"
#include "fixtures/stub_host.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/ports.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <thread>

namespace {

class Lifecycle : public ::testing::Test {
protected:
    void SetUp() override {
        // The entry point is initialised before the factory is asked for an instance, as a host
        // would do.
        entry_init(nullptr);
        plugin = create_instance(&host.host, &plugin_descriptor);
        ASSERT_NE(plugin, nullptr);
        plug = plugin_from(plugin);
    }
    void TearDown() override {
        // A test that destroys the instance itself sets `plugin` to null, so the instance is not
        // destroyed twice.
        if (plugin != nullptr) {
            plugin->destroy(plugin);
        }
    }

    // An instance whose engine wrapper has an open engine instance behind `engine`.
    void open_engine() {
        // This bypasses init entirely. `attach` routes the wrapper's engine calls into `engine`,
        // so the tests can read their opcodes and records.
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        engine.attach(*plug->engine);
    }

    // No product is installed: init stops at the install folder.
    const ScopedRegistry registry{"Windows Registry Editor Version 5.00\r\n"};
    StubHost host;
    RecordingDispatch engine;
    // Captures the instance's log lines in the form "I:name()", which the tests compare.
    LogCapture log;
    const clap_plugin_t* plugin = nullptr;
    // This points to the same instance as `plugin`, reached through `plugin_from`; the next test
    // checks that `plugin_data` points back to it.
    my_plug_t* plug = nullptr;
};

} // namespace

TEST_F(Lifecycle, NewInstanceHoldsItsConstructionDefaults) {
    EXPECT_EQ(plug->host, &host.host);
    EXPECT_EQ(plug->plugin.plugin_data, plug);
    EXPECT_EQ(plug->plugin.desc, &plugin_descriptor);
    EXPECT_EQ(plug->engine, nullptr);
    EXPECT_EQ(plug->time_info, nullptr);
    EXPECT_EQ(plug->gui_parent, nullptr);
    EXPECT_EQ(plug->host_params, nullptr);
    EXPECT_EQ(plug->sample_rate, 44100u);
    EXPECT_EQ(plug->max_frames, 1024u);
    EXPECT_EQ(plug->latency, 0u);
    EXPECT_EQ(plug->voice_count, 9u);
    EXPECT_EQ(plug->gesture_param, -1);
    EXPECT_FALSE(plug->active);
    EXPECT_FALSE(plug->rescan_pending);
    EXPECT_EQ(plug->engine_events.count, 0u);
    EXPECT_EQ(plug->engine_events.flags, 1u);
    // The comparison uses memcmp against a value-initialised event, so any non-zero byte in any
    // slot fails the test.
    const EngineEvent zero{};
    for (const EngineEvent& event : plug->engine_events.events) {
        ASSERT_EQ(std::memcmp(&event, &zero, sizeof zero), 0);
    }
    EXPECT_TRUE(plug->notify_queue.empty());
    EXPECT_TRUE(plug->notes.empty());
}

TEST_F(Lifecycle, EveryCallbackIsSet) {
    const clap_plugin_t& p = plug->plugin;
    EXPECT_NE(p.init, nullptr);
    EXPECT_NE(p.destroy, nullptr);
    EXPECT_NE(p.activate, nullptr);
    EXPECT_NE(p.deactivate, nullptr);
    EXPECT_NE(p.start_processing, nullptr);
    EXPECT_NE(p.stop_processing, nullptr);
    EXPECT_NE(p.reset, nullptr);
    EXPECT_NE(p.process, nullptr);
    EXPECT_NE(p.get_extension, nullptr);
    // This is an ASSERT rather than an EXPECT because the pointer is called next; calling it on an
    // instance that has had no init must not crash.
    ASSERT_NE(p.on_main_thread, nullptr);
    p.on_main_thread(plugin);
}

TEST_F(Lifecycle, ExtensionsAreTheStaticTablesAlsoBeforeInit) {
    struct Case {
        const char* id;
        const void* table;
    };
    // Besides the supported ids, the list has near misses (a trailing space, upper case, empty),
    // which must all give null, so matching is exact.
    const Case cases[] = {
        {"clap.latency", &latency_extension},     {"clap.audio-ports", &audio_ports_extension},
        {"clap.note-ports", &note_ports_extension}, {"clap.params", &params_extension},
        {"clap.gui", &gui_extension},             {"clap.state", &state_extension},
        {"clap.voice-info", &voice_info_extension}, {"clap.render", nullptr},
        {"clap.note-name", nullptr},              {"clap.tail", nullptr},
        {"clap.params ", nullptr},                {"CLAP.PARAMS", nullptr},
        {"", nullptr},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(plugin->get_extension(plugin, c.id), c.table) << c.id;
    }
    EXPECT_EQ(plugin->get_extension(plugin, nullptr), nullptr);

    // After a failed init the same tables are handed out.
    EXPECT_FALSE(plugin->init(plugin));
    // A failed init leaves the extension lookup unchanged.
    EXPECT_EQ(plugin->get_extension(plugin, "clap.params"), &params_extension);
}

TEST_F(Lifecycle, ActivateDropsTheFractionAndPassesTheRateToTheEngine) {
    open_engine();
    // The rate 96000.75 must be stored as 96000, so the fraction is truncated rather than rounded.
    EXPECT_TRUE(plugin->activate(plugin, 96000.75, 1, 512));
    EXPECT_TRUE(plug->active);
    EXPECT_EQ(plug->sample_rate, 96000u);
    EXPECT_EQ(plug->max_frames, 512u);

    ASSERT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_ACTIVATE});
    const RecordedCall& call = engine.calls[0];
    EXPECT_EQ(call.handle, 0x1234u);
    // The record's size is checked first; it is then copied out with memcpy, so the test makes no
    // assumption about the record buffer's alignment.
    ASSERT_EQ(call.record.size(), sizeof(EngineActivation));
    EngineActivation sent;
    std::memcpy(&sent, call.record.data(), sizeof sent);
    EXPECT_EQ(sent.first, 1u);
    EXPECT_EQ(sent.audio_input_channels, 0u);
    EXPECT_EQ(sent.audio_output_channels, 2u);
    EXPECT_EQ(sent.second, 1u);
    EXPECT_EQ(sent.sample_rate, 96000u);
    EXPECT_EQ(sent.max_frames, 512u);

    // The minimum frame count changes nothing.
    plugin->deactivate(plugin);
    engine.calls.clear();
    // A minimum of 256 instead of 1 leaves the sent `max_frames` at 512.
    EXPECT_TRUE(plugin->activate(plugin, 96000.75, 256, 512));
    std::memcpy(&sent, engine.calls.at(0).record.data(), sizeof sent);
    EXPECT_EQ(sent.max_frames, 512u);
}

TEST_F(Lifecycle, ActivateFailsButStaysActiveWithoutAnEngine) {
    // With no engine, activate reports failure but still sets `active` and the sample rate, so
    // those are stored before the engine is reached.
    EXPECT_FALSE(plugin->activate(plugin, 96000.75, 1, 512));
    EXPECT_TRUE(plug->active);
    EXPECT_EQ(plug->sample_rate, 96000u);

    // After a failed init the wrapper exists without an engine instance.
    EXPECT_FALSE(plugin->init(plugin));
    ASSERT_NE(plug->engine, nullptr);
    // `active` is cleared by hand so that the second activate starts from an inactive instance.
    plug->active = false;
    EXPECT_FALSE(plugin->activate(plugin, 48000.0, 1, 256));
    EXPECT_TRUE(plug->active);
    EXPECT_FALSE(plugin->start_processing(plugin));
}

TEST_F(Lifecycle, ActivateReportsAnEngineRefusal) {
    open_engine();
    engine.result = -3;
    EXPECT_FALSE(plugin->activate(plugin, 44100.0, 1, 1024));
    EXPECT_TRUE(plug->active);
}

TEST_F(Lifecycle, ActivateWithARateNoIntegerHoldsStoresZero) {
    const double rates[] = {std::numeric_limits<double>::quiet_NaN(), -1.0, 1e30};
    for (double rate : rates) {
        // The field is seeded with 1 so that a 0 afterwards proves activate wrote it. NaN, a
        // negative rate and 1e30 (beyond a 32-bit unsigned) all give 0.
        plug->sample_rate = 1;
        plugin->activate(plugin, rate, 1, 64);
        EXPECT_EQ(plug->sample_rate, 0u) << rate;
    }
}

TEST_F(Lifecycle, DeactivateRunsAPendingRescanOnce) {
    host.offer_params();
    EXPECT_FALSE(plugin->init(plugin));
    ASSERT_NE(plug->host_params, nullptr);
    // The state an activation followed by a deferred rescan would leave is set by hand, without an
    // engine.
    plug->active = true;
    plug->rescan_pending = true;

    plugin->deactivate(plugin);
    EXPECT_FALSE(plug->active);
    EXPECT_FALSE(plug->rescan_pending);
    EXPECT_EQ(host.rescan_flags, std::vector<std::uint32_t>{9});

    // `rescan_pending` was cleared by the first deactivate, so the second deactivate makes no
    // further rescan call.
    plugin->deactivate(plugin);
    EXPECT_EQ(host.rescan_flags.size(), 1u);
}

TEST_F(Lifecycle, StartProcessingConfiguresAudioThenStarts) {
    open_engine();
    plugin->activate(plugin, 48000.0, 1, 480);
    engine.calls.clear();

    EXPECT_TRUE(plugin->start_processing(plugin));
    ASSERT_EQ(engine.opcodes(),
              (std::vector<std::int32_t>{ENGINE_SET_AUDIO_CONFIG, ENGINE_START_PROCESSING}));
    // The audio config call carries the rate activate stored (48000) in `index` and its maximum
    // frame count (480) in `extra1`.
    EXPECT_EQ(engine.calls[0].index, 48000);
    EXPECT_EQ(engine.calls[0].extra1, 480);

    // Any non-zero engine result counts as a refusal.
    engine.result = 5;
    EXPECT_FALSE(plugin->start_processing(plugin));
}

TEST_F(Lifecycle, ResetStopsProcessingOnce) {
    open_engine();
    plugin->reset(plugin);
    EXPECT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_STOP_PROCESSING});
    // Reset logs its own line and then stop_processing's line, and sends a single stop, so it runs
    // through stop_processing.
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"I:reset()", "I:stop_processing()"}));
    engine.calls.clear();
    plugin->stop_processing(plugin);
    EXPECT_EQ(engine.opcodes(), std::vector<std::int32_t>{ENGINE_STOP_PROCESSING});
}

TEST_F(Lifecycle, CallbacksBeforeInitDoNothing) {
    EXPECT_FALSE(plugin->start_processing(plugin));
    plugin->stop_processing(plugin);
    plugin->reset(plugin);
    plugin->deactivate(plugin);
    plugin->activate(plugin, 48000.0, 1, 256);
    // Before init there is no engine wrapper, so nothing reaches the engine or the host. The log
    // is checked after destroy too: none of these calls writes a line.
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_TRUE(host.rescan_flags.empty());
    plugin->destroy(plugin);
    plugin = nullptr;
    EXPECT_TRUE(log.lines().empty());
}

TEST_F(Lifecycle, CallbacksAfterAFailedInitOnlyWriteTheirLine) {
    EXPECT_FALSE(plugin->init(plugin));
    // Only lines written after init's own are compared.
    const std::size_t before = log.lines().size();
    plugin->activate(plugin, 48000.0, 1, 256);
    plugin->start_processing(plugin);
    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);
    plugin->destroy(plugin);
    plugin = nullptr;
    const std::vector<std::string> lines = log.lines();
    EXPECT_EQ(std::vector<std::string>(lines.begin() + static_cast<std::ptrdiff_t>(before),
                                       lines.end()),
              (std::vector<std::string>{"I:activate()", "I:start_processing()",
                                        "I:stop_processing()", "I:deactivate()", "I:close()"}));
}

// A load that fails late (the engine refuses ENGINE_GET_CURRENT_PRODUCT, say) leaves the wrapper
// holding the engine instance it opened, and no musical time record. From then on every callback
// behaves as after any failed init, and the engine hears nothing but the closing calls.
TEST_F(Lifecycle, AfterALateLoadFailureOnlyDestroyReachesTheEngine) {
    host.offer_all();
    EXPECT_FALSE(plugin->init(plugin));
    // The recorder is attached after init, so it sees only the calls made on the wrapper that init
    // built.
    engine.attach(*plug->engine);
    ASSERT_EQ(plug->time_info, nullptr);

    EXPECT_FALSE(plugin->activate(plugin, 48000.0, 1, 256));
    EXPECT_FALSE(plugin->start_processing(plugin));
    // The engine may still notify; the queued events reach neither the engine nor the host.
    engine_notify(NOTIFY_PARAM_VALUE, nullptr, nullptr, 0, 3, 0, 0.5f, plug);
    InputEvents in;
    in.add(note_event(CLAP_EVENT_NOTE_ON, 60, 7));
    clap_event_param_value_t value{};
    value.header = {sizeof value, 0, CLAP_CORE_EVENT_SPACE_ID, CLAP_EVENT_PARAM_VALUE, 0};
    value.param_id = 3;
    in.add(value);
    OutputEvents out;
    EXPECT_EQ(process_stereo_block(plugin, 16, &in.list, &out.list), CLAP_PROCESS_CONTINUE);
    EXPECT_EQ(out.size(), 0u);
    plugin->stop_processing(plugin);
    plugin->reset(plugin);

    const clap_plugin_params_t& params = params_extension;
    EXPECT_EQ(params.count(plugin), 0u);
    clap_param_info_t info{};
    EXPECT_FALSE(params.get_info(plugin, 0, &info));
    double number = -1.0;
    EXPECT_FALSE(params.get_value(plugin, 3, &number));
    // A failed `get_value` leaves the caller's number untouched.
    EXPECT_EQ(number, -1.0);
    char text[32] = {};
    EXPECT_FALSE(params.value_to_text(plugin, 3, 0.5, text, sizeof text));
    EXPECT_FALSE(params.text_to_value(plugin, 3, "0.5", &number));
    params.flush(plugin, &in.list, &out.list);
    EXPECT_EQ(out.size(), 0u);

    clap_ostream_t ostream{nullptr, [](const clap_ostream_t*, const void*, std::uint64_t size) {
                               return static_cast<std::int64_t>(size);
                           }};
    EXPECT_FALSE(state_extension.save(plugin, &ostream));
    int reads = 0;
    // The stream's context counts reads. The first read yields one byte, 'S', and every later read
    // returns 0 for end of stream.
    clap_istream_t istream{&reads, [](const clap_istream_t* stream, void* buffer,
                                      std::uint64_t) -> std::int64_t {
                               // One byte, then the end.
                               if ((*static_cast<int*>(stream->ctx))++ > 0) {
                                   return 0;
                               }
                               *static_cast<char*>(buffer) = 'S';
                               return 1;
                           }};
    EXPECT_FALSE(state_extension.load(plugin, &istream));

    std::uint32_t width = 1;
    std::uint32_t height = 1;
    EXPECT_FALSE(gui_extension.get_size(plugin, &width, &height));
    // `get_size` zeroes the width even though it fails.
    EXPECT_EQ(width, 0u);
    int parent = 0;
    clap_window_t window{CLAP_WINDOW_API_WIN32, {&parent}};
    EXPECT_FALSE(gui_extension.set_parent(plugin, &window));
    gui_extension.destroy(plugin);

    clap_voice_info_t voices{};
    // Voice info still answers true without an engine.
    EXPECT_TRUE(voice_info_extension.get(plugin, &voices));
    EXPECT_EQ(latency_extension.get(plugin), 0u);
    plugin->on_main_thread(plugin);
    plugin->deactivate(plugin);
    EXPECT_TRUE(engine.calls.empty());

    plugin->destroy(plugin);
    plugin = nullptr;
    // The notify callback is removed first, so no notification can reach a closed engine instance.
    EXPECT_EQ(engine.opcodes(), (std::vector<std::int32_t>{ENGINE_REMOVE_NOTIFY_CALLBACK,
                                                           ENGINE_DESTROY_INSTANCE}));
}

TEST_F(Lifecycle, InitAsksTheHostForItsInterfacesAndTakesItsThreadAsMain) {
    host.offer_params();
    const MessageBoxRecorder boxes;
    EXPECT_FALSE(plugin->init(plugin));
    ASSERT_EQ(boxes.boxes().size(), 1u);
    EXPECT_EQ(boxes.boxes()[0].text, u"Can't find install directory, please reinstall");
    EXPECT_EQ(boxes.boxes()[0].caption, u"Velmora Sonics, Inc Bravuna Lyreon");
    // The message box text and caption are compared as UTF-16 strings.
    EXPECT_EQ(boxes.boxes()[0].style, 0x12000u);
    EXPECT_EQ(plug->time_info, nullptr);
    // The host is queried in exactly this order. Only params is offered, so `host_state` stays
    // null and thread-check is not kept.
    EXPECT_EQ(host.queried_extensions,
              (std::vector<std::string>{"clap.voice-info", "clap.state", "clap.params",
                                        "clap.gui", "clap.thread-check"}));
    EXPECT_EQ(plug->main_thread.load(), std::this_thread::get_id());
    EXPECT_EQ(plug->host_params, &host.params);
    EXPECT_EQ(plug->host_state, nullptr);
    ASSERT_NE(plug->engine, nullptr);
    // Init registers `engine_notify` with the instance as its user pointer, which lets
    // notifications find their instance.
    EXPECT_EQ(plug->engine->notify_registration.callback, &engine_notify);
    EXPECT_EQ(plug->engine->notify_registration.user, plug);
    EXPECT_EQ(plug->engine->notify_registration.value, 240);
}

TEST_F(Lifecycle, InitUsesAThreadCheckOnlyWithBothFunctions) {
    host.extensions[CLAP_EXT_THREAD_CHECK] = &host.thread_check;
    EXPECT_FALSE(plugin->init(plugin));
    EXPECT_EQ(plug->host_thread_check, &host.thread_check);

    host.thread_check.is_audio_thread = nullptr;
    // Each init replaces the stored pointer, so a host whose thread check lacks `is_audio_thread`
    // leaves none.
    EXPECT_FALSE(plugin->init(plugin));
    EXPECT_EQ(plug->host_thread_check, nullptr);
}

TEST_F(Lifecycle, DestroyRemovesTheNotificationThenClosesTheEngine) {
    open_engine();
    plugin->destroy(plugin);
    plugin = nullptr;
    ASSERT_EQ(engine.opcodes(), (std::vector<std::int32_t>{ENGINE_REMOVE_NOTIFY_CALLBACK,
                                                           ENGINE_DESTROY_INSTANCE}));
    // The removal passes the same callback and user pointer that init registered, so the engine
    // can match the registration.
    EXPECT_EQ(engine.calls[0].ptr1, reinterpret_cast<void*>(&engine_notify));
    EXPECT_EQ(engine.calls[0].ptr2, static_cast<void*>(plug));
    EXPECT_EQ(engine.calls[1].handle, 0x1234u);
}
