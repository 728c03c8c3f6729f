#pragma once

#include <windows.h>

#include <memory>

#include "app/update_sequence.h"
#include "platform/win32/win32_platform.h"

namespace nl {

struct FontDeleter {
    using pointer = HFONT;
    void operator()(HFONT font) const noexcept { DeleteObject(font); }
};
using UniqueFont = std::unique_ptr<void, FontDeleter>;  // null when empty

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
    ~UpdateWindow() = default;
    UpdateWindow(const UpdateWindow&) = delete;
    UpdateWindow& operator=(const UpdateWindow&) = delete;

    // Creates the window centred on the screen, laid out for the DPI of the
    // monitor it opens on, and shows it. False on failure.
    [[nodiscard]] bool Create(int showCommand);
    // Runs until the window is closed; returns the exit code.
    int RunMessageLoop();

private:
    static LRESULT CALLBACK WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    LRESULT HandleMessage(UINT message, WPARAM wParam, LPARAM lParam);

    void OnCreate();
    void OnDpiChanged(int dpi, const RECT& suggested);
    void OnCommand(int id, int code);
    LRESULT OnCtlColorStatic(HDC dc, HWND control);
    void OnClose();

    // Makes the labels' fonts for dpi_ and hands them to the controls; the
    // fonts they replace are freed once no control uses them.
    void SetFonts();
    // Puts every control where the twips table places it at dpi_.
    void PlaceControls();

    int Px(int twips) const { return MulDiv(twips, dpi_, 1440); }

    HINSTANCE instance_;
    win32::Win32Platform& platform_;
    UpdateSequence& sequence_;
    HWND hwnd_ = nullptr;
    HWND ok_ = nullptr;
    int dpi_ = 96;
    UniqueFont boldFont_;
    UniqueFont plainFont_;
};

}  // namespace nl
