#pragma once

#include <cstdint>
#include <string>

#include "platform/platform.h"

namespace nl {

// How long the start waits for a shell window that was there at the OK and
// is gone (Explorer restarting after a crash), and how often it looks.
inline constexpr std::uint32_t kShellReturnWaitMs = 5000;
inline constexpr std::uint32_t kShellReturnPollMs = 100;

// Starts the program at `path` with no rights that the desktop's user lacks.
// An updater that runs elevated, or as another account than the desktop's
// user, starts it as that user: by the shell's process as its parent, else
// with the shell's token. Where neither works, or there is no shell window,
// the same account gets it with a restricted copy of the updater's token;
// another account gets nothing (kNotStartedAsDesktopUser). A program that
// asks for administrator rights (740) gets them: from an elevated updater by
// the direct start, from one that is not through the system's prompt.
// `shellAtOk`: whether a shell window was there when the update began; a
// wait for its return that ends without it clears it, so that a later start
// of the run does not wait again. Throws nl::Failure.
TaskId StartAtUserLevel(Platform& platform, const std::wstring& path, bool& shellAtOk);

}  // namespace nl
