// The yardstick for the updater's start-up and memory: the window that the
// updater must show, in the least code, built the same way and with the same
// manifest (common controls 6). Its frame, size and centring, its four
// controls in tab order, Label1's and Label4's bold Arial and colours, the
// platform's default GUI font elsewhere; it answers messages, and Enter or
// Space press its button, which does nothing. Nothing else: no hardening of
// the library search, no message font made for the DPI, no DPI functions.
//
//   yardstick.exe [--components] [--split]
// --components: once the window is up, the two component libraries beside it
// are registered one after the other, each in a process of its own by the
// registration host beside it, as the updater's job asks of any program now
// that no component runs in the updater's process; the title then ends in
// " done", so that whoever measures it knows its work is over.
// --split: writes to yardstick-split.txt beside itself when its process was
// created, its wWinMain began and its window was made and shown, as the
// benchmark's build of the updater does.
#include <windows.h>

#include <cmath>
#include <cstdio>
#include <string>

namespace {

constexpr UINT kWork = WM_APP + 1;
constexpr wchar_t kTitle[] = L"Yardstick Window";

// Client area and controls in twips, as the updater's window has them.
constexpr int kClientWidth = 5772, kClientHeight = 3480;
struct Control {
    int id;
    const wchar_t* className;
    const wchar_t* caption;
    DWORD style;
    int left, top, width, height;
    bool bold;
};
constexpr Control kControls[] = {
    {IDOK, L"BUTTON", L"OK", BS_PUSHBUTTON | WS_TABSTOP, 4200, 2520, 1095, 615, false},
    {101, L"STATIC", L"Ardeko's NOVA LANTERN", SS_CENTER | SS_NOPREFIX, 480, 360, 4815, 375, true},
    {102, L"STATIC", L"NOVA LANTERN Update Extracted Successfully.", SS_CENTER | SS_NOPREFIX, 720, 1080, 4335, 255,
     false},
    {104, L"STATIC", L"NL  will now be closed and the new version activated.", SS_LEFT | SS_NOPREFIX, 240, 1560, 5415,
     495, true},
};
constexpr DWORD kStyle = WS_OVERLAPPED | WS_CAPTION | WS_THICKFRAME | WS_CLIPCHILDREN;

double Ms(const FILETIME& time) {
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000.0;
}

double NowMs() {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    return Ms(now);
}

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

// Each component registered as the updater must register it: in a process
// of its own, the registration host beside this program, one after the
// other. So the yardstick's own process, as the updater's, never loads one.
void CallComponents(HWND window) {
    const std::wstring folder = OwnFolder();
    const std::wstring host = folder + L"\\registration_host.exe";
    for (const wchar_t* name : {L"\\Corvane.dll", L"\\Lindrow.dll"}) {
        std::wstring commandLine = L"\"" + host + L"\" " + folder + name;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(host.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            continue;
        WaitForSingleObject(pi.hProcess, INFINITE);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
    SetWindowTextW(window, (std::wstring(kTitle) + L" done").c_str());
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case kWork:
        CallComponents(window);
        return 0;
    case WM_CTLCOLORSTATIC: {
        const HDC dc = reinterpret_cast<HDC>(wparam);
        const int id = GetDlgCtrlID(reinterpret_cast<HWND>(lparam));
        SetTextColor(dc, id == 101 ? RGB(0, 0, 255) : id == 104 ? RGB(255, 0, 0) : GetSysColor(COLOR_BTNTEXT));
        SetBkColor(dc, GetSysColor(COLOR_BTNFACE));
        return reinterpret_cast<LRESULT>(GetSysColorBrush(COLOR_BTNFACE));
    }
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR commandLine, int showCommand) {
    const double winMainMs = NowMs();
    const std::wstring args = commandLine;
    const bool components = args.find(L"--components") != std::wstring::npos;
    const bool split = args.find(L"--split") != std::wstring::npos;

    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"YardstickWindow";
    if (!RegisterClassExW(&wc)) return 1;

    HDC screen = GetDC(nullptr);
    const int dpi = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    const auto px = [dpi](int twips) { return MulDiv(twips, dpi, 1440); };
    RECT frame{0, 0, px(kClientWidth), px(kClientHeight)};
    AdjustWindowRectEx(&frame, kStyle, FALSE, WS_EX_CONTROLPARENT);
    const int width = frame.right - frame.left, height = frame.bottom - frame.top;
    HWND window = CreateWindowExW(WS_EX_CONTROLPARENT, wc.lpszClassName, kTitle, kStyle,
                                  (GetSystemMetrics(SM_CXSCREEN) - width) / 2,
                                  (GetSystemMetrics(SM_CYSCREEN) - height) / 2, width, height, nullptr, nullptr,
                                  instance, nullptr);
    if (window == nullptr) return 1;

    LOGFONTW bold{};
    bold.lfHeight = -static_cast<LONG>(std::lround(9.6 * dpi / 72.0));
    bold.lfWeight = FW_BOLD;
    bold.lfCharSet = DEFAULT_CHARSET;
    lstrcpynW(bold.lfFaceName, L"Arial", LF_FACESIZE);
    const HFONT boldFont = CreateFontIndirectW(&bold);
    const HGDIOBJ defaultFont = GetStockObject(DEFAULT_GUI_FONT);
    HWND ok = nullptr;
    for (const Control& c : kControls) {
        HWND control = CreateWindowExW(0, c.className, c.caption, WS_CHILD | WS_VISIBLE | c.style, px(c.left),
                                       px(c.top), px(c.width), px(c.height), window,
                                       reinterpret_cast<HMENU>(static_cast<INT_PTR>(c.id)), instance, nullptr);
        SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(c.bold ? boldFont : defaultFont), FALSE);
        if (c.id == IDOK) ok = control;
    }
    const double madeMs = NowMs();
    ShowWindow(window, showCommand == SW_HIDE ? SW_SHOWNORMAL : showCommand);
    UpdateWindow(window);
    SetFocus(ok);
    const double shownMs = NowMs();
    if (split) {
        FILETIME created{}, exited{}, kernel{}, user{};
        GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
        if (FILE* f = _wfopen((OwnFolder() + L"\\yardstick-split.txt").c_str(), L"w")) {
            std::fprintf(f, "%.3f %.3f %.3f %.3f\n", Ms(created), winMainMs, madeMs, shownMs);
            std::fclose(f);
        }
    }
    if (components) PostMessageW(window, kWork, 0, 0);

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (IsDialogMessageW(window, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    DeleteObject(boldFont);
    return 0;
}
