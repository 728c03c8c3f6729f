#include "app/update_window.h"

#include <cmath>
#include <utility>

#include "app/startup_split.h"

namespace nl {
namespace {

// Client area and controls, in twips (1440 per inch).
constexpr int kClientWidth = 5772;
constexpr int kClientHeight = 3480;

struct ControlLayout {
    int id;
    const wchar_t* className;
    const wchar_t* caption;
    DWORD style;
    int left, top, width, height;
};

// In tab order; only the button takes the focus.
constexpr ControlLayout kControls[] = {
    {UpdateWindow::kOkId, L"BUTTON", L"OK", BS_PUSHBUTTON | WS_TABSTOP, 4200, 2520, 1095, 615},
    {UpdateWindow::kLabel1Id, L"STATIC", L"Ardeko's NOVA LANTERN", SS_CENTER | SS_NOPREFIX, 480, 360, 4815, 375},
    {UpdateWindow::kLabel2Id, L"STATIC", L"NOVA LANTERN Update Extracted Successfully.", SS_CENTER | SS_NOPREFIX,
     720, 1080, 4335, 255},
    {UpdateWindow::kLabel4Id, L"STATIC", L"NL  will now be closed and the new version activated.",
     SS_LEFT | SS_NOPREFIX, 240, 1560, 5415, 495},
};

constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME | WS_CLIPCHILDREN;
constexpr DWORD kExStyle = WS_EX_CONTROLPARENT;

int SystemDpi() {
    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    return dpi > 0 ? dpi : 96;
}

// The DPI functions came with Windows 10 1607: looked up at run time, so that
// the updater still starts where they are missing (there the process is only
// system-DPI aware, and a window's DPI is the system's).
template <class Function>
Function User32Function(const char* name) {
    return win32::SystemFunction<Function>(L"user32.dll", name);
}

using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
using SystemParametersInfoForDpiFunction = BOOL(WINAPI*)(UINT, UINT, void*, UINT, UINT);

int WindowDpi(HWND window, int fallback) {
    if (const auto getDpiForWindow = User32Function<GetDpiForWindowFunction>("GetDpiForWindow")) {
        if (const UINT dpi = getDpiForWindow(window)) return static_cast<int>(dpi);
    }
    return fallback;
}

UniqueFont MakeBoldFont(int dpi) {
    LOGFONTW bold{};
    bold.lfHeight = -static_cast<LONG>(std::lround(9.6 * dpi / 72.0));
    bold.lfWeight = FW_BOLD;
    bold.lfCharSet = DEFAULT_CHARSET;
    bold.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(bold.lfFaceName, L"Arial", LF_FACESIZE);
    return UniqueFont(CreateFontIndirectW(&bold));
}

// The system's message font as it is at `dpi`.
UniqueFont MakeMessageFont(int dpi) {
    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    BOOL ok = FALSE;
    if (const auto forDpi = User32Function<SystemParametersInfoForDpiFunction>("SystemParametersInfoForDpi")) {
        ok = forDpi(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0, static_cast<UINT>(dpi));
    } else {
        // Without it the window's DPI is the system's, which this one gives.
        ok = SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0);
    }
    return UniqueFont(ok ? CreateFontIndirectW(&metrics.lfMessageFont) : nullptr);
}

bool IsBold(int id) { return id == UpdateWindow::kLabel1Id || id == UpdateWindow::kLabel4Id; }

}  // namespace

