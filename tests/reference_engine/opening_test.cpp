/*
 * Calls the reference engine's dispatch function both directly and through EngineInstance. The
 * opening sequence runs in order: details, creation, engine info, notification registration,
 * product info, audio config, then start and stop. Malformed create records, unknown or destroyed
 * handles, unknown opcodes and property ids, and an unsupported registration version must all be
 * refused. Text fields the engine fills are first filled with 'x', so a missing terminator inside
 * a field is detected. The editor lifecycle is exercised from creation through attach, size and
 * detach to destruction, after which its handle is refused.
 */
#include "reference_engine/engine_client.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

// Checked before strlen, since strlen on an unterminated field would read past it.
bool terminated_within(const char* field, std::size_t width) {
    return std::memchr(field, '\0', width) != nullptr;
}

TEST(ReferenceEngineOpening, AnswersTheOpeningOperationsInOrder) {
    EngineDispatchFn dispatch = reference_engine();
    char details[128];
    std::memset(details, 'x', sizeof details);
    // Handle 0 is used for operations that belong to no instance.
    ASSERT_EQ(dispatch(0, ENGINE_GET_DETAILS, details, nullptr, 0, 1, 0, 0, 0.0f), 0);
    ASSERT_TRUE(terminated_within(details, sizeof details));
    EXPECT_GT(std::strlen(details), 0u);

    EngineInstance engine;
    EXPECT_NE(engine.handle, 0u);

    EngineInfo info{};
    info.version = 1;
    std::memset(info.info_text, 'x', sizeof info.info_text);
    std::memset(info.info_details, 'x', sizeof info.info_details);
    ASSERT_EQ(engine.call(ENGINE_PROPERTY, &info, nullptr, 0, ENGINE_GET_ENGINE_INFO), 0);
    EXPECT_TRUE(terminated_within(info.info_text, sizeof info.info_text));
    EXPECT_TRUE(terminated_within(info.info_details, sizeof info.info_details));
    EXPECT_GT(std::strlen(info.info_text), 0u);

    NotificationLog log;
    EXPECT_EQ(engine.listen(log), 0);

    EngineProductInfo product{};
    product.version = 1;
    std::memset(product.label, 'x', sizeof product.label);
    ASSERT_EQ(engine.call(ENGINE_PROPERTY, &product, nullptr, 0, ENGINE_GET_CURRENT_PRODUCT), 0);
    EXPECT_EQ(product.product_id, 2123u);
    EXPECT_EQ(product.slot_count, 128u);
    EXPECT_TRUE(terminated_within(product.label, sizeof product.label));
    EXPECT_STREQ(product.title, "Bravuna Lyreon");
    // rfind at position 0 returns 0 only when the url starts with the prefix.
    EXPECT_EQ(std::string(product.url).rfind("https://", 0), 0u);

    EXPECT_EQ(engine.call(ENGINE_SET_AUDIO_CONFIG, nullptr, nullptr, 0, 44100, 1024), 0);
    EXPECT_EQ(engine.call(ENGINE_START_PROCESSING), 0);
    EXPECT_EQ(engine.call(ENGINE_STOP_PROCESSING), 0);
}

