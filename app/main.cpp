#include <windows.h>

#include "app/update_sequence.h"
#include "app/update_window.h"
#include "platform/win32/win32_platform.h"

#ifndef NL_PROGRAM_TITLE
#define NL_PROGRAM_TITLE L"NOVA LANTERN Update"
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    // Before anything can load a library: libraries are looked for in the
    // system folder only, never in the program folder, where anyone who could
    // drop an update package could also drop a look-alike system library.
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    SetDllDirectoryW(L"");
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);

    try {
        nl::win32::Win32Platform platform(NL_PROGRAM_TITLE);
        nl::UpdateSequence sequence(platform);
        nl::UpdateWindow window(instance, platform, sequence);
        if (!window.Create(showCommand)) return 1;
        return window.RunMessageLoop();
    } catch (...) {
        return 1;
    }
}
