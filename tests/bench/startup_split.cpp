// The benchmark's build of the updater notes when each step of its start-up
// was reached, on the clock that the system gives process creation times in,
// and after the first paint writes them to startup-split.txt beside itself,
// one line: process created, wWinMain, loader hardened, platform ready,
// window made, first paint (milliseconds).
#include "app/startup_split.h"

#include <windows.h>

#include <cstdio>
#include <string>

namespace nl {
namespace {

double Ms(const FILETIME& time) {
    return ((static_cast<ULONGLONG>(time.dwHighDateTime) << 32) | time.dwLowDateTime) / 10000.0;
}

double g_marks[5] = {};  // by StartupStep

}  // namespace

void NoteStartupStep(StartupStep step) {
    FILETIME now{};
    GetSystemTimePreciseAsFileTime(&now);
    g_marks[static_cast<int>(step)] = Ms(now);
    if (step != StartupStep::FirstPaint) return;

    FILETIME created{}, exited{}, kernel{}, user{};
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring file(path, n);
    file = file.substr(0, file.find_last_of(L'\\')) + L"\\startup-split.txt";
    if (FILE* f = _wfopen(file.c_str(), L"w")) {
        std::fprintf(f, "%.3f", Ms(created));
        for (double mark : g_marks) std::fprintf(f, " %.3f", mark);
        std::fprintf(f, "\n");
        std::fclose(f);
    }
}

}  // namespace nl
