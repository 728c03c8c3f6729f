#include "app/failure_policy.h"

#include <string>

#include "app/update_texts.h"

namespace nl {

int FailurePolicy::OnFailure(const Failure& failure, int failedStep, Retry retry) {
    const bool inUse = failure.Number() == failure_number::kPermissionDenied;
    const bool retried = retry.when == Retry::When::OnEveryFailure ||
                         (retry.when == Retry::When::OnPermissionDenied && inUse);
    if (!retried) {
        Report(failure);
        return failedStep + 1;
    }
    if (inUse) {
        platform_.RunPendingEvents();
    } else {
        Report(failure);
    }
    ++attempts_;
    if (attempts_ >= kAttemptLimit) {
        platform_.ShowMessage(texts::kManualClose, texts::kMessageTitle);
        return kStop;
    }
    if (inUse) platform_.ShowMessage(texts::kPleaseWait, texts::kMessageTitle);
    return retry.from;
}

void FailurePolicy::Report(const Failure& failure) {
    platform_.ShowMessage(texts::kErrorPrefix + failure.Description() + texts::kErrorNumber +
                              std::to_wstring(failure.Number()),
                          texts::kMessageTitle);
}

}  // namespace nl
