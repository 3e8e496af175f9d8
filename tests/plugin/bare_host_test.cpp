#include "engine/registry_fixture.h"
#include "engines/scripted_engine.h"
#include "fixtures/build_files.h"
#include "fixtures/event_lists.h"
#include "fixtures/stub_host.h"
#include "platform/library.h"
#include "support/support_folders.h"
#include "support/text.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

// A host that offers no extension at all: its get_extension answers null for every id. The real
// module loads the signed scripted engine and goes through a whole life with it; the engine's
// notifications, which would reach the host's interfaces, find none and must not crash.

namespace {

#ifdef _WIN32
constexpr const char* kEngineFile = "signed/pinned.dll";
#else
constexpr const char* kEngineFile = "signed/pinned.so";
#endif

// What the engine saw, recorded on the caller's thread during the call.
struct EngineLog {
    std::vector<std::int32_t> opcodes;
    std::vector<std::uint32_t> block_events; // event count of each ENGINE_PROCESS
    std::vector<std::int32_t> state_sizes;   // ENGINE_SET_STATE sizes
    // The plug-in's notification function and its user data, as it registered them.
    EngineNotifyFn notify = nullptr;
    void* user = nullptr;
};

void record(const ScriptedCall* call, void* context) {
    EngineLog& log = *static_cast<EngineLog*>(context);
    log.opcodes.push_back(call->opcode);
    if (call->opcode == ENGINE_PROCESS) {
        log.block_events.push_back(
            static_cast<const EngineProcessBlock*>(call->ptr1)->events->count);
    } else if (call->opcode == ENGINE_SET_STATE) {
        log.state_sizes.push_back(call->index);
    } else if (call->opcode == ENGINE_PROPERTY && call->index == ENGINE_SET_NOTIFY_CALLBACK) {
        EngineNotifyRegistration registration;
        std::memcpy(&registration, call->record, sizeof registration);
        log.notify = registration.callback;
        log.user = registration.user;
    }
}

// One stereo block of 64 frames with the given input events.
clap_process_status run_block(const clap_plugin_t* plugin, InputEvents& in, OutputEvents& out) {
    return process_stereo_block(plugin, 64, &in.list, &out.list);
}

// Every kind of notification the engine sends, as the engine sends them.
void notify_everything(const EngineLog& engine, std::int32_t slot) {
    const EngineNotifyFn notify = engine.notify;
    void* user = engine.user;
    notify(NOTIFY_GESTURE_BEGIN, nullptr, nullptr, 0, slot, 0, 0.0f, user);
    notify(NOTIFY_PARAM_VALUE, nullptr, nullptr, 0, slot, 0, 0.25f, user);
    notify(NOTIFY_GESTURE_END, nullptr, nullptr, 0, slot, 0, 0.0f, user);
    notify(NOTIFY_PARAMS_RELOADED, nullptr, nullptr, 0, 0, 0, 0.0f, user);
    notify(NOTIFY_EDITOR_RESIZE, nullptr, nullptr, 300, 200, 0, 0.0f, user);
    notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, 16, 0, 0.0f, user);
}

// Stops watching the engine and drops the test's own reference to it, also when the test stops
// early (the engine would otherwise report later tests' calls to a record that is gone).
struct Watching {
    ScriptedObserveFn observe;
    void* library;
    ~Watching() {
        observe(nullptr, nullptr);
        velmora::platform::free_library(library);
    }
};

} // namespace

using BareHost = SupportFolderTest;

