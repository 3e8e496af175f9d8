#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/event_lists.h"
#include "fixtures/lock_holder.h"
#include "fixtures/recording_dispatch.h"
#include "plugin/callbacks.h"
#include "plugin/plugin.h"
#include "plugin/product.h"
#include "plugin/time_info.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// Which host functions the plug-in calls on which thread, with engine notifications arriving on
// the main thread, on a thread of the engine's own and from inside ENGINE_PROCESS.

namespace {

// A host that may be called from any thread: it records each call with the calling thread.
// The thread-check interface, when offered, names the main and the audio thread.
class ThreadedHost {
public:
    struct Call {
        std::string name;
        std::thread::id thread;
    };

    ThreadedHost() {
        host.clap_version = kPluginClapVersion;
        host.host_data = this;
        host.name = "threaded host";
        host.vendor = "tests";
        host.url = "";
        host.version = "1";
        host.get_extension = [](const clap_host_t*, const char*) -> const void* { return nullptr; };
        host.request_restart = [](const clap_host_t* h) { from(h).record("request_restart"); };
        host.request_process = [](const clap_host_t* h) { from(h).record("request_process"); };
        host.request_callback = [](const clap_host_t* h) { from(h).record("request_callback"); };
        params.rescan = [](const clap_host_t* h, clap_param_rescan_flags) {
            from(h).record("params.rescan");
        };
        params.clear = [](const clap_host_t* h, clap_id, clap_param_clear_flags) {
            from(h).record("params.clear");
        };
        params.request_flush = [](const clap_host_t* h) {
            ThreadedHost& self = from(h);
            self.record("params.request_flush");
            if (self.on_request_flush) {
                self.on_request_flush();
            }
        };
        state.mark_dirty = [](const clap_host_t* h) { from(h).record("state.mark_dirty"); };
        voice_info.changed = [](const clap_host_t* h) { from(h).record("voice_info.changed"); };
        thread_check.is_main_thread = [](const clap_host_t* h) {
            const ThreadedHost& self = from(h);
            if (self.loose_thread_check) {
                return std::this_thread::get_id() != self.audio_thread.load();
            }
            return std::this_thread::get_id() == self.main_thread;
        };
        thread_check.is_audio_thread = [](const clap_host_t* h) {
            return std::this_thread::get_id() == from(h).audio_thread.load();
        };
    }

    // Hands the instance this host's interfaces, as init would.
    void connect(my_plug_t& plug, bool with_thread_check) {
        plug.host_params = &params;
        plug.host_state = &state;
        plug.host_voice_info = &voice_info;
        plug.host_thread_check = with_thread_check ? &thread_check : nullptr;
    }

    std::vector<Call> take_calls() {
        const std::lock_guard<std::mutex> hold(mutex);
        std::vector<Call> taken;
        taken.swap(calls);
        return taken;
    }

    static ThreadedHost& from(const clap_host_t* host) {
        return *static_cast<ThreadedHost*>(host->host_data);
    }

    clap_host_t host{};
    clap_host_params_t params{};
    clap_host_state_t state{};
    clap_host_voice_info_t voice_info{};
    clap_host_thread_check_t thread_check{};
    std::thread::id main_thread = std::this_thread::get_id();
    std::atomic<std::thread::id> audio_thread{};
    // Answer "main" for every thread but the audio thread, as some hosts do.
    bool loose_thread_check = false;
    std::function<void()> on_request_flush;

private:
    void record(const char* name) {
        const std::lock_guard<std::mutex> hold(mutex);
        calls.push_back({name, std::this_thread::get_id()});
    }

