#pragma once

#include <windows.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

// Answers the real message boxes of this process as a user would: a thread looks for them, reads
// caption and text through the Win32 API, and presses OK. It needs a display (Xvfb under wine);
// without one the system shows no box and the watcher sees none.
class BoxWatcher {
public:
    struct Box {
        std::wstring caption;
        std::wstring text;
    };

    BoxWatcher();
    ~BoxWatcher();
    BoxWatcher(const BoxWatcher&) = delete;
    BoxWatcher& operator=(const BoxWatcher&) = delete;

    // The boxes answered so far, in the order they appeared.
    std::vector<Box> boxes() const;

private:
    void watch();
    static BOOL CALLBACK visit(HWND window, LPARAM self);
    void answer(HWND window);

    std::atomic<bool> stop_{false};
    mutable std::mutex mutex_;
    std::vector<Box> boxes_;
    std::set<HWND> answered_;
    std::thread thread_;
};
