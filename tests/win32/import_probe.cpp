// Small GUI programs on which check_executable.sh must pass or fail: with the
// updater's resources, and with NL_PROBE_IMPORTS the one system function of
// that name imported. Built, never run.
#include <windows.h>

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
#if defined(NL_PROBE_IMPORTS)
    // Its address alone puts it in the import table.
    void* volatile imported = reinterpret_cast<void*>(&NL_PROBE_IMPORTS);
    return imported == nullptr;
#else
    return 0;
#endif
}
