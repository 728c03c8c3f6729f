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
    // A second start of the updater that runs one component's registration:
    // told by what its parent handed over, never by its command line.
    if (auto request = nl::win32::TakeRegistrationRequest())
        nl::win32::RunRegistrationChild(*request, NL_PROGRAM_TITLE);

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
    // Not through the run-time's exit: nothing here needs its clean-up, and
    // it would run every loaded library's detach code.
    nl::win32::EndProcessAtOnce(static_cast<UINT>(code));
}
