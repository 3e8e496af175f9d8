#include "windows/box_watcher.h"

#include <chrono>

namespace {

// The standard dialog class of a message box, and the id of its text control.
constexpr wchar_t kDialogClass[] = L"#32770";
constexpr int kMessageTextId = 0xFFFF;

std::wstring window_text(HWND window) {
    wchar_t text[1024] = {};
    GetWindowTextW(window, text, static_cast<int>(std::size(text)));
    return text;
}

} // namespace

BoxWatcher::BoxWatcher() : thread_([this] { watch(); }) {}

BoxWatcher::~BoxWatcher() {
    stop_ = true;
    thread_.join();
}

std::vector<BoxWatcher::Box> BoxWatcher::boxes() const {
    const std::lock_guard<std::mutex> guard(mutex_);
    return boxes_;
}

// Polling is the only way to learn of a box from outside its modal loop; the tests wait for
// the call that shows it to return, not for the watcher.
void BoxWatcher::watch() {
    while (!stop_) {
        {
            // A closed box's handle may come back for the next box.
            const std::lock_guard<std::mutex> guard(mutex_);
            std::erase_if(answered_, [](HWND window) { return IsWindow(window) == FALSE; });
        }
        EnumWindows(visit, reinterpret_cast<LPARAM>(this));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

BOOL CALLBACK BoxWatcher::visit(HWND window, LPARAM self) {
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    wchar_t class_name[16] = {};
    GetClassNameW(window, class_name, static_cast<int>(std::size(class_name)));
    if (process == GetCurrentProcessId() && IsWindowVisible(window) &&
        std::wstring(class_name) == kDialogClass) {
        reinterpret_cast<BoxWatcher*>(self)->answer(window);
    }
    return TRUE;
}

void BoxWatcher::answer(HWND window) {
    {
        const std::lock_guard<std::mutex> guard(mutex_);
        if (!answered_.insert(window).second) {
            return;
        }
        boxes_.push_back({window_text(window), window_text(GetDlgItem(window, kMessageTextId))});
    }
    PostMessageW(window, WM_COMMAND, IDOK, 0);
}
