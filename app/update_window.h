#pragma once

#include <windows.h>

#include "app/update_sequence.h"
#include "platform/win32/win32_platform.h"

namespace nl {

// The updater's only window: three labels and the OK button that runs the
// update sequence.
class UpdateWindow {
public:
    static constexpr wchar_t kClassName[] = L"NL5UPDAT";
    static constexpr wchar_t kCaption[] = L"NOVA LANTERN Update";
    static constexpr int kOkId = IDOK;
    static constexpr int kLabel1Id = 101;
    static constexpr int kLabel2Id = 102;
    static constexpr int kLabel4Id = 104;

    UpdateWindow(HINSTANCE instance, win32::Win32Platform& platform, UpdateSequence& sequence)
        : instance_(instance), platform_(platform), sequence_(sequence) {}
    ~UpdateWindow();
    UpdateWindow(const UpdateWindow&) = delete;
    UpdateWindow& operator=(const UpdateWindow&) = delete;

    // Creates the window centred on the screen and shows it. False on failure.
    [[nodiscard]] bool Create(int showCommand);
    // Runs until the window is closed; returns the exit code.
    int RunMessageLoop();

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void OnCreate();
    void OnCommand(int id, int code);
    LRESULT OnCtlColorStatic(HDC dc, HWND control);
    void OnClose();

    int Px(int twips) const { return MulDiv(twips, dpi_, 1440); }

    HINSTANCE instance_;
    win32::Win32Platform& platform_;
    UpdateSequence& sequence_;
    HWND hwnd_ = nullptr;
    HWND ok_ = nullptr;
    int dpi_ = 96;
    HFONT boldFont_ = nullptr;
    HFONT plainFont_ = nullptr;
};

}  // namespace nl