    std::mutex mutex;
    std::vector<Call> calls;
};

std::vector<std::string> names(const std::vector<ThreadedHost::Call>& calls) {
    std::vector<std::string> list;
    for (const ThreadedHost::Call& call : calls) {
        list.push_back(call.name);
    }
    return list;
}

bool main_thread_only(const std::string& name) {
    return name == "state.mark_dirty" || name == "params.rescan" || name == "voice_info.changed";
}

// Runs `work` on a thread of its own and waits for it.
void on_other_thread(const std::function<void()>& work) {
    std::thread thread(work);
    thread.join();
}

class Threads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        plug->time_info = new TimeInfo(new_time_info());
        engine.attach(*plug->engine);
        engine.param_info = &param_info;
        host.connect(*plug, GetParam());
        // The test's thread plays the host's main thread, as if it had run init.
        plug->main_thread = std::this_thread::get_id();
    }
    void TearDown() override { plugin->destroy(plugin); }

    void notify(std::int32_t type, std::int32_t index = 0, float fvalue = 0.0f) {
        engine_notify(type, nullptr, nullptr, 0, index, 0, fvalue, plug);
    }

    // One block on the host's audio thread.
    void process_block() {
        on_other_thread([&] {
            host.audio_thread = std::this_thread::get_id();
            process_stereo_block(plugin, 64, nullptr, &out.list);
            host.audio_thread = std::thread::id();
        });
    }

    ThreadedHost host;
    RecordingDispatch engine;
    EngineParamInfo param_info{};
    OutputEvents out;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Hosts, Threads, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& host_kind) {
                             return host_kind.param ? "WithThreadCheck" : "WithoutThreadCheck";
                         });

TEST_P(Threads, OnTheMainThreadHostCallsAreMadeAtOnce) {
    notify(NOTIFY_PARAMS_RELOADED);
    notify(NOTIFY_VOICE_COUNT, 16);
    const std::vector<ThreadedHost::Call> calls = host.take_calls();
    EXPECT_EQ(names(calls), (std::vector<std::string>{"state.mark_dirty", "params.rescan",
                                                      "voice_info.changed"}));
    for (const ThreadedHost::Call& call : calls) {
        EXPECT_EQ(call.thread, host.main_thread) << call.name;
    }
}

TEST_P(Threads, FromAnEngineThreadMainThreadCallsWaitForTheCallback) {
    std::thread::id engine_thread;
    on_other_thread([&] {
        engine_thread = std::this_thread::get_id();
        notify(NOTIFY_PARAMS_RELOADED);
        notify(NOTIFY_VOICE_COUNT, 16);
        notify(NOTIFY_PARAM_VALUE, 5, 0.25f);
        notify(NOTIFY_VOICE_COUNT, 17);
    });
    std::vector<ThreadedHost::Call> calls = host.take_calls();
    // Each notification that leaves calls waiting asks for one callback; the flush is asked for
    // on the engine's thread.
    EXPECT_EQ(names(calls), (std::vector<std::string>{
                                "request_callback", "request_callback", "params.request_flush",
                                "params.request_flush", "params.request_flush"}));
    for (const ThreadedHost::Call& call : calls) {
        EXPECT_EQ(call.thread, engine_thread) << call.name;
    }
    EXPECT_EQ(plug->voice_count, 17u);

    plugin->on_main_thread(plugin);
    calls = host.take_calls();
    EXPECT_EQ(names(calls), (std::vector<std::string>{"state.mark_dirty", "params.rescan",
                                                      "voice_info.changed"}));
    for (const ThreadedHost::Call& call : calls) {
        EXPECT_EQ(call.thread, host.main_thread) << call.name;
    }
    plugin->on_main_thread(plugin);
    EXPECT_TRUE(host.take_calls().empty());
}

// A host whose thread-check calls every thread but the audio thread "main" gets the same: the
// thread that ran init is the only main thread.
TEST_P(Threads, ALooseThreadCheckMakesNoOtherThreadTheMainThread) {
    host.loose_thread_check = true;
    std::thread::id engine_thread;
    on_other_thread([&] {
        engine_thread = std::this_thread::get_id();
        notify(NOTIFY_PARAMS_RELOADED);
        notify(NOTIFY_VOICE_COUNT, 16);
    });
    std::vector<ThreadedHost::Call> calls = host.take_calls();
    EXPECT_EQ(names(calls), (std::vector<std::string>{"request_callback", "request_callback"}));
    plugin->on_main_thread(plugin);
    calls = host.take_calls();
    EXPECT_EQ(names(calls), (std::vector<std::string>{"state.mark_dirty", "params.rescan",
                                                      "voice_info.changed"}));
    for (const ThreadedHost::Call& call : calls) {
        EXPECT_EQ(call.thread, host.main_thread) << call.name;
    }
}

