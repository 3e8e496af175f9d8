/*
 * Tests the plugin's CLAP GUI extension against the scripted engine. It covers which calls answer
 * without the engine, how get_size and set_parent create, open and attach the editor, and how
 * destroy detaches and destroys it. The fixture creates a plugin instance, gives it a new
 * NERUWrapper attached to the scripted engine, and prepares a win32 window record whose handle
 * points at a local int. take_opcodes returns and clears the recorded opcodes, so each assertion
 * covers only the calls of its own step. TearDown destroys the instance without checking its
 * engine calls.
 */
#include "entry/factory.h"
#include "extensions/extensions.h"
#include "fixtures/log_capture.h"
#include "fixtures/scripted_engine_client.h"
#include "fixtures/stub_host.h"
#include "plugin/plugin.h"
#include "plugin/product.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

class Gui : public ::testing::Test {
protected:
    void SetUp() override {
        // plugin_from gives the instance's my_plug_t record, so the test can install the wrapper
        // directly.
        plugin = create_instance(&host.host, &plugin_descriptor);
        plug = plugin_from(plugin);
        plug->engine = new velmora::NERUWrapper(kFormatCode, kProductCode, kSlotCount);
        plug->engine->product_folder = "C:/Lyreon";
        // After attach the wrapper has an instance; tests remove it by zeroing instance_handle.
        engine.attach(*plug->engine);
        // The win32 handle is parent_window's address, which ENGINE_OPEN_EDITOR_WINDOW then
        // receives as its parent.
        window.api = CLAP_WINDOW_API_WIN32;
        window.win32 = &parent_window;
    }
    void TearDown() override { plugin->destroy(plugin); }

    // The engine calls the test's own steps made, without those of the instance's destroy.
    std::vector<std::int32_t> take_opcodes() {
        // Copies before clearing, so the next step starts from an empty record.
        std::vector<std::int32_t> opcodes = engine.opcodes();
        engine.calls.clear();
        return opcodes;
    }

    // Declared first: the engine's observer outlives the instance that owns the wrapper.
    ScriptedEngine engine;
    StubHost host;
    LogCapture log;
    const clap_plugin_t* plugin = nullptr;
    my_plug_t* plug = nullptr;
    int parent_window = 0;
    clap_window_t window{};
};

using Opcodes = std::vector<std::int32_t>;

} // namespace

// The api must be exactly "win32"; any case change, trailing space, other API, empty string or
// null is refused, and floating is refused for every api.
TEST(GuiApi, OnlyEmbeddedWin32IsSupported) {
    struct Case {
        const char* api;
        bool supported;
    };
    for (const Case& c :
         {Case{"win32", true}, Case{"WIN32", false}, Case{"Win32", false}, Case{"win32 ", false},
          Case{"cocoa", false}, Case{"x11", false}, Case{"", false}, Case{nullptr, false}}) {
        SCOPED_TRACE(c.api != nullptr ? c.api : "(null)");
        EXPECT_EQ(gui_extension.is_api_supported(nullptr, c.api, false), c.supported);
        // The editor is never a floating window.
        EXPECT_FALSE(gui_extension.is_api_supported(nullptr, c.api, true));
    }
}

// With null out-pointers get_preferred_api returns false.
TEST(GuiApi, PreferredApiIsEmbeddedWin32) {
    const char* api = nullptr;
    bool floating = true;
    EXPECT_TRUE(gui_extension.get_preferred_api(nullptr, &api, &floating));
    EXPECT_STREQ(api, "win32");
    EXPECT_FALSE(floating);
    EXPECT_FALSE(gui_extension.get_preferred_api(nullptr, nullptr, nullptr));
}

