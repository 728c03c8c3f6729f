#include "app/update_sequence.h"

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "app/failure_policy.h"
#include "app/update_texts.h"
#include "components/component_installer.h"

namespace nl {
namespace {

constexpr int kEnd = -1;
// Puts the new version in place, keeping the one it replaces.
constexpr int kReplaceStep = 18;
// Brings the started version to the front.
constexpr int kActivateStep = 20;
// Removes the kept version and the staged one once the new version came to the front.
constexpr int kCleanUpStep = 21;
// Puts the kept version back when the new one did not start; 24 and 25 start
// it and bring it to the front.
constexpr int kWayBackStep = 23;

// What one run remembers between its steps.
struct RunState {
    WindowId window = 0;
    TaskId task = 0;
    // Owner of the window to be closed, opened to wait for it; kept past the
    // wait only when it hung and is to be ended.
    std::unique_ptr<OwnedProcess> process;
    WindowId hung = 0;                      // that window, when it stopped answering and is to be ended
    std::vector<WindowId> asked;            // every window asked to close in this run, once each
    bool replaced = false;                  // NL6.EXE holds the staged version
    bool back = false;                      // and NL6.EXE.previous the version it replaced
    bool activated = false;                 // the started version's window came to the front
};

// How a failure of `step` is tried again.
FailurePolicy::Retry RetryOf(int step) {
    using When = FailurePolicy::Retry::When;
    switch (step) {
    case kCleanUpStep:
        // Once the new version is in front, a held file at the clean-up is
        // no reason to replace the program again: that is told, not retried.
        return {When::Never, step};
    case kActivateStep:
    case 24:  // the start of the previous version
    case 25:  // and its activation
        // A program that was started is brought to the front again, never
        // started a second time; the previous version, once back, is started
        // again, never replaced by the new one.
        return {When::OnPermissionDenied, step};
    case kWayBackStep:
        // Left undone, it would leave in place a new version that did not
        // start: every failure is told and the way back is tried again.
        return {When::OnEveryFailure, step};
    default:
        return {When::OnPermissionDenied, kReplaceStep};
    }
}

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
                // Each instance is asked once: one found again, or one too
                // many, is left to the user rather than asked for ever.
                if (AlreadyAsked(state_.window) || state_.asked.size() >= UpdateSequence::kMaxInstances) return 12;
                state_.asked.push_back(state_.window);
                // Opened before the request, so the process cannot vanish or be
                // replaced by another with the same id in between.
                state_.process = platform_.OpenProcessToWait(state_.window);
                if (!platform_.PostCloseRequest(state_.window) && platform_.IsWindow(state_.window)) {
                    // Refused, as to a program running with higher rights: the
                    // request never arrives, and waiting would only cost the
                    // user the whole limit.
                    state_.process.reset();
                    return 12;
                }
            }
            return 3;
        case 3:
            return WaitForClose();
        case 4:
            platform_.RunPendingEvents();
            // An instance has just closed: another one may still run.
            return state_.window != 0 ? NextInstance(5) : 5;
        case 6:
        case 14:
            platform_.RunPendingEvents();
            return step + 1;
        case 5:
            state_.window = platform_.FindWindowByTitle(texts::kApplicationTitle);
            return 6;
        case 7:
            return platform_.IsWindow(state_.window) ? 8 : 14;
        case 8:
            platform_.ShowMessage(texts::kStillRunning, texts::kMessageTitle);
            return 9;
        case 9:
            platform_.TerminateProcessOfWindow(state_.window);
            return 10;
        case 10:
            state_.window = platform_.FindWindowByTitle(texts::kApplicationTitle);
            // A hung program's window has the main-window title, which this
            // search does not look for: if ending it failed, it is still here.
            if (state_.window == 0 && state_.hung != 0 && platform_.IsWindow(state_.hung))
                state_.window = state_.hung;
            return 11;
        case 11:
            if (platform_.IsWindow(state_.window) || HungStillRuns()) return 12;
            // The one ended may not have been the last instance.
            return NextInstance(14);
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
        case kReplaceStep:
            // A retry after this run's replace repeats only the start.
            if (!state_.replaced) Replace();
            return 19;
        case 19:
            state_.task = 0;
            state_.task = StartAtUserLevel();
            return 20;
        case kActivateStep:
            state_.activated = false;
            // A failed start has been told; the previous version follows.
            if (state_.task == 0 && state_.back) return 21;
            platform_.Activate(state_.task);
            state_.activated = true;
            return 21;
        case kCleanUpStep:
            if (!state_.activated) {
                // Not seen in front. One that did not start gives way to the
                // previous version. One that runs may be starting slowly, or
                // hang behind the system's error dialog: what it replaced and
                // the staged copy both stay, for the next run to go back or
                // to remove once a version has come to the front.
                if (state_.back && !NewVersionRuns()) return 23;
                return 22;
            }
            // The kept version goes first: whatever is left, the staged one
            // is still there to repeat the update with.
            if (platform_.FileExists(Previous())) platform_.RemoveFile(Previous());
            if (state_.replaced) RemoveStaged(platform_, Staged());
            return 22;
        case kWayBackStep:
            // The new version could not start: the previous one is put back
            // and started, and the new one stays staged for a later try.
            GoBack();
            return 24;
        case 24:
            state_.task = 0;
            state_.task = StartAtUserLevel();
            return 25;
        case 25:
            if (state_.task == 0) return 22;  // its failed start has been told
            platform_.Activate(state_.task);
            return 22;
        case 22:
        default:
            platform_.EndProcess();
            return kEnd;
        }
    }

    // Before a stop: a new version put in place that does not run gives way
    // to the previous one, so that NL6.EXE is a version that ran before.
    void BeforeStop(FailurePolicy& policy) {
        if (!state_.back || NewVersionRuns()) return;
        try {
            GoBack();
        } catch (const Failure& failure) {
            // Still held, say: told. Both files stay, and the next OK goes
            // back or starts the new version again.
            policy.Report(failure);
        }
    }

