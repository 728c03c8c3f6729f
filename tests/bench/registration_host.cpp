// The least a registration host does, as the system's own (regsvr32) does
// it in a process of its own: loads the library named on its command line,
// calls DllRegisterServer on a thread with OLE initialised, and ends with
// the entry's status. No window, no box.
#include <windows.h>
#include <ole2.h>

namespace {

DWORD WINAPI RegisterWithOle(LPVOID entry) {
    const HRESULT ole = OleInitialize(nullptr);
    const DWORD status = reinterpret_cast<LPTHREAD_START_ROUTINE>(entry)(nullptr);
    if (SUCCEEDED(ole)) OleUninitialize();
    return status;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR commandLine, int) {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    HMODULE library = LoadLibraryExW(commandLine, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) return 1;
    auto entry = reinterpret_cast<LPTHREAD_START_ROUTINE>(
        reinterpret_cast<void*>(GetProcAddress(library, "DllRegisterServer")));
    if (entry == nullptr) return 2;
    HANDLE thread = CreateThread(nullptr, 0, RegisterWithOle, reinterpret_cast<LPVOID>(entry), 0, nullptr);
    if (thread == nullptr) return 3;
    WaitForSingleObject(thread, INFINITE);
    DWORD status = 0;
    GetExitCodeThread(thread, &status);
    TerminateProcess(GetCurrentProcess(), status);
    return static_cast<int>(status);
}