// create accepts only embedded mode. Scaling, show and hide succeed, resizing and transient
// windows are refused, and adjust_size leaves its inputs as they were. None of these calls creates
// an editor.
TEST_F(Gui, FixedAnswersMakeNoEngineCall) {
    EXPECT_TRUE(gui_extension.create(plugin, "win32", false));
    EXPECT_FALSE(gui_extension.create(plugin, "win32", true));
    EXPECT_TRUE(gui_extension.set_scale(plugin, 2.0));
    EXPECT_TRUE(gui_extension.show(plugin));
    EXPECT_TRUE(gui_extension.hide(plugin));
    EXPECT_FALSE(gui_extension.can_resize(plugin));
    clap_gui_resize_hints_t hints{};
    EXPECT_FALSE(gui_extension.get_resize_hints(plugin, &hints));
    std::uint32_t width = 123;
    std::uint32_t height = 456;
    EXPECT_FALSE(gui_extension.adjust_size(plugin, &width, &height));
    EXPECT_EQ(width, 123u);
    EXPECT_EQ(height, 456u);
    EXPECT_FALSE(gui_extension.set_size(plugin, 640, 480));
    EXPECT_FALSE(gui_extension.set_transient(plugin, &window));
    gui_extension.suggest_title(plugin, "Lyreon");
    EXPECT_TRUE(engine.calls.empty());
    EXPECT_EQ(plug->engine->editor_handle, 0u);
}

// get_size creates the editor and asks its size by the editor handle. set_parent then reuses that
// editor, sending only open-window and attach, and stores the window in gui_parent.
TEST_F(Gui, GetSizeMakesTheEditorAndSetParentUsesIt) {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_TRUE(gui_extension.get_size(plugin, &width, &height));
    EXPECT_EQ(width, 800u);
    EXPECT_EQ(height, 600u);
    const std::vector<ScriptedCall> size_calls = engine.calls_of(ENGINE_GET_EDITOR_SIZE);
    ASSERT_EQ(size_calls.size(), 1u);
    EXPECT_EQ(size_calls[0].handle, SCRIPTED_EDITOR_HANDLE);
    EXPECT_EQ(take_opcodes(), (Opcodes{ENGINE_CREATE_EDITOR, ENGINE_GET_EDITOR_SIZE}));

    EXPECT_TRUE(gui_extension.set_parent(plugin, &window));
    EXPECT_EQ(plug->gui_parent, &window);
    ASSERT_EQ(engine.opcodes(), (Opcodes{ENGINE_OPEN_EDITOR_WINDOW, ENGINE_ATTACH_EDITOR}));
    EXPECT_EQ(engine.calls[0].handle, SCRIPTED_EDITOR_HANDLE);
    EXPECT_EQ(engine.calls[0].ptr1, &parent_window);
    EXPECT_TRUE(log.lines().empty());
}

// Without a prior get_size, set_parent runs the full create, open and attach sequence.
TEST_F(Gui, SetParentAloneMakesOpensAndAttachesTheEditor) {
    EXPECT_TRUE(gui_extension.set_parent(plugin, &window));
    EXPECT_EQ(take_opcodes(),
              (Opcodes{ENGINE_CREATE_EDITOR, ENGINE_OPEN_EDITOR_WINDOW, ENGINE_ATTACH_EDITOR}));
}