// A host that never answers request_callback still gets the waiting calls, on its main thread,
// the next time it calls the plug-in there at a point where calling back is safe; its
// parameter queries are no such point.
TEST_P(Threads, WithoutACallbackTheWaitingCallsAreMadeAtTheNextSafePoint) {
    static const clap_ostream_t kSink{nullptr,
                                      [](const clap_ostream_t*, const void*, std::uint64_t size) {
                                          return static_cast<std::int64_t>(size);
                                      }};
    static const clap_istream_t kEmpty{
        nullptr, [](const clap_istream_t*, void*, std::uint64_t) { return std::int64_t{0}; }};
    const std::vector<std::pair<const char*, std::function<void()>>> safe_points = {
        {"deactivate", [&] { plugin->deactivate(plugin); }},
        {"state.save", [&] { state_extension.save(plugin, &kSink); }},
        {"state.load", [&] { state_extension.load(plugin, &kEmpty); }},
    };
    for (const auto& [name, call] : safe_points) {
        SCOPED_TRACE(name);
        // Each reload is an edit: the engine's state differs from the one last saved.
        engine.state += name;
        on_other_thread([&] {
            notify(NOTIFY_PARAMS_RELOADED);
            notify(NOTIFY_VOICE_COUNT, 16);
        });
        host.take_calls();
        double value = 0.0;
        params_extension.count(plugin);
        params_extension.get_value(plugin, 0, &value);
        EXPECT_TRUE(host.take_calls().empty());

        call();
        const std::vector<ThreadedHost::Call> calls = host.take_calls();
        EXPECT_EQ(names(calls), (std::vector<std::string>{"state.mark_dirty", "params.rescan",
                                                          "voice_info.changed"}));
        for (const ThreadedHost::Call& made : calls) {
            EXPECT_EQ(made.thread, host.main_thread) << made.name;
        }
    }
}

TEST_P(Threads, FromInsideTheEngineProcessNothingButTheCallbackIsAsked) {
    engine.on_process = [&] {
        notify(NOTIFY_PARAM_VALUE, 5, 0.25f);
        notify(NOTIFY_VOICE_COUNT, 16);
    };
    process_block();
    engine.on_process = nullptr;
    EXPECT_EQ(names(host.take_calls()), std::vector<std::string>{"request_callback"});
    EXPECT_EQ(out.size(), 0u);

    // The next block drains the queue; the main thread hears of the voices.
    process_block();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out.header(1).type, CLAP_EVENT_PARAM_VALUE);
    EXPECT_EQ(out.at<clap_event_param_value_t>(1).value, 0.25);
    plugin->on_main_thread(plugin);
    const std::vector<ThreadedHost::Call> calls = host.take_calls();
    ASSERT_EQ(names(calls), std::vector<std::string>{"voice_info.changed"});
    EXPECT_EQ(calls[0].thread, host.main_thread);
}

TEST_P(Threads, FlushRequestsAreMadeWithTheLockFree) {
    bool lock_was_free = false;
    host.on_request_flush = [&] {
        on_other_thread([&] {
            lock_was_free = plug->lock.try_lock();
            if (lock_was_free) {
                plug->lock.unlock();
            }
        });
    };
    on_other_thread([&] { notify(NOTIFY_GESTURE_BEGIN, 3); });
    EXPECT_TRUE(lock_was_free);
}

TEST_P(Threads, FlushWhileTheLockIsHeldReturnsAndLosesNothing) {
    plug->notify_queue = {{CLAP_EVENT_PARAM_VALUE, 12, 0.75f}};
    LockHolder holder(plug->lock);
    // A flush that waited here would never return: the holder lets go only afterwards.
    params_extension.flush(plugin, nullptr, &out.list);
    EXPECT_EQ(out.size(), 0u);
    holder.release();

    params_extension.flush(plugin, nullptr, &out.list);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out.at<clap_event_param_value_t>(0).param_id, 12u);
}

