// The editor's window on Windows: a child of the host's window with one vertical slider per main
// parameter, drawn with GDI. Dragging a slider is the user's edit: gesture begin on the press,
// the value on every move, gesture end on the release, each sent to the host through the
// instance's notifier. All of it runs on the thread that opened the window (the host's main
// thread), which also pumps its messages.

#include "editor.h"
#include "notifier.h"
#include "params.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <iterator>

namespace quorval {

namespace {

// Both classes are registered against the engine's own module, once per process; later editors
// reuse them.
constexpr wchar_t kEditorClass[] = L"QuorvalEditor";
constexpr wchar_t kSliderClass[] = L"QuorvalSlider";

// The sliders, left to right.
constexpr std::array<std::int32_t, 9> kSliderSlots = {kVolume, kPan,    kOscMix, kCutoff, kResonance,
                                                      kAttack, kDecay, kSustain, kRelease};
// Nine sliders 69 wide with no gap, starting at x 14, end at 14 + 9 * 69 = 635, inside a 640-wide
// editor.
constexpr int kSliderWidth = 69;
constexpr int kSliderHeight = 240;
constexpr int kSliderGap = 0;
constexpr int kSliderTop = 64;
constexpr int kSliderLeft = 14;
constexpr int kTrackInset = 22; // room above for the value, below for the name
constexpr UINT_PTR kRefreshTimer = 1;

const COLORREF kBackground = RGB(0x22, 0x24, 0x2a);
const COLORREF kTrack = RGB(0x3a, 0x3e, 0x48);
const COLORREF kFill = RGB(0x4f, 0xa3, 0xd9);
const COLORREF kText = RGB(0xe6, 0xe6, 0xe6);

// Per-slider state, reached from the slider's window through GWLP_USERDATA. It lives in the editor
// window object's array, so it must outlive the slider's window.
struct Slider {
    std::int32_t slot = -1;
    ParamStore* params = nullptr;
    Notifier* notifier = nullptr;
    // Set from the press until the release or loss of capture. It gates mouse moves and makes sure
    // each gesture begin gets exactly one gesture end.
    bool dragging = false;
};

// A brush is created and deleted on every call, so painting leaves no GDI object behind.
void fill(HDC dc, const RECT& area, COLORREF colour) {
    HBRUSH brush = CreateSolidBrush(colour);
    FillRect(dc, &area, brush);
    DeleteObject(brush);
}

// Text in the editor's colour and the dialog font.
void prepare_text(HDC dc) {
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, kText);
    SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
}

// The module containing this code, found from this function's address, rather than the host's
// executable. The flag adds no reference, so nothing needs freeing.
HINSTANCE own_module() {
    HMODULE module = nullptr;
    GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                           GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCWSTR>(&own_module), &module);
    return module;
}

// Maps a value into 0..1. For example, min 20, max 20000 and value 10010 give 0.5. A zero or
// inverted span gives 0.
float normalised(const EngineParamInfo& info, float value) {
    const float span = info.max_value - info.min_value;
    return span > 0.0f ? std::clamp((value - info.min_value) / span, 0.0f, 1.0f) : 0.0f;
}

// For a 69 by 240 slider the track runs from y 22 to 218 (196 tall) and from x 18 to 51.
RECT track_of(HWND window) {
    RECT area{};
    GetClientRect(window, &area);
    area.top += kTrackInset;
    area.bottom -= kTrackInset;
    area.left += 18;
    area.right -= 18;
    return area;
}

// The value of a slot at a height within the slider's track.
float value_at(HWND window, const EngineParamInfo& info, int y) {
    const RECT track = track_of(window);
    const float height = static_cast<float>(std::max<LONG>(1, track.bottom - track.top));
    const float fraction = std::clamp(static_cast<float>(track.bottom - y) / height, 0.0f, 1.0f);
    return info.min_value + fraction * (info.max_value - info.min_value);
}

