// The editor in a real window under wine (the run's Xvfb display): the host makes a top-level
// window, asks the plug-in for the editor's size and gives it the window as parent; the reference
// engine's editor appears inside with that size. A slider moved as a user would move it reaches
// the host as gesture begin, value and gesture end through the parameter flush.

#include "engine/registry_fixture.h"
#include "windows/host_fixture.h"

#include <gtest/gtest.h>
#include <windows.h>

#include "plugin/clap_api.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// The parameter id the test expects the Cutoff slider to report in every event.
constexpr clap_id kCutoff = 6;

// Set from the host callbacks, which the plug-in may call from another thread; the wait loop reads
// and clears each with exchange.
std::atomic<bool> flush_requested{false};
std::atomic<bool> callback_requested{false};

// Rescan and clear are ignored; only a flush request matters, and it merely raises a flag for the
// wait loop.
const clap_host_params_t kHostParams{[](const clap_host_t*, clap_param_rescan_flags) {},
                                     [](const clap_host_t*, clap_id, clap_param_clear_flags) {},
                                     [](const clap_host_t*) { flush_requested = true; }};

// The host answers get_extension with its params extension only; restart and process requests are
// ignored, and a callback request raises a flag.
const clap_host_t kHost{
    CLAP_VERSION_INIT,
    nullptr,
    "editor host",
    "Velmora Sonics, Inc",
    "",
    "1.0",
    [](const clap_host_t*, const char* id) -> const void* {
        return std::string(id) == CLAP_EXT_PARAMS ? &kHostParams : nullptr;
    },
    [](const clap_host_t*) {},
    [](const clap_host_t*) {},
    [](const clap_host_t*) { callback_requested = true; }};

// The events in arrival order as (type, parameter id), and the value of the last parameter value
// event.
struct Collected {
    std::vector<std::pair<std::uint16_t, clap_id>> events; // type, parameter
    double value = -1;
};

// Other event types are dropped; always returning true means the plug-in never sees a failed push.
bool CLAP_ABI collect(const clap_output_events_t* list, const clap_event_header_t* event) {
    auto* collected = static_cast<Collected*>(list->ctx);
    if (event->type == CLAP_EVENT_PARAM_VALUE) {
        const auto* value = reinterpret_cast<const clap_event_param_value_t*>(event);
        collected->events.emplace_back(event->type, value->param_id);
        collected->value = value->value;
    } else if (event->type == CLAP_EVENT_PARAM_GESTURE_BEGIN ||
               event->type == CLAP_EVENT_PARAM_GESTURE_END) {
        collected->events.emplace_back(
            event->type, reinterpret_cast<const clap_event_param_gesture_t*>(event)->param_id);
    }
    return true;
}

// Drains the queue without blocking, so the wait loop can also poll the request flags between
// passes.
void pump_messages() {
    MSG message{};
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

// Saves what the window shows as a 24-bit BMP; CTest turns it into a PNG afterwards.
void save_screenshot(HWND window, const std::string& path) {
    RECT area{};
    GetClientRect(window, &area);
    // The client rect starts at 0,0, so right and bottom are the width and height.
    const int width = area.right, height = area.bottom;
    HDC window_dc = GetDC(window);
    HDC memory_dc = CreateCompatibleDC(window_dc);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A positive height makes a bottom-up bitmap, the row order a BMP file stores, so the bits can
    // be written as they are.
    info.bmiHeader.biHeight = height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 24;
    info.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    HBITMAP bitmap = CreateDIBSection(window_dc, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ previous = SelectObject(memory_dc, bitmap);
    BitBlt(memory_dc, 0, 0, width, height, window_dc, 0, 0, SRCCOPY);
    // Ensures the BitBlt has finished writing the section's bits before they are read below.
    GdiFlush();
    // BMP rows are padded to four bytes: a width of 641 needs 1923 bytes, rounded up to 1924.
    const std::size_t stride = (static_cast<std::size_t>(width) * 3 + 3) & ~std::size_t{3};
    const std::size_t pixels = stride * static_cast<std::size_t>(height);
    BITMAPFILEHEADER file{};
    file.bfType = 0x4D42; // "BM"
    // A 24-bit BMP has no color table, so the pixels start right after the two headers.
    file.bfOffBits = sizeof file + sizeof info.bmiHeader;
    file.bfSize = static_cast<DWORD>(file.bfOffBits + pixels);
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(&file), sizeof file);
    out.write(reinterpret_cast<const char*>(&info.bmiHeader), sizeof info.bmiHeader);
    out.write(static_cast<const char*>(bits), static_cast<std::streamsize>(pixels));
    EXPECT_TRUE(out.good()) << path;
    SelectObject(memory_dc, previous);
    DeleteObject(bitmap);
    DeleteDC(memory_dc);
    ReleaseDC(window, window_dc);
}

} // namespace

