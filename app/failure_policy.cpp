#include "app/failure_policy.h"

#include <string>

#include "app/update_texts.h"

namespace nl {

int FailurePolicy::OnFailure(const Failure& failure, Continuation continuation) {
    if (failure.Number() != failure_number::kPermissionDenied) {
        Report(failure);
        return continuation.next;
    }
    platform_.RunPendingEvents();
    ++attempts_;
    if (attempts_ >= kAttemptLimit) {
        platform_.ShowMessage(texts::kManualClose, texts::kMessageTitle);
        return kStop;
    }
    platform_.ShowMessage(texts::kPleaseWait, texts::kMessageTitle);
    return continuation.retryFrom;
}

void FailurePolicy::Report(const Failure& failure) {
    platform_.ShowMessage(texts::kErrorPrefix + failure.Description() + texts::kErrorNumber +
                              std::to_wstring(failure.Number()),
                          texts::kMessageTitle);
}

}  // namespace nl
