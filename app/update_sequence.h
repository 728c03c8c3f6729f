#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

namespace nl {

enum class RunOutcome {
    Ended,    // the new version was started and the updater ended
    Stopped,  // the run stopped; the window waits for the next OK
    Busy,     // a run was already in progress; nothing was done
};

// The update that the OK button runs: close the main application, install the
// components, replace and start the main executable, end the updater.
class UpdateSequence {
public:
    // How long the main application may take to close after the request.
    // Past it, one that still answers is left to the user, and one that
    // does not is ended. Fixed: the updater reads no settings.
    static constexpr std::uint32_t kCloseWaitMs = 30000;
    // How many instances of the main application one run asks to close. Each
    // is asked once; past this many, one that starts itself again as soon as
    // it is closed would keep the run going for ever, so the rest are left
    // to the user.
    static constexpr std::size_t kMaxInstances = 16;

    explicit UpdateSequence(Platform& platform) : platform_(platform) {}

    RunOutcome Run();

    // True while Run is on the stack, also when it lets window messages run.
    [[nodiscard]] bool Running() const noexcept { return running_; }

private:
    Platform& platform_;
    bool running_ = false;
};

}  // namespace nl