namespace {

// An engine that may be called from any thread: one parameter record for every slot.
std::int32_t QUORVAL_CALL shared_engine(std::uint64_t, std::int32_t opcode, void* ptr1, void*,
                                        std::int64_t, std::int32_t, std::int32_t, std::int32_t,
                                        float) {
    static EngineParamInfo record{};
    if (opcode == ENGINE_GET_PARAM_INFO) {
        *static_cast<EngineParamInfo**>(ptr1) = &record;
    }
    return 0;
}

// The host's side of the stress run: every parameter event the plug-in hands over, from process
// and from flush alike, in the order of the pushes.
struct EventSink {
    struct Value {
        clap_id param_id;
        double value;
    };

    clap_output_events_t list{this, [](const clap_output_events_t* events,
                                        const clap_event_header_t* event) {
                                  auto& sink = *static_cast<EventSink*>(events->ctx);
                                  if (event->type == CLAP_EVENT_PARAM_VALUE) {
                                      const auto* value =
                                          reinterpret_cast<const clap_event_param_value_t*>(event);
                                      const std::lock_guard<std::mutex> hold(sink.mutex);
                                      sink.values.push_back({value->param_id, value->value});
                                  }
                                  return true;
                              }};
    std::mutex mutex;
    std::vector<Value> values;
};

} // namespace

// Four engine threads change parameters while the audio thread runs 64-frame blocks and the main
// thread flushes and answers callbacks. Every value reaches the host once and in the order each
// engine thread sent it; host calls CLAP keeps to the main thread are made there only. That
// process never waits follows from its only taking the lock with try_lock.
TEST(ThreadsStress, EveryQueuedEventReachesTheHostOnceAndInOrder) {
    constexpr int kEngineThreads = 4;
    constexpr int kChangesPerThread = 20000;

    ThreadedHost host;
    const clap_plugin_t* plugin = create_instance(&host.host, &plugin_descriptor);
    my_plug_t* plug = plugin_from(plugin);
    plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
    plug->engine->dispatch = shared_engine;
    plug->engine->instance_handle = 1;
    plug->time_info = new TimeInfo(new_time_info());
    host.connect(*plug, false);
    plug->main_thread = std::this_thread::get_id();
    EventSink sink;

    std::atomic<int> engine_threads_running{kEngineThreads};
    std::vector<std::thread> engine_threads;
    for (int t = 0; t < kEngineThreads; ++t) {
        engine_threads.emplace_back([&, t] {
            for (int n = 1; n <= kChangesPerThread; ++n) {
                engine_notify(NOTIFY_PARAM_VALUE, nullptr, nullptr, 0, t, 0,
                              static_cast<float>(n), plug);
                if (n % 1000 == 0) {
                    engine_notify(NOTIFY_VOICE_COUNT, nullptr, nullptr, 0, n / 1000, 0, 0.0f,
                                  plug);
                }
            }
            --engine_threads_running;
        });
    }
    std::thread audio([&] {
        do {
            process_stereo_block(plugin, 64, nullptr, &sink.list);
        } while (engine_threads_running > 0);
    });
    do {
        params_extension.flush(plugin, nullptr, &sink.list);
        plugin->on_main_thread(plugin);
    } while (engine_threads_running > 0);
    for (std::thread& thread : engine_threads) {
        thread.join();
    }
    audio.join();
    // Nothing holds the lock any more: this flush takes what is left.
    params_extension.flush(plugin, nullptr, &sink.list);
    plugin->on_main_thread(plugin);
    EXPECT_TRUE(plug->notify_queue.empty());

    std::vector<std::vector<double>> received(kEngineThreads);
    for (const EventSink::Value& value : sink.values) {
        ASSERT_LT(value.param_id, static_cast<clap_id>(kEngineThreads));
        received[value.param_id].push_back(value.value);
    }
    std::vector<double> expected;
    for (int n = 1; n <= kChangesPerThread; ++n) {
        expected.push_back(n);
    }
    for (int t = 0; t < kEngineThreads; ++t) {
        EXPECT_EQ(received[static_cast<std::size_t>(t)], expected) << "engine thread " << t;
    }
    for (const ThreadedHost::Call& call : host.take_calls()) {
        if (main_thread_only(call.name)) {
            ASSERT_EQ(call.thread, host.main_thread) << call.name;
        }
    }
    plugin->destroy(plugin);
}