// With instance_handle zeroed, get_size writes 0 by 0 and returns false without any engine call.
TEST_F(Gui, GetSizeReportsZeroByZeroWithoutAnEngineInstance) {
    plug->engine->instance_handle = 0;
    std::uint32_t width = 7;
    std::uint32_t height = 7;
    EXPECT_FALSE(gui_extension.get_size(plugin, &width, &height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    EXPECT_TRUE(engine.calls.empty());
}

// A refused create writes 0 by 0, logs the error and leaves no editor. Because the rule persists,
// set_parent fails too.
TEST_F(Gui, GetSizeReportsZeroByZeroWhenTheEditorCannotBeMade) {
    engine.answer(ENGINE_CREATE_EDITOR, -1, 5, false);
    std::uint32_t width = 7;
    std::uint32_t height = 7;
    EXPECT_FALSE(gui_extension.get_size(plugin, &width, &height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    EXPECT_EQ(take_opcodes(), Opcodes{ENGINE_CREATE_EDITOR});
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E:engine error:5"});
    EXPECT_FALSE(gui_extension.set_parent(plugin, &window));
}

// A refused size request gives false and 0 by 0, but unlike a refused create it logs nothing. Null
// out-pointers also give false.
TEST_F(Gui, GetSizeReportsZeroByZeroWhenTheEngineRefusesTheSize) {
    engine.answer(ENGINE_GET_EDITOR_SIZE, -1, 3, true);
    std::uint32_t width = 7;
    std::uint32_t height = 7;
    EXPECT_FALSE(gui_extension.get_size(plugin, &width, &height));
    EXPECT_EQ(width, 0u);
    EXPECT_EQ(height, 0u);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_FALSE(gui_extension.get_size(plugin, nullptr, nullptr));
}

// A refused open-window is logged, yet set_parent still attaches and succeeds. Only a refused
// attach makes it fail.
TEST_F(Gui, SetParentAttachesEvenWhenTheWindowIsRefused) {
    engine.answer(ENGINE_OPEN_EDITOR_WINDOW, -1, 6, true);
    EXPECT_TRUE(gui_extension.set_parent(plugin, &window));
    EXPECT_EQ(take_opcodes(),
              (Opcodes{ENGINE_CREATE_EDITOR, ENGINE_OPEN_EDITOR_WINDOW, ENGINE_ATTACH_EDITOR}));
    EXPECT_EQ(log.lines(), std::vector<std::string>{"E:engine error:6"});

    engine.answer(ENGINE_ATTACH_EDITOR, -1, 4, true);
    EXPECT_FALSE(gui_extension.set_parent(plugin, &window));
}

// A null window fails without an engine call. Without an instance, set_parent still stores the
// window in gui_parent and then fails.
TEST_F(Gui, SetParentWithoutEngineOrWindowFails) {
    EXPECT_FALSE(gui_extension.set_parent(plugin, nullptr));
    plug->engine->instance_handle = 0;
    EXPECT_FALSE(gui_extension.set_parent(plugin, &window));
    EXPECT_EQ(plug->gui_parent, &window);
    EXPECT_TRUE(engine.calls.empty());
}

// destroy without an editor sends nothing. With one, it detaches from the instance, then destroys
// the editor, and a second destroy sends nothing. A later get_size creates a new editor.
TEST_F(Gui, DestroyClosesTheEditorOnceAndANewOneIsMadeAfterwards) {
    gui_extension.destroy(plugin);
    EXPECT_TRUE(engine.calls.empty());

    ASSERT_TRUE(gui_extension.set_parent(plugin, &window));
    engine.calls.clear();
    gui_extension.destroy(plugin);
    ASSERT_EQ(engine.opcodes(), (Opcodes{ENGINE_DETACH_EDITOR, ENGINE_DESTROY_EDITOR}));
    EXPECT_EQ(engine.calls[0].handle, SCRIPTED_INSTANCE_HANDLE);
    EXPECT_EQ(engine.calls[1].handle, SCRIPTED_EDITOR_HANDLE);
    engine.calls.clear();
    gui_extension.destroy(plugin);
    EXPECT_TRUE(engine.calls.empty());

    std::uint32_t width = 0;
    std::uint32_t height = 0;
    EXPECT_TRUE(gui_extension.get_size(plugin, &width, &height));
    EXPECT_EQ(take_opcodes(), (Opcodes{ENGINE_CREATE_EDITOR, ENGINE_GET_EDITOR_SIZE}));
}

// Each refused step is logged, and editor_handle is cleared anyway.
TEST_F(Gui, DestroyLogsRefusedStepsAndStillForgetsTheEditor) {
    ASSERT_TRUE(gui_extension.set_parent(plugin, &window));
    engine.answer(ENGINE_DETACH_EDITOR, -1, 1, true);
    engine.answer(ENGINE_DESTROY_EDITOR, -1, 2, true);
    gui_extension.destroy(plugin);
    EXPECT_EQ(plug->engine->editor_handle, 0u);
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"E:engine error:1", "E:engine error:2"}));
}
