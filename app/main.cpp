#include <windows.h>

#include "app/startup_split.h"
#include "app/update_sequence.h"
#include "app/update_window.h"
#include "platform/win32/win32_platform.h"

#ifndef NL_PROGRAM_TITLE
#define NL_PROGRAM_TITLE L"NOVA LANTERN Update"
#endif

int WINAPI wWinMain(HINSTANCE instance, HINSTANCE, PWSTR, int showCommand) {
    nl::NoteStartupStep(nl::StartupStep::WinMain);
    // Before anything can load a library: anyone who could drop an update
    // package in the program folder could also drop a look-alike system library.
    nl::win32::HardenProcess();
    nl::NoteStartupStep(nl::StartupStep::LoaderHardened);

    int code = 1;
    try {
        nl::win32::Win32Platform platform(NL_PROGRAM_TITLE);
        nl::UpdateSequence sequence(platform);
        nl::UpdateWindow window(instance, platform, sequence);
        nl::NoteStartupStep(nl::StartupStep::PlatformReady);
        if (window.Create(showCommand)) {
            nl::NoteStartupStep(nl::StartupStep::FirstPaint);
            code = window.RunMessageLoop();
        }
    } catch (...) {
        code = 1;
    }
    // Not through the run-time's exit: that runs every loaded library's
    // detach code, and a component whose entry passed its time limit may
    // wait there for ever (a stop, then the window closed).
    nl::win32::EndProcessAtOnce(static_cast<UINT>(code));
}
