#include "app/update_window.h"

#include <cmath>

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

}  // namespace

UpdateWindow::~UpdateWindow() {
    if (boldFont_) DeleteObject(boldFont_);
    if (plainFont_) DeleteObject(plainFont_);
}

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

    dpi_ = SystemDpi();
    RECT frame{0, 0, Px(kClientWidth), Px(kClientHeight)};
    AdjustWindowRectEx(&frame, kStyle, FALSE, kExStyle);
    const int width = frame.right - frame.left;
    const int height = frame.bottom - frame.top;
    const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
    const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;

    hwnd_ = CreateWindowExW(kExStyle, kClassName, kCaption, kStyle, x, y, width, height, nullptr, nullptr,
                            instance_, this);
    if (hwnd_ == nullptr) return false;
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
    LOGFONTW bold{};
    bold.lfHeight = -static_cast<LONG>(std::lround(9.6 * dpi_ / 72.0));
    bold.lfWeight = FW_BOLD;
    bold.lfCharSet = DEFAULT_CHARSET;
    bold.lfQuality = CLEARTYPE_QUALITY;
    lstrcpynW(bold.lfFaceName, L"Arial", LF_FACESIZE);
    boldFont_ = CreateFontIndirectW(&bold);

    NONCLIENTMETRICSW metrics{};
    metrics.cbSize = sizeof metrics;
    if (SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof metrics, &metrics, 0))
        plainFont_ = CreateFontIndirectW(&metrics.lfMessageFont);

    for (const ControlLayout& c : kControls) {
        HWND control = CreateWindowExW(0, c.className, c.caption, WS_CHILD | WS_VISIBLE | c.style, Px(c.left),
                                       Px(c.top), Px(c.width), Px(c.height), hwnd_,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance_, nullptr);
        const bool isBold = c.id == kLabel1Id || c.id == kLabel4Id;
        HFONT font = isBold ? boldFont_ : plainFont_;
        if (font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        if (c.id == kOkId) ok_ = control;
    }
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