bool UpdateWindow::Create(int showCommand) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance_;
    wc.hIcon = LoadIconW(instance_, MAKEINTRESOURCEW(1));
    wc.hIconSm = wc.hIcon;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = kClassName;
    if (!RegisterClassExW(&wc)) return false;

    // Sized for the system DPI at first. The monitor the window opens on may
    // have another; the window knows it once it exists (OnCreate), and is
    // sized again for it before it shows.
    const int systemDpi = SystemDpi();
    dpi_ = systemDpi;
    RECT frame{0, 0, Px(kClientWidth), Px(kClientHeight)};
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    int width = frame.right - frame.left;
    int height = frame.bottom - frame.top;
    const int screenWidth = GetSystemMetrics(SM_CXSCREEN);
    const int screenHeight = GetSystemMetrics(SM_CYSCREEN);

    hwnd_ = CreateWindowExW(kExStyle, kClassName, kCaption, kStyle, (screenWidth - width) / 2,
                            (screenHeight - height) / 2, width, height, nullptr, nullptr, instance_, this);
    if (hwnd_ == nullptr) return false;
    if (dpi_ != systemDpi) {
        // The frame as the system draws it at this DPI, around the client area.
        RECT window, client;
        GetWindowRect(hwnd_, &window);
        GetClientRect(hwnd_, &client);
        width = Px(kClientWidth) + (window.right - window.left) - client.right;
        height = Px(kClientHeight) + (window.bottom - window.top) - client.bottom;
        SetWindowPos(hwnd_, nullptr, (screenWidth - width) / 2, (screenHeight - height) / 2, width, height,
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    NoteStartupStep(StartupStep::WindowMade);
    platform_.SetOwner(hwnd_);
    ShowWindow(hwnd_, showCommand == SW_HIDE ? SW_SHOWNORMAL : showCommand);
    ::UpdateWindow(hwnd_);
    SetFocus(ok_);
    return true;
}

int UpdateWindow::RunMessageLoop() {
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(hwnd_, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return static_cast<int>(msg.wParam);
}

LRESULT CALLBACK UpdateWindow::WindowProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    UpdateWindow* self = nullptr;
    if (message == WM_NCCREATE) {
        self = static_cast<UpdateWindow*>(reinterpret_cast<CREATESTRUCTW*>(lParam)->lpCreateParams);
        self->hwnd_ = hwnd;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
    } else {
        self = reinterpret_cast<UpdateWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
    }
    if (self == nullptr) return DefWindowProcW(hwnd, message, wParam, lParam);
    if (message == WM_NCDESTROY) SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
    // No exception may unwind through the system's dispatcher.
    try {
        return self->HandleMessage(message, wParam, lParam);
    } catch (...) {
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
}

LRESULT UpdateWindow::HandleMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
    case WM_CREATE:
        OnCreate();
        return 0;
    case WM_COMMAND:
        OnCommand(LOWORD(wParam), HIWORD(wParam));
        return 0;
    case WM_DPICHANGED:
        OnDpiChanged(HIWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
        return 0;
    case WM_CTLCOLORSTATIC:
        return OnCtlColorStatic(reinterpret_cast<HDC>(wParam), reinterpret_cast<HWND>(lParam));
    case WM_ACTIVATE:
    case WM_SETFOCUS:
        // The button is the only control that takes the focus; give it back
        // whenever the window gets it, as a dialog box would.
        if (message == WM_SETFOCUS || LOWORD(wParam) != WA_INACTIVE) SetFocus(ok_);
        return 0;
    case WM_CLOSE:
        OnClose();
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(hwnd_, message, wParam, lParam);
    }
}

void UpdateWindow::OnCreate() {
    dpi_ = WindowDpi(hwnd_, dpi_);
    for (const ControlLayout& c : kControls) {
        HWND control = CreateWindowExW(0, c.className, c.caption, WS_CHILD | WS_VISIBLE | c.style, Px(c.left),
                                       Px(c.top), Px(c.width), Px(c.height), hwnd_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance_, nullptr);
        if (c.id == kOkId) ok_ = control;
    }
    SetFonts();
}

void UpdateWindow::OnDpiChanged(int dpi, const RECT& suggested) {
    // The window moved to a monitor of another scale, or its scale changed.
    dpi_ = dpi;
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    PlaceControls();
    SetFonts();
}

void UpdateWindow::SetFonts() {
    UniqueFont bold = MakeBoldFont(dpi_);
    UniqueFont plain = MakeMessageFont(dpi_);
    // A font that could not be made leaves its controls in the system font,
    // never in a font freed below.
    for (const ControlLayout& c : kControls) {
        HFONT font = IsBold(c.id) ? bold.get() : plain.get();
        SendMessageW(GetDlgItem(hwnd_, c.id), WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    boldFont_ = std::move(bold);
    plainFont_ = std::move(plain);
}

void UpdateWindow::PlaceControls() {
    // No change of order: the order of the controls is their tab order.
    for (const ControlLayout& c : kControls)
        SetWindowPos(GetDlgItem(hwnd_, c.id), nullptr, Px(c.left), Px(c.top), Px(c.width), Px(c.height),
                     SWP_NOZORDER | SWP_NOACTIVATE);
}

void UpdateWindow::OnCommand(int id, int code) {
    if (id != kOkId || code != BN_CLICKED) return;  // Escape arrives as IDCANCEL: nothing to do
    (void)sequence_.Run();
}

LRESULT UpdateWindow::OnCtlColorStatic(HDC dc, HWND control) {
    // Label1 and Label4 have fixed colours; Label2 is drawn like any text on
    // the button face, so that it stays readable under any colour scheme.
    const int id = GetDlgCtrlID(control);
    if (id == kLabel1Id) {
        SetTextColor(dc, RGB(0, 0, 255));
    } else if (id == kLabel4Id) {
        SetTextColor(dc, RGB(255, 0, 0));
    } else {
        SetTextColor(dc, GetSysColor(COLOR_BTNTEXT));
    }
    SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
    return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
}

void UpdateWindow::OnClose() {
    // A run is never cut off halfway; it ends the program itself or returns.
    if (sequence_.Running()) return;
    DestroyWindow(hwnd_);
}

}  // namespace nl