TEST_F(BareHost, AWholeLifeWithoutAnyHostExtension) {
    remove_after_test(joined({app_data(), u"Velmora Sonics, Inc"}));
    const ScopedRegistry registry(signed_engine_installation());

    // The test shares the engine library the plug-in loads, to watch its calls; the plug-in's
    // load of the same file finds it loaded.
    std::uint32_t error = 0;
    void* engine =
        velmora::platform::load_library(velmora::utf8_to_utf16(test_pki_path(kEngineFile)), &error);
    ASSERT_NE(engine, nullptr) << "error " << error;
    reinterpret_cast<ScriptedResetFn>(
        velmora::platform::find_symbol(engine, "scripted_engine_reset"))();
    const auto observe = reinterpret_cast<ScriptedObserveFn>(
        velmora::platform::find_symbol(engine, "scripted_engine_observe"));
    EngineLog seen;
    observe(record, &seen);
    const Watching watching{observe, engine};

    const std::u16string module_path = build_file_path(VELMORA_PLUGIN_MODULE);
    void* module = velmora::platform::load_library(module_path, &error);
    ASSERT_NE(module, nullptr) << "error " << error;
    const auto* entry = static_cast<const clap_plugin_entry_t*>(
        velmora::platform::find_symbol(module, "clap_entry"));
    ASSERT_TRUE(entry->init(velmora::utf16_to_utf8(module_path).c_str()));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    StubHost host; // offers nothing
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, &host.host, factory->get_plugin_descriptor(factory, 0)->id);
    ASSERT_NE(plugin, nullptr);

    ASSERT_TRUE(plugin->init(plugin));
    EXPECT_FALSE(host.queried_extensions.empty());
    ASSERT_NE(seen.notify, nullptr);
    EXPECT_TRUE(plugin->activate(plugin, 48000.0, 1, 64));
    EXPECT_TRUE(plugin->start_processing(plugin));

    InputEvents notes;
    notes.add(note_event(CLAP_EVENT_NOTE_ON, 60, 1));
    notes.add(note_event(CLAP_EVENT_NOTE_OFF, 60, 1, 0.0, 32));
    OutputEvents out;
    EXPECT_EQ(run_block(plugin, notes, out), CLAP_PROCESS_CONTINUE);
    // The note's end reaches the host in the block of its note-off.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.header(0).type, CLAP_EVENT_NOTE_END);
    EXPECT_EQ(out.at<clap_event_note_t>(0).note_id, 1);

    // The engine notifies from a thread of its own, then on the host's main thread.
    std::thread engine_thread(notify_everything, std::cref(seen), 5);
    engine_thread.join();
    notify_everything(seen, 6);

    // The next block reports the parameter events the engine queued.
    InputEvents none;
    out.clear();
    EXPECT_EQ(run_block(plugin, none, out), CLAP_PROCESS_CONTINUE);
    std::vector<std::pair<std::uint16_t, std::uint32_t>> events;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint16_t type = out.header(i).type;
        events.emplace_back(type,
                            type == CLAP_EVENT_NOTE_END
                                ? static_cast<std::uint32_t>(out.at<clap_event_note_t>(i).note_id)
                                : out.at<clap_event_param_gesture_t>(i).param_id);
    }
    using E = std::pair<std::uint16_t, std::uint32_t>;
    EXPECT_EQ(events, (std::vector<E>{{CLAP_EVENT_PARAM_GESTURE_BEGIN, 5},
                                      {CLAP_EVENT_PARAM_VALUE, 5},
                                      {CLAP_EVENT_PARAM_GESTURE_END, 5},
                                      {CLAP_EVENT_PARAM_GESTURE_BEGIN, 6},
                                      {CLAP_EVENT_PARAM_VALUE, 6},
                                      {CLAP_EVENT_PARAM_GESTURE_END, 6}}));
    EXPECT_EQ(seen.block_events, (std::vector<std::uint32_t>{2, 0}));

    // The voice count still reaches the host when it asks, with the capacity raised to match.
    const auto* voice_info = static_cast<const clap_plugin_voice_info_t*>(
        plugin->get_extension(plugin, CLAP_EXT_VOICE_INFO));
    clap_voice_info_t voices{};
    ASSERT_TRUE(voice_info->get(plugin, &voices));
    EXPECT_EQ(voices.voice_count, 16u);
    EXPECT_EQ(voices.voice_capacity, 16u);

    // Nothing was due on the main thread: without interfaces there is nothing to call.
    plugin->on_main_thread(plugin);
    EXPECT_TRUE(host.calls.empty()) << host.calls.front();

    plugin->stop_processing(plugin);
    plugin->deactivate(plugin);

    // The engine's state block saves and loads back.
    const auto* state =
        static_cast<const clap_plugin_state_t*>(plugin->get_extension(plugin, CLAP_EXT_STATE));
    std::string saved;
    const clap_ostream_t ostream{
        &saved, [](const clap_ostream_t* s, const void* b, std::uint64_t n) -> std::int64_t {
            static_cast<std::string*>(s->ctx)->append(static_cast<const char*>(b), n);
            return static_cast<std::int64_t>(n);
        }};
    EXPECT_TRUE(state->save(plugin, &ostream));
    EXPECT_EQ(saved.substr(0, 5), "STATE");
    std::string rest = saved;
    const clap_istream_t istream{
        &rest, [](const clap_istream_t* s, void* b, std::uint64_t n) -> std::int64_t {
            auto& left = *static_cast<std::string*>(s->ctx);
            const std::size_t count = std::min<std::size_t>(n, left.size());
            std::memcpy(b, left.data(), count);
            left.erase(0, count);
            return static_cast<std::int64_t>(count);
        }};
    EXPECT_TRUE(state->load(plugin, &istream));
    EXPECT_EQ(seen.state_sizes,
              (std::vector<std::int32_t>{static_cast<std::int32_t>(saved.size())}));

    plugin->destroy(plugin);
    entry->deinit();
    velmora::platform::free_library(module);
    EXPECT_TRUE(host.calls.empty());
    ASSERT_GE(seen.opcodes.size(), 2u);
    EXPECT_EQ(seen.opcodes.back(), ENGINE_DESTROY_INSTANCE);
}
