#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

using Entry = NotificationLog::Entry;

auto of_type(std::int32_t type, std::int32_t index) {
    return [type, index](const Entry& entry) { return entry.type == type && entry.index == index; };
}

TEST(ReferenceEngineNotifications, ComeFromTheEngineThreadInEditorOrder) {
    NotificationLog log;
    EngineInstance engine;
    ASSERT_EQ(engine.listen(log), 0);

    // The voice count is the polyphony (16), told at the first block and when it changes; the
    // notes sounding do not change it.
    engine.render(480, {note_on(60, 0.8f), note_on(64, 0.8f)});
    EXPECT_TRUE(log.waitFor(of_type(NOTIFY_VOICE_COUNT, 16)));
    engine.render(480, {param_value(15, 4.0f)});
    EXPECT_TRUE(log.waitFor(of_type(NOTIFY_VOICE_COUNT, 4)));
    std::size_t counts = 0;
    for (const Entry& entry : log.entries()) {
        counts += entry.type == NOTIFY_VOICE_COUNT ? 1 : 0;
    }
    EXPECT_EQ(counts, 2u);

    // CC 74 moves the cutoff as a user would in the editor.
    engine.render(480, {midi(0xB0, 74, 127)});
    ASSERT_TRUE(log.waitFor(of_type(NOTIFY_GESTURE_END, 6)));
    EXPECT_EQ(engine.param(6), 20000.0f);

    std::uint8_t* block = nullptr;
    std::int32_t size = 0;
    ASSERT_EQ(engine.call(ENGINE_GET_STATE, &block, &size), 0);
    ASSERT_EQ(engine.call(ENGINE_SET_STATE, block, nullptr, 0, size), 0);
    EXPECT_TRUE(log.waitFor(of_type(NOTIFY_PARAMS_RELOADED, 0)));

    std::vector<Entry> cutoff;
    for (const Entry& entry : log.entries()) {
        EXPECT_NE(entry.thread, std::this_thread::get_id());
        if (entry.type != NOTIFY_VOICE_COUNT && entry.type != NOTIFY_PARAMS_RELOADED) {
            cutoff.push_back(entry);
        }
    }
    ASSERT_EQ(cutoff.size(), 3u);
    EXPECT_EQ(cutoff[0].type, NOTIFY_GESTURE_BEGIN);
    EXPECT_EQ(cutoff[1].type, NOTIFY_PARAM_VALUE);
    EXPECT_EQ(cutoff[1].record, engine.info(6));
    EXPECT_EQ(cutoff[1].value, 0);
    EXPECT_EQ(cutoff[1].extra, 0);
    EXPECT_EQ(cutoff[1].fvalue, 20000.0f);
    EXPECT_EQ(cutoff[2].type, NOTIFY_GESTURE_END);
    for (const Entry& entry : cutoff) {
        EXPECT_EQ(entry.index, 6);
    }
}

TEST(ReferenceEngineNotifications, NoneArriveAfterTheFunctionIsRemoved) {
    NotificationLog log;
    {
        EngineInstance engine;
        ASSERT_EQ(engine.listen(log), 0);
        engine.render(480, {note_on(60, 0.8f)});
        ASSERT_TRUE(log.waitFor(of_type(NOTIFY_VOICE_COUNT, 16)));

        ASSERT_EQ(engine.stopListening(log), 0);
        log.markRemoved();
        engine.render(480, {note_on(62, 0.8f), midi(0xB0, 7, 20)});
        std::uint8_t* block = nullptr;
        std::int32_t size = 0;
        engine.call(ENGINE_GET_STATE, &block, &size);
        engine.call(ENGINE_SET_STATE, block, nullptr, 0, size);
        // Destroying the instance delivers whatever is still queued before its thread ends.
    }
    for (const Entry& entry : log.entries()) {
        EXPECT_FALSE(entry.after_removal) << entry.type;
    }
}

// A function that does something inside its call and counts its calls; the engine instance is
// reached through the handle.
struct Receiver {
    std::uint64_t handle = 0;
    std::atomic<int> calls{0};
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    // What the call does (on the notifier thread).
    enum { remove_itself, dawdle } behaviour = remove_itself;

    static std::int32_t QUORVAL_CALL receive(std::int32_t, void*, void*, std::int64_t, std::int32_t,
                                             std::int32_t, float, void* user) {
        auto& self = *static_cast<Receiver*>(user);
        ++self.calls;
        if (self.behaviour == remove_itself) {
            reference_engine()(self.handle, ENGINE_REMOVE_NOTIFY_CALLBACK,
                               reinterpret_cast<void*>(&receive), &self, 0, 0, 0, 0, 0.0f);
        } else {
            self.inside = true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            self.returned = true;
        }
        return 0;
    }
    std::int32_t listen(EngineInstance& engine) {
        handle = engine.handle;
        EngineNotifyRegistration registration{};
        registration.version = 1;
        registration.callback = &receive;
        registration.user = this;
        return engine.call(ENGINE_PROPERTY, &registration, nullptr, 0, ENGINE_SET_NOTIFY_CALLBACK);
    }
};

// The engine holds no lock of its own while it calls the function: the function may remove itself
// from inside its call (a plug-in may end its instance there), and is not called again.
TEST(ReferenceEngineNotifications, TheFunctionMayRemoveItselfInsideItsCall) {
    Receiver receiver;
    std::atomic<bool> done{false};
    std::thread watchdog([&] {
        for (int i = 0; i < 1000 && !done; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        if (!done) {
            std::fprintf(stderr, "the engine waited for itself (deadlock)\n");
            std::_Exit(3);
        }
    });
    {
        EngineInstance engine;
        ASSERT_EQ(receiver.listen(engine), 0);
        engine.render(480, {note_on(60, 0.8f)});
        for (int i = 0; i < 500 && receiver.calls == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        engine.render(480, {note_on(62, 0.8f), midi(0xB0, 74, 20)});
    }
    done = true;
    watchdog.join();
    EXPECT_EQ(receiver.calls, 1);
}

// Removal from the main thread while a call is under way returns only after that call returned.
TEST(ReferenceEngineNotifications, RemovalWaitsForACallUnderWay) {
    Receiver receiver;
    receiver.behaviour = Receiver::dawdle;
    EngineInstance engine;
    ASSERT_EQ(receiver.listen(engine), 0);
    engine.render(480, {note_on(60, 0.8f)});
    for (int i = 0; i < 2500 && !receiver.inside; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(receiver.inside);
    ASSERT_EQ(engine.call(ENGINE_REMOVE_NOTIFY_CALLBACK,
                          reinterpret_cast<void*>(&Receiver::receive), &receiver),
              0);
    EXPECT_TRUE(receiver.returned);
    const int calls = receiver.calls;
    engine.render(480, {note_on(62, 0.8f), midi(0xB0, 74, 20)});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(receiver.calls, calls);
}

} // namespace
