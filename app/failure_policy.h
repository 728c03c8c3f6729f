#pragma once

#include <cstdint>

#include "platform/failure.h"
#include "platform/platform.h"

namespace nl {

// Decides how an update run goes on after one of its steps failed.
class FailurePolicy {
public:
    static constexpr std::int16_t kAttemptLimit = 5;

    // The step to go on with, or kStop to end the run with the window shown.
    static constexpr int kStop = 0;

    // Which failures of a step are tried again, and from which step.
    struct Retry {
        enum class When {
            Never,               // every failure is reported; the run goes on with the next step
            OnPermissionDenied,  // a file in use: the wait message, then `from`; others as Never
            OnEveryFailure,      // reported (the wait message for a file in use), then `from`
        };
        When when = When::Never;
        int from = 0;  // the step a retried failure goes on with
    };

    explicit FailurePolicy(Platform& platform) : platform_(platform) {}

    // Every retried failure counts toward the limit; at the limit the
    // manual-close text is shown and the run stops.
    [[nodiscard]] int OnFailure(const Failure& failure, int failedStep, Retry retry);

    // The error message for `failure`.
    void Report(const Failure& failure);

    [[nodiscard]] std::int16_t Attempts() const noexcept { return attempts_; }

private:
    Platform& platform_;
    std::int16_t attempts_ = 0;  // retried failures of this run
};

}  // namespace nl