void paint_slider(HWND window, const Slider& slider) {
    PAINTSTRUCT paint{};
    // BeginPaint and EndPaint stay paired even when the slot has no info and only the background
    // is drawn.
    HDC dc = BeginPaint(window, &paint);
    RECT area{};
    GetClientRect(window, &area);
    fill(dc, area, kBackground);

    const EngineParamInfo* info = slider.params->info(slider.slot);
    if (info != nullptr) {
        const float value = slider.params->get(slider.slot);
        const RECT track = track_of(window);
        fill(dc, track, kTrack);
        RECT level = track;
        level.top = track.bottom - static_cast<LONG>(normalised(*info, value) *
                                                     static_cast<float>(track.bottom - track.top));
        fill(dc, level, kFill);

        prepare_text(dc);
        wchar_t text[32];
        // At most five significant digits: 440.0 prints as 440 and 0.123456 as 0.12346.
        std::swprintf(text, std::size(text), L"%.5g", static_cast<double>(value));
        RECT top = area;
        top.bottom = kTrackInset;
        DrawTextW(dc, text, -1, &top, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
        wchar_t name[32] = {};
        // The window text is the parameter name given at creation.
        GetWindowTextW(window, name, static_cast<int>(std::size(name)));
        RECT bottom = area;
        bottom.top = area.bottom - kTrackInset;
        DrawTextW(dc, name, -1, &bottom, DT_CENTER | DT_VCENTER | DT_SINGLELINE);
    }
    EndPaint(window, &paint);
}

// The user's edit: the parameter takes the value under the pointer and the host is told.
void drag_to(HWND window, Slider& slider, int y) {
    const EngineParamInfo* info = slider.params->info(slider.slot);
    if (info == nullptr) {
        return;
    }
    slider.params->set(slider.slot, value_at(window, *info, y));
    slider.notifier->editorNotification(NOTIFY_PARAM_VALUE, slider.slot);
    InvalidateRect(window, nullptr, FALSE);
}

LRESULT CALLBACK slider_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    auto* slider = reinterpret_cast<Slider*>(GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    // The create parameter is the Slider passed to CreateWindowExW. Messages before this one read
    // null and fall through to DefWindowProcW, and the break lets DefWindowProcW finish the
    // creation.
    case WM_NCCREATE:
        SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(
                                                     reinterpret_cast<CREATESTRUCTW*>(lparam)
                                                         ->lpCreateParams));
        break;
    case WM_PAINT:
        if (slider != nullptr) {
            paint_slider(window, *slider);
            return 0;
        }
        break;
    case WM_LBUTTONDOWN:
        if (slider != nullptr) {
            // Capture keeps moves and the release arriving here even when the pointer leaves the
            // slider.
            SetCapture(window);
            slider->dragging = true;
            // Begin is marked before the first value, so the host sees the gesture open before any
            // value.
            slider->notifier->editorNotification(NOTIFY_GESTURE_BEGIN, slider->slot);
            // Casting to short keeps y signed, since a captured pointer above the window gives a
            // negative y, which value_at clamps.
            drag_to(window, *slider, static_cast<short>(HIWORD(lparam)));
            return 0;
        }
        break;
    case WM_MOUSEMOVE:
        if (slider != nullptr && slider->dragging && (wparam & MK_LBUTTON) != 0) {
            drag_to(window, *slider, static_cast<short>(HIWORD(lparam)));
            return 0;
        }
        break;
    case WM_LBUTTONUP:
    // Losing capture also closes the gesture. ReleaseCapture sends WM_CAPTURECHANGED, but dragging
    // is already false by then, so only one end is sent.
    case WM_CAPTURECHANGED:
        if (slider != nullptr && slider->dragging) {
            slider->dragging = false;
            slider->notifier->editorNotification(NOTIFY_GESTURE_END, slider->slot);
            if (message == WM_LBUTTONUP) {
                ReleaseCapture();
            }
            return 0;
        }
        break;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

LRESULT CALLBACK editor_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    // A 100 ms timer repaints the editor and each child slider, so the sliders show values that
    // changed elsewhere.
    case WM_TIMER:
        // Values also change without the editor (automation, controllers, a state load).
        if (wparam == kRefreshTimer) {
            InvalidateRect(window, nullptr, FALSE);
            for (HWND child = GetWindow(window, GW_CHILD); child != nullptr;
                 child = GetWindow(child, GW_HWNDNEXT)) {
                InvalidateRect(child, nullptr, FALSE);
            }
            return 0;
        }
        break;
    case WM_PAINT: {
        PAINTSTRUCT paint{};
        HDC dc = BeginPaint(window, &paint);
        RECT area{};
        GetClientRect(window, &area);
        fill(dc, area, kBackground);
        prepare_text(dc);
        // The system font replaces the GUI font that prepare_text selected, for the title only;
        // the title band ends at y 48, above the sliders at 64.
        SelectObject(dc, GetStockObject(SYSTEM_FONT));
        RECT title{kSliderLeft, 16, area.right, 48};
        DrawTextW(dc, L"Quorval Reference Engine", -1, &title, DT_LEFT | DT_SINGLELINE);
        EndPaint(window, &paint);
        return 0;
    }
    case WM_DESTROY:
        KillTimer(window, kRefreshTimer);
        return 0;
    default:
        break;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

bool register_classes(HINSTANCE module) {
    WNDCLASSEXW editor{};
    editor.cbSize = sizeof editor;
    editor.lpfnWndProc = editor_procedure;
    editor.hInstance = module;
    editor.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512)); // IDC_ARROW
    editor.lpszClassName = kEditorClass;
    // The slider class copies the editor's fields and overrides only the procedure and the name.
    WNDCLASSEXW slider = editor;
    slider.lpfnWndProc = slider_procedure;
    slider.lpszClassName = kSliderClass;
    // A second editor finds the classes registered already.
    const bool editor_ok = RegisterClassExW(&editor) != 0 ||
                           GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    const bool slider_ok = RegisterClassExW(&slider) != 0 ||
                           GetLastError() == ERROR_CLASS_ALREADY_EXISTS;
    return editor_ok && slider_ok;
}

