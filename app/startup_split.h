#pragma once

// Time stamps of the start-up, for the benchmark's own build of the updater
// (NL_STARTUP_SPLIT defined). In every other build they are nothing at all:
// the updater writes nothing and prints nothing.

namespace nl {

enum class StartupStep { WinMain, LoaderHardened, PlatformReady, WindowMade, FirstPaint };

#ifdef NL_STARTUP_SPLIT
// Notes when `step` was reached; at FirstPaint, the last, writes them all.
void NoteStartupStep(StartupStep step);
#else
inline void NoteStartupStep(StartupStep) {}
#endif

}  // namespace nl
