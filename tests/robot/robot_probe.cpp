// A program with known behaviour for the robot's own tests.
//
//   robot_probe.exe [--window TITLE] [--box TITLE TEXT]... [--then exit:N|stay]
//
// With --window it first shows a window with an OK button (id 1, focused)
// and waits for it; then it shows each box in turn (owned by the window,
// if any), then exits with code N (default 0) or stays until closed.
// It never lives longer than two minutes.
#include <windows.h>
#include <shellapi.h>

#include <string>
#include <utility>
#include <vector>

namespace {

constexpr UINT kShowBoxes = WM_APP + 1;
constexpr UINT kLifetimeMs = 120000;

std::wstring g_title;
std::vector<std::pair<std::wstring, std::wstring>> g_boxes;
bool g_stay = false;
int g_exitCode = 0;

// Shows the boxes, then ends the program unless it is to stay.
void ShowBoxes(HWND owner) {
    for (const auto& [title, text] : g_boxes) MessageBoxW(owner, text.c_str(), title.c_str(), MB_OK);
    if (!g_stay) PostQuitMessage(g_exitCode);
}

LRESULT CALLBACK WindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    switch (msg) {
    case WM_COMMAND:
        if (LOWORD(wParam) == IDOK) {
            EnableWindow(GetDlgItem(hwnd, IDOK), FALSE);
            PostMessageW(hwnd, kShowBoxes, 0, 0);
        }
        return 0;
    case kShowBoxes:
        ShowBoxes(hwnd);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(g_exitCode);
        return 0;
    default:
        return DefWindowProcW(hwnd, msg, wParam, lParam);
    }
}

bool Parse(int argc, wchar_t** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::wstring arg = argv[i];
        if (arg == L"--window" && i + 1 < argc) {
            g_title = argv[++i];
        } else if (arg == L"--box" && i + 2 < argc) {
            g_boxes.emplace_back(argv[i + 1], argv[i + 2]);
            i += 2;
        } else if (arg == L"--then" && i + 1 < argc) {
            const std::wstring then = argv[++i];
            if (then == L"stay") {
                g_stay = true;
            } else if (then.starts_with(L"exit:") && then.size() > 5) {
                g_exitCode = _wtoi(then.c_str() + 5);
            } else {
                return false;
            }
        } else {
            return false;
        }
    }
    return true;
}

}  // namespace

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const bool parsed = argv != nullptr && Parse(argc, argv);
    if (argv != nullptr) LocalFree(argv);
    if (!parsed) return 100;

    SetTimer(nullptr, 0, kLifetimeMs, nullptr);
    HWND hwnd = nullptr;
    if (!g_title.empty()) {
        WNDCLASSEXW wc{};
        wc.cbSize = sizeof wc;
        wc.lpfnWndProc = WindowProc;
        wc.hInstance = instance;
        wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
        wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
        wc.lpszClassName = L"NovaLanternRobotProbe";
        if (!RegisterClassExW(&wc)) return 101;
        hwnd = CreateWindowExW(WS_EX_CONTROLPARENT, wc.lpszClassName, g_title.c_str(), WS_OVERLAPPEDWINDOW,
                               CW_USEDEFAULT, CW_USEDEFAULT, 320, 160, nullptr, nullptr, instance, nullptr);
        if (hwnd == nullptr) return 102;
        HWND ok = CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON, 110,
                                  60, 90, 28, hwnd, reinterpret_cast<HMENU>(static_cast<INT_PTR>(IDOK)), instance,
                                  nullptr);
        ShowWindow(hwnd, show);
        SetFocus(ok);
    } else {
        ShowBoxes(nullptr);
    }

    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER && msg.hwnd == nullptr) break;  // lifetime over
        if (hwnd != nullptr && IsDialogMessageW(hwnd, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return msg.message == WM_QUIT ? static_cast<int>(msg.wParam) : 103;
}
