#pragma once

#include <cstdint>

#include "platform/failure.h"
#include "platform/platform.h"

namespace nl {

// Decides how an update run goes on after one of its steps failed.
class FailurePolicy {
public:
    static constexpr int kRetryStep = 18;  // the copy of the staged executable
    static constexpr std::int16_t kAttemptLimit = 5;

    // The step to go on with, or kStop to end the run with the window shown.
    static constexpr int kStop = 0;

    explicit FailurePolicy(Platform& platform) : platform_(platform) {}

    // `mayRetry` false: a permission-denied failure is reported as any other.
    [[nodiscard]] int OnFailure(const Failure& failure, int failedStep, bool mayRetry = true);

    [[nodiscard]] std::int16_t Attempts() const noexcept { return attempts_; }

private:
    Platform& platform_;
    std::int16_t attempts_ = 0;  // permission-denied failures of this run
};

}  // namespace nl