TEST(EditorWindow, OpensInTheHostWindowAndReportsTheUsersEdit) {
    const std::string engine = test_pki_path("signed/reference-engine.dll");
    const ScopedRegistry registry(installed_product_registry(engine));

    const HMODULE module = LoadLibraryW(plugin_module_path().c_str());
    ASSERT_NE(module, nullptr) << "LoadLibraryW failed with system error " << GetLastError();
    const auto* entry =
        reinterpret_cast<const clap_plugin_entry_t*>(GetProcAddress(module, "clap_entry"));
    ASSERT_TRUE(entry->init(VELMORA_PLUGIN_MODULE));
    const auto* factory =
        static_cast<const clap_plugin_factory_t*>(entry->get_factory(CLAP_PLUGIN_FACTORY_ID));
    const clap_plugin_t* plugin =
        factory->create_plugin(factory, &kHost, factory->get_plugin_descriptor(factory, 0)->id);
    ASSERT_TRUE(plugin->init(plugin));
    const auto* gui = static_cast<const clap_plugin_gui_t*>(plugin->get_extension(plugin, CLAP_EXT_GUI));
    const auto* params =
        static_cast<const clap_plugin_params_t*>(plugin->get_extension(plugin, CLAP_EXT_PARAMS));
    ASSERT_NE(gui, nullptr);
    ASSERT_NE(params, nullptr);

    // The host's window.
    WNDCLASSW host_class{};
    host_class.lpfnWndProc = DefWindowProcW;
    host_class.hInstance = GetModuleHandleW(nullptr);
    host_class.lpszClassName = L"LyreonTestHost";
    host_class.hbrBackground = CreateSolidBrush(RGB(0x80, 0x80, 0x80));
    RegisterClassW(&host_class);
    HWND host_window = CreateWindowExW(0, L"LyreonTestHost", L"Bravuna Lyreon",
                                       WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 800, 480, nullptr,
                                       nullptr, GetModuleHandleW(nullptr), nullptr);
    ASSERT_NE(host_window, nullptr);

    // false asks for an embedded editor in the host's window, not a floating one.
    ASSERT_TRUE(gui->is_api_supported(plugin, CLAP_WINDOW_API_WIN32, false));
    ASSERT_TRUE(gui->create(plugin, CLAP_WINDOW_API_WIN32, false));
    std::uint32_t width = 0, height = 0;
    ASSERT_TRUE(gui->get_size(plugin, &width, &height));
    EXPECT_EQ(width, 640u);
    EXPECT_EQ(height, 360u);
    clap_window_t parent{};
    parent.api = CLAP_WINDOW_API_WIN32;
    parent.win32 = host_window;
    ASSERT_TRUE(gui->set_parent(plugin, &parent));
    gui->show(plugin);
    // Lets the editor's window process the messages from its creation and showing before it is
    // looked for.
    pump_messages();

    // Only direct children of the host window are searched, so the editor must have been parented
    // there.
    HWND editor = FindWindowExW(host_window, nullptr, L"QuorvalEditor", nullptr);
    ASSERT_NE(editor, nullptr) << "the editor's window is not inside the host's window";
    RECT area{};
    GetClientRect(editor, &area);
    EXPECT_EQ(area.right, static_cast<LONG>(width));
    EXPECT_EQ(area.bottom, static_cast<LONG>(height));
    HWND cutoff = FindWindowExW(editor, nullptr, L"QuorvalSlider", L"Cutoff");
    ASSERT_NE(cutoff, nullptr);

    // The user drags the Cutoff slider to the top of its track.
    RECT slider{};
    GetClientRect(cutoff, &slider);
    // The press lands in the middle of the track, the move goes to y = 0 at its top, and the
    // release stays there.
    const int x = slider.right / 2;
    SendMessageW(cutoff, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(x, slider.bottom / 2));
    SendMessageW(cutoff, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(x, 0));
    SendMessageW(cutoff, WM_LBUTTONUP, 0, MAKELPARAM(x, 0));

    // The engine tells the plug-in from a thread of its own; the plug-in asks the host for a
    // flush (or a main-thread callback that leads to one). Wait for the three events.
    Collected collected;
    const clap_output_events_t out{&collected, collect};
    // An empty input list: size is 0 and get returns null.
    const clap_input_events_t in{nullptr, [](const clap_input_events_t*) { return 0u; },
                                 [](const clap_input_events_t*, std::uint32_t) {
                                     return static_cast<const clap_event_header_t*>(nullptr);
                                 }};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The loop ends at four events or after 20 seconds; only the first three are checked below, so
    // when just three arrive it runs until the deadline.
    while (collected.events.size() < 4 && std::chrono::steady_clock::now() < deadline) {
        pump_messages();
        // The callback is handled before the flush so that a flush it requests is served in the
        // same pass.
        if (callback_requested.exchange(false)) {
            plugin->on_main_thread(plugin);
        }
        if (flush_requested.exchange(false)) {
            params->flush(plugin, &in, &out);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::vector<std::pair<std::uint16_t, clap_id>> expected = {
        {CLAP_EVENT_PARAM_GESTURE_BEGIN, kCutoff}, {CLAP_EVENT_PARAM_VALUE, kCutoff},
        {CLAP_EVENT_PARAM_GESTURE_END, kCutoff},   {CLAP_EVENT_PARAM_GESTURE_BEGIN, kCutoff}};
    // Stops the test before the checks below index past a shorter list.
    ASSERT_GE(collected.events.size(), 3u);
    EXPECT_EQ(collected.events[0], expected[0]);
    EXPECT_EQ(collected.events[1], expected[1]);
    EXPECT_EQ(collected.events[2], expected[2]);
    double value = 0;
    ASSERT_TRUE(params->get_value(plugin, kCutoff, &value));
    // The slider was dragged to the top of its track, so Cutoff must read its maximum.
    EXPECT_DOUBLE_EQ(value, 20000.0) << "the slider's top is the parameter's maximum";

    // A picture of the host's window with the editor inside, for people.
    InvalidateRect(host_window, nullptr, TRUE);
    UpdateWindow(host_window);
    RedrawWindow(editor, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    pump_messages();
    save_screenshot(host_window, VELMORA_TEST_BUILD_DIR "/editor-window.bmp");

    // The editor is destroyed before the plug-in, and the messages are pumped so the window's
    // destruction is done before IsWindow checks it.
    gui->destroy(plugin);
    pump_messages();
    EXPECT_FALSE(IsWindow(editor)) << "destroy left the editor's window behind";
    plugin->destroy(plugin);
    DestroyWindow(host_window);
    // Teardown runs in reverse of setup: plug-in, host window, entry, then the module.
    entry->deinit();
    FreeLibrary(module);
}
