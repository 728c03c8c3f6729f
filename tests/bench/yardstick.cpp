// The yardstick for the updater's memory: what the updater's job asks of any
// program, in the least code. The same manifest (common controls 6), so the
// same controls; one window with a label and a push button; the two
// component libraries beside it loaded and each called on a thread of its
// own, one after the other, as soon as the window is up. Its title then ends
// in " done", so that whoever measures it knows its work is over.
#include <windows.h>

#include <string>

namespace {

constexpr UINT kWork = WM_APP + 1;
constexpr wchar_t kTitle[] = L"Yardstick Window";

DWORD WINAPI RunEntry(LPVOID entry) { return static_cast<DWORD>(reinterpret_cast<HRESULT(WINAPI*)()>(entry)()); }

std::wstring OwnFolder() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, n);
    return folder.substr(0, folder.find_last_of(L'\\'));
}

void CallComponents(HWND window) {
    const std::wstring folder = OwnFolder();
    for (const wchar_t* name : {L"\\Corvane.dll", L"\\Lindrow.dll"}) {
        HMODULE library = LoadLibraryExW((folder + name).c_str(), nullptr,
                                         LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
        if (library == nullptr) continue;
        if (FARPROC entry = GetProcAddress(library, "DllRegisterServer")) {
            DWORD id = 0;
            if (HANDLE thread = CreateThread(nullptr, 0, RunEntry, reinterpret_cast<LPVOID>(entry), 0, &id)) {
                WaitForSingleObject(thread, INFINITE);
                CloseHandle(thread);
            }
        }
        FreeLibrary(library);
    }
    SetWindowTextW(window, (std::wstring(kTitle) + L" done").c_str());
}

LRESULT CALLBACK WindowProc(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case kWork:
        CallComponents(window);
        return 0;
    case WM_DESTROY:
        PostQuitMessage(0);
        return 0;
    default:
        return DefWindowProcW(window, message, wparam, lparam);
    }
}

}  // namespace

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = WindowProc;
    wc.hInstance = instance;
    wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
    wc.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
    wc.lpszClassName = L"YardstickWindow";
    if (!RegisterClassExW(&wc)) return 1;
    HWND window = CreateWindowExW(0, wc.lpszClassName, kTitle, WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, CW_USEDEFAULT,
                                  400, 240, nullptr, nullptr, instance, nullptr);
    if (window == nullptr) return 1;
    CreateWindowExW(0, L"STATIC", L"Label", WS_CHILD | WS_VISIBLE, 20, 20, 300, 20, window, nullptr, instance,
                    nullptr);
    CreateWindowExW(0, L"BUTTON", L"OK", WS_CHILD | WS_VISIBLE | BS_PUSHBUTTON, 150, 120, 80, 28, window,
                    reinterpret_cast<HMENU>(IDOK), instance, nullptr);
    ShowWindow(window, showCommand == SW_HIDE ? SW_SHOWNORMAL : showCommand);
    UpdateWindow(window);
    PostMessageW(window, kWork, 0, 0);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    return 0;
}
