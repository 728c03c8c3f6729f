#include "app/failure_policy.h"

#include <string>

#include "app/update_texts.h"

namespace nl {

int FailurePolicy::OnFailure(const Failure& failure, int failedStep, bool mayRetry) {
    if (mayRetry && failure.Number() == failure_number::kPermissionDenied) {
        platform_.RunPendingEvents();
        ++attempts_;
        if (attempts_ >= kAttemptLimit) {
            platform_.ShowMessage(texts::kManualClose, texts::kMessageTitle);
            return kStop;
        }
        platform_.ShowMessage(texts::kPleaseWait, texts::kMessageTitle);
        return kRetryStep;
    }
    platform_.ShowMessage(texts::kErrorPrefix + failure.Description() + texts::kErrorNumber +
                              std::to_wstring(failure.Number()),
                          texts::kMessageTitle);
    return failedStep + 1;
}

}  // namespace nl
