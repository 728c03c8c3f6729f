// desktop_keeper.exe: keeps Wine's desktop in use between tests.
//
// Wine ends its desktop process (explorer.exe /desktop) soon after the last
// program on it ends, and the next program to show a window starts it again.
// Started by a program whose output a test reads, that desktop process
// inherits the program's standard handles and holds the pipe open until the
// test's time limit; started by a test, it costs the test its start and is
// named as left running after it (cmake/wine-lane.sh). One hidden window
// that lives as long as the wineserver keeps the desktop up. A second copy
// ends at once.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int) {
    HANDLE once = CreateMutexW(nullptr, FALSE, L"NovaLanternTestDesktopKeeper");
    if (once == nullptr || GetLastError() == ERROR_ALREADY_EXISTS) return 0;
    WNDCLASSW wc{};
    wc.lpfnWndProc = DefWindowProcW;
    wc.hInstance = instance;
    wc.lpszClassName = L"NovaLanternTestDesktopKeeper";
    if (!RegisterClassW(&wc)) return 1;
    // Never shown: nothing to see, nothing that takes the front.
    if (CreateWindowExW(0, wc.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 1, 1, nullptr, nullptr, instance, nullptr) ==
        nullptr)
        return 1;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
    return 0;
}
