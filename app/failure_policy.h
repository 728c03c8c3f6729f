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

    // Where a failed step goes on: a file in use (permission denied) is
    // retried from `retryFrom` after the wait message; any other failure is
    // told and the run goes on with `next`.
    struct Continuation {
        int retryFrom = 0;
        int next = 0;
    };

    explicit FailurePolicy(Platform& platform) : platform_(platform) {}

    // Only permission denied counts toward the limit; at the limit the
    // manual-close text is shown and the run stops.
    [[nodiscard]] int OnFailure(const Failure& failure, Continuation continuation);

    // The error message for `failure`.
    void Report(const Failure& failure);

    [[nodiscard]] std::int16_t Attempts() const noexcept { return attempts_; }

private:
    Platform& platform_;
    std::int16_t attempts_ = 0;  // permission-denied failures of this run
};

}  // namespace nl
