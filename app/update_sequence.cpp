#include "app/update_sequence.h"

#include <memory>

#include "app/failure_policy.h"
#include "app/update_texts.h"
#include "components/component_installer.h"

namespace nl {
namespace {

constexpr int kEnd = -1;

// What one run remembers between its steps.
struct RunState {
    WindowId window = 0;
    TaskId task = 0;
    std::unique_ptr<OwnedProcess> process;  // owner of the window to be closed
    bool copied = false;                    // the last copy of the executable succeeded
};

class Steps {
public:
    Steps(Platform& platform, RunState& state)
        : platform_(platform), state_(state), installer_(platform) {}

    // Runs step `step` and returns the next one, FailurePolicy::kStop or kEnd.
    // Throws nl::Failure when the step failed.
    int Run(int step) {
        switch (step) {
        case 1:
            state_.window = platform_.FindWindowByTitle(texts::kMainWindowTitle);
            return 2;
        case 2:
            if (state_.window != 0) {
                // Opened before the request, so the process cannot vanish or be
                // replaced by another with the same id in between.
                state_.process = platform_.OpenProcessOfWindow(state_.window);
                platform_.PostCloseRequest(state_.window);
            }
            return 3;
        case 3:
            if (state_.window != 0 && state_.process) {
                (void)state_.process->WaitForExit(UpdateSequence::kCloseWaitMs);
            }
            state_.process.reset();
            return 4;
        case 4:
        case 6:
        case 14:
            platform_.RunPendingEvents();
            return step + 1;
        case 5:
        case 10:
            state_.window = platform_.FindWindowByTitle(texts::kApplicationTitle);
            return step + 1;
        case 7:
            return platform_.IsWindow(state_.window) ? 8 : 14;
        case 8:
            platform_.ShowMessage(texts::kStillRunning, texts::kMessageTitle);
            return 9;
        case 9:
            if (auto process = platform_.OpenProcessOfWindow(state_.window)) process->Terminate();
            return 10;
        case 11:
            return platform_.IsWindow(state_.window) ? 12 : 14;
        case 12:
            platform_.ShowMessage(texts::kManualClose, texts::kMessageTitle);
            return 13;
        case 13:
            return FailurePolicy::kStop;
        case 15:
            platform_.ShowMessage(texts::kClosed, texts::kMessageTitle);
            return 16;
        case 16:
            (void)installer_.RegisterOCX_Dll(L"Corvane.dll");
            return 17;
        case 17:
            (void)installer_.RegisterOCX_Dll(L"Lindrow.dll");
            return 18;
        case 18:
            state_.copied = false;
            platform_.CopyFileOver(Staged(), Main());
            state_.copied = true;
            return 19;
        case 19:
            // After a failed copy the staged executable is all that holds the
            // new version: keep it.
            if (state_.copied) platform_.RemoveFile(Staged());
            return 20;
        case 20:
            state_.task = platform_.StartProgram(Main());
            return 21;
        case 21:
            platform_.Activate(state_.task);
            return 22;
        default:
            platform_.EndProcess();
            return kEnd;
        }
    }

private:
    std::wstring Staged() { return platform_.ProgramFolder() + L"\\NL6.EX_"; }
    std::wstring Main() { return platform_.ProgramFolder() + L"\\NL6.EXE"; }

    Platform& platform_;
    RunState& state_;
    ComponentInstaller installer_;
};

}  // namespace

RunOutcome UpdateSequence::Run() {
    if (running_) return RunOutcome::Busy;
    running_ = true;
    struct Reset {
        bool& flag;
        ~Reset() { flag = false; }
    } reset{running_};

    RunState state;
    Steps steps(platform_, state);
    FailurePolicy policy(platform_);
    int step = 1;
    for (;;) {
        try {
            step = steps.Run(step);
        } catch (const Failure& failure) {
            step = policy.OnFailure(failure, step);
        }
        if (step == FailurePolicy::kStop) return RunOutcome::Stopped;
        if (step == kEnd) return RunOutcome::Ended;
    }
}

}  // namespace nl