private:
    // Step 3: waits for the program asked to close, at most the close limit,
    // and picks the step to go on with.
    int WaitForClose() {
        if (state_.window == 0) return 4;
        std::unique_ptr<OwnedProcess> process = std::move(state_.process);
        // A process that cannot even be opened to wait for is watched by its window.
        const bool gone = process ? process->WaitForExit(UpdateSequence::kCloseWaitMs)
                                  : platform_.WaitForWindowGone(state_.window, UpdateSequence::kCloseWaitMs);
        if (gone) return 4;
        // Still running after the limit. One that still answers is asking the
        // user something, or was told not to close; one whose window is gone
        // may still be saving. Ending either could lose the user's work: they
        // are told to close it themselves, and nothing is touched. Only one
        // that stopped answering is ended, as a window that survived would be.
        if (platform_.IsWindow(state_.window) && !platform_.WindowAnswers(state_.window)) {
            state_.hung = state_.window;
            state_.process = std::move(process);
            return 8;
        }
        return 12;
    }

    // Whether the hung program, still held from the wait, has outlived the
    // forced end: its own end, not only its windows, decides that it is gone.
    bool HungStillRuns() {
        const bool runs = state_.process && !state_.process->WaitForExit(0);
        state_.process.reset();
        state_.hung = 0;
        return runs;
    }

    // After an instance is gone: looks for the main window of a further one,
    // as step 1 does, and asks it in turn (step 2); with none left, goes on
    // with `otherwise`.
    int NextInstance(int otherwise) {
        state_.window = platform_.FindWindowByTitle(texts::kMainWindowTitle);
        return state_.window != 0 ? 2 : otherwise;
    }

    bool AlreadyAsked(WindowId window) const {
        return std::find(state_.asked.begin(), state_.asked.end(), window) != state_.asked.end();
    }

    // Started from an updater that runs elevated, the program would keep the
    // administrator's rights until closed: it is started with the rights of
    // the desktop's shell, the user's own, where those are lower. Where that
    // fails, a version started elevated is better than none.
    TaskId StartAtUserLevel() {
        if (platform_.RunsElevated() && platform_.DesktopShellLevel() == ShellLevel::User) {
            if (const TaskId task = platform_.StartProgramAsShell(Main())) return task;
        }
        return platform_.StartProgram(Main());
    }

    // Step 18: puts the staged version in place of NL6.EXE, and keeps what
    // it replaces as NL6.EXE.previous, the way back until the new version has
    // come to the front.
    void Replace() {
        const bool mainThere = platform_.FileExists(Main());
        bool kept = platform_.FileExists(Previous());
        if (kept && mainThere) {
            if (platform_.SameContent(Staged(), Main())) {
                // Replaced by a run that was cut off, or whose new version was
                // not seen in front: what that run kept is the way back. A
                // program it left starting may hold NL6.EXE, and a replace by
                // the same bytes would only meet that hold.
                state_.replaced = state_.back = true;
                return;
            }
            // A copy of what is in place is as good as a new one. Anything
            // else was kept by an earlier update whose clean-up failed: going
            // back to it would lose the version in place, which is kept afresh.
            if (!platform_.SameContent(Previous(), Main())) {
                platform_.RemoveFile(Previous());
                kept = false;
            }
        }
        // Made only when NL6.EXE could be replaced now: a second name made
        // while a program holds it could not be removed again until it lets go.
        if (mainThere && !kept) platform_.KeepCopy(Main(), Previous());
        try {
            platform_.CopyFileOver(Staged(), Main());
        } catch (const Failure&) {
            // Nothing was replaced: a second name of what is in place would
            // only be left behind. Without NL6.EXE, the one kept before is the
            // only version that ran, and stays.
            if (mainThere) RemoveQuietly(Previous());
            throw;
        }
        state_.replaced = true;
        state_.back = mainThere || kept;
    }

    // Step 23: the kept version back in place of the new one.
    void GoBack() {
        platform_.MoveFileOver(Previous(), Main());
        state_.replaced = state_.back = false;
    }

    void RemoveQuietly(const std::wstring& path) {
        try {
            platform_.RemoveFile(path);
        } catch (const Failure&) {
            // Left as it is: a copy of what is in place, which the next run uses or removes.
        }
    }

    // Started counts when its window came up, or when it still runs without
    // one: a program that ended before showing any window did not start.
    // Where that cannot be told, the previous version is put back: a
    // program that still holds NL6.EXE refuses that, which is told.
    bool NewVersionRuns() {
        return state_.task != 0 && (state_.activated || platform_.IsRunning(state_.task));
    }

    std::wstring Staged() { return platform_.ProgramFolder() + L"\\NL6.EX_"; }
    std::wstring Previous() { return platform_.ProgramFolder() + L"\\NL6.EXE.previous"; }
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
            step = policy.OnFailure(failure, step, RetryOf(step));
        }
        if (step == FailurePolicy::kStop) {
            steps.BeforeStop(policy);
            return RunOutcome::Stopped;
        }
        if (step == kEnd) return RunOutcome::Ended;
    }
}

}  // namespace nl