// Owns the window and its sliders' state; the sliders' windows go with the editor's window.
class Win32EditorWindow final : public EditorWindow {
public:
    Win32EditorWindow() = default;
    // The body runs before sliders_ is destroyed. Destroying the editor's window takes its child
    // sliders with it, so no slider message reaches a freed Slider.
    ~Win32EditorWindow() override {
        if (window_ != nullptr) {
            DestroyWindow(window_);
        }
    }
    Win32EditorWindow(const Win32EditorWindow&) = delete;
    Win32EditorWindow& operator=(const Win32EditorWindow&) = delete;

    // Slots without info are skipped without advancing left, so the remaining sliders close up
    // with no hole.
    bool create(HWND parent, int width, int height, ParamStore& params, Notifier& notifier) {
        const HINSTANCE module = own_module();
        if (!register_classes(module)) {
            return false;
        }
        window_ = CreateWindowExW(0, kEditorClass, L"Quorval Reference Engine",
                                  WS_CHILD | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, width, height,
                                  parent, nullptr, module, nullptr);
        if (window_ == nullptr) {
            return false;
        }
        int left = kSliderLeft;
        for (std::size_t i = 0; i < kSliderSlots.size(); ++i) {
            const std::int32_t slot = kSliderSlots[i];
            const EngineParamInfo* info = params.info(slot);
            if (info == nullptr) {
                continue;
            }
            sliders_[i] = Slider{slot, &params, &notifier};
            wchar_t name[32] = {};
            // The output size is one less than the buffer, so its last element stays zero and the
            // name is always terminated.
            MultiByteToWideChar(CP_UTF8, 0, info->name, -1, name,
                                static_cast<int>(std::size(name)) - 1);
            // The slider's window is not kept: the editor's window owns it as a child and destroys
            // it with itself. Its control id is 1000 plus the slot.
            CreateWindowExW(0, kSliderClass, name, WS_CHILD | WS_VISIBLE, left, kSliderTop,
                            kSliderWidth, kSliderHeight, window_,
                            reinterpret_cast<HMENU>(static_cast<INT_PTR>(1000 + slot)), module,
                            &sliders_[i]);
            left += kSliderWidth + kSliderGap;
        }
        SetTimer(window_, kRefreshTimer, 100, nullptr);
        return true;
    }

private:
    HWND window_ = nullptr;
    std::array<Slider, kSliderSlots.size()> sliders_{};
};

} // namespace

// Allocation failure and creation failure both give null. A partly created window is destroyed
// when opened goes out of scope.
std::unique_ptr<EditorWindow> EditorWindow::open(void* parent, std::int32_t width,
                                                 std::int32_t height, ParamStore& params,
                                                 Notifier& notifier) noexcept {
    auto opened = std::unique_ptr<Win32EditorWindow>(new (std::nothrow) Win32EditorWindow);
    if (opened == nullptr ||
        !opened->create(static_cast<HWND>(parent), width, height, params, notifier)) {
        return nullptr;
    }
    return opened;
}

} // namespace quorval