TEST(ReferenceEngineOpening, RefusesAForeignCreateRecord) {
    struct Case {
        const char* name;
        std::uint64_t magic;
        bool record;
        bool slot;
    };
    // Each case breaks exactly one requirement: the magic differs in its lowest bit, the record is
    // null, or the handle slot is null.
    const Case cases[] = {{"wrong constant", ENGINE_CREATE_RECORD_MAGIC ^ 1u, true, true},
                          {"no record", ENGINE_CREATE_RECORD_MAGIC, false, true},
                          {"no handle slot", ENGINE_CREATE_RECORD_MAGIC, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EngineCreateRecord record{};
        record.audio_output_channels = 2;
        record.magic = c.magic;
        std::uint64_t handle = 0;
        EXPECT_NE(reference_engine()(0, ENGINE_CREATE_INSTANCE, c.record ? &record : nullptr,
                                     c.slot ? &handle : nullptr, 0, 0, 0, 0, 0.0f),
                  0);
        // A refused create must leave the caller's handle slot untouched.
        EXPECT_EQ(handle, 0u);
    }
}

TEST(ReferenceEngineOpening, RefusesHandlesItDidNotGiveOutAndUnknownOperations) {
    std::uint64_t destroyed = 0;
    std::uint64_t live = 0;
    {
        EngineInstance gone;
        // Taken from an instance already destroyed, so the value was once valid.
        destroyed = gone.handle;
    }
    EngineInstance engine;
    live = engine.handle;
    // Covers zero, an arbitrary value, a stale handle, near misses of the live handle (one bit
    // flipped, plus one) and all ones. Each must be refused without writing `value` and without
    // destroying anything.
    for (const std::uint64_t handle : {std::uint64_t{0}, std::uint64_t{12345}, destroyed,
                                       live ^ 0x10000u, live + 1, ~std::uint64_t{0}}) {
        SCOPED_TRACE(handle);
        float value = -1.0f;
        EXPECT_NE(
            reference_engine()(handle, ENGINE_GET_PARAM_VALUE, &value, nullptr, 0, 0, 0, 0, 0.0f),
            0);
        EXPECT_EQ(value, -1.0f);
        EXPECT_NE(
            reference_engine()(handle, ENGINE_DESTROY_INSTANCE, nullptr, nullptr, 0, 0, 0, 0, 0.0f),
            0);
    }
    EngineInfo info{};
    EXPECT_NE(engine.call(99), 0);
    EXPECT_NE(reference_engine()(0, 99, nullptr, nullptr, 0, 0, 0, 0, 0.0f), 0);
    // The instance is live here, so only the property id is wrong.
    EXPECT_NE(engine.call(ENGINE_PROPERTY, &info, nullptr, 0, 0x10001), 0);

    EngineNotifyRegistration version2{};
    // The registration record is otherwise valid; only version 2 makes it refused.
    version2.version = 2;
    version2.callback = &NotificationLog::receive;
    EXPECT_NE(engine.call(ENGINE_PROPERTY, &version2, nullptr, 0, ENGINE_SET_NOTIFY_CALLBACK), 0);
}

TEST(ReferenceEngineEditor, OpensAttachesReportsItsSizeAndCloses) {
    EngineInstance engine;
    EngineInstance other;
    std::uint64_t editor = 0;
    char path[] = "/opt/velmora/Product.xml";
    // The editor is created with handle 0, and the owning instance's handle is passed in `value`.
    ASSERT_EQ(reference_engine()(0, ENGINE_CREATE_EDITOR, path, &editor,
                                 static_cast<std::int64_t>(engine.handle), 0, 0, 0, 0.0f),
              0);
    ASSERT_NE(editor, 0u);
    auto on_editor = [&](std::int32_t opcode, void* ptr1, void* ptr2) {
        return reference_engine()(editor, opcode, ptr1, ptr2, 0, 0, 0, 8, 0.0f);
    };
    int parent = 0;
    EXPECT_EQ(on_editor(ENGINE_OPEN_EDITOR_WINDOW, &parent, nullptr), 0);
    EXPECT_EQ(engine.call(ENGINE_ATTACH_EDITOR, reinterpret_cast<void*>(editor)), 0);
    // The same editor cannot also be attached to a second instance.
    EXPECT_NE(other.call(ENGINE_ATTACH_EDITOR, reinterpret_cast<void*>(editor)), 0);
    std::int32_t height = 0;
    std::int32_t width = 0;
    EXPECT_EQ(on_editor(ENGINE_GET_EDITOR_SIZE, &height, &width), 0);
    // The size comes back as height in ptr1 and width in ptr2.
    EXPECT_EQ(height, 360);
    EXPECT_EQ(width, 640);
    EXPECT_EQ(engine.call(ENGINE_DETACH_EDITOR, reinterpret_cast<void*>(editor)), 0);
    EXPECT_EQ(on_editor(ENGINE_DESTROY_EDITOR, nullptr, nullptr), 0);
    // Once destroyed, the editor handle is refused for queries and for a second destroy.
    EXPECT_NE(on_editor(ENGINE_GET_EDITOR_SIZE, &height, &width), 0);
    EXPECT_NE(on_editor(ENGINE_DESTROY_EDITOR, nullptr, nullptr), 0);

    std::uint64_t refused = 0;
    // 12345 is no live instance handle, so creation fails and `refused` stays 0.
    EXPECT_NE(reference_engine()(0, ENGINE_CREATE_EDITOR, path, &refused, 12345, 0, 0, 0, 0.0f), 0);
    EXPECT_EQ(refused, 0u);
}

} // namespace
