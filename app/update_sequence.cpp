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
// Puts the new version in place, keeping the one it replaces as the way back.
constexpr int kReplaceStep = 18;
// Removes the staged copy, before the new version starts.
constexpr int kDeleteStagedStep = 19;
constexpr int kStartStep = 20;
// Brings the started version to the front; once it is there, the kept
// version goes.
constexpr int kActivateStep = 21;
constexpr int kEndStep = 22;
// Puts the kept version back when the new one did not come up; 24 and 25
// start it and bring it to the front.
constexpr int kWayBackStep = 23;
constexpr int kStartPreviousStep = 24;
constexpr int kActivatePreviousStep = 25;
// After the new version was not seen in front: the way back, unless it runs.
constexpr int kNotInFrontStep = 26;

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
    bool back = false;                      // NL6.EXE.previous holds a version that ran before, the way back
    bool stagedRemoved = false;             // NL6.EX_ deleted after the replace
    bool activated = false;                 // the started version's window came to the front
    // The user declined the elevation prompt for the new version's start: no
    // sign that it cannot run, so the way back does not follow.
    bool declined = false;
};

// Where a failure of `step` goes on.
FailurePolicy::Continuation ContinuationOf(int step) {
    switch (step) {
    case kActivateStep:
        // A program that was started is brought to the front again, never
        // started a second time. Not in front: the way back, unless it runs.
        return {kActivateStep, kNotInFrontStep};
    case kWayBackStep:
        // Told once; the run ends with the files as they are.
        return {kWayBackStep, kEndStep};
    case kStartPreviousStep:
        // The previous version, once back, is started and brought to the
        // front again: never replaced by the new one.
        return {kStartPreviousStep, kActivatePreviousStep};
    case kActivatePreviousStep:
        return {kActivatePreviousStep, kEndStep};
    default:
        return {kReplaceStep, step + 1};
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
            // A retry after this run's replace repeats only what came after it.
            if (!state_.replaced) Replace();
            return kDeleteStagedStep;
        case kDeleteStagedStep:
            // Gone before the new version starts, which may look for it to
            // tell whether an update waits. Kept when nothing was replaced.
            if (state_.replaced && !state_.stagedRemoved) {
                RemoveStaged(platform_, Staged());
                state_.stagedRemoved = true;
            }
            return kStartStep;
        case kStartStep:
            state_.task = 0;
            state_.activated = false;
            state_.declined = false;
            state_.task = StartAtUserLevel();
            return kActivateStep;
        case kActivateStep:
            // A failed start has been told; the previous version follows,
            // unless the user declined the start.
            if (state_.task == 0 && state_.back && !state_.declined) return kNotInFrontStep;
            platform_.Activate(state_.task);
            state_.activated = true;
            RemoveKeptQuietly();
            return kEndStep;
        case kNotInFrontStep:
            // One that runs may be starting slowly, or hang behind the
            // system's error dialog: the kept version stays, for the next run
            // to go back to or to remove once a version has come up.
            return state_.back && !state_.declined && !NewVersionRuns() ? kWayBackStep : kEndStep;
        case kWayBackStep:
            GoBack();
            return kStartPreviousStep;
        case kStartPreviousStep:
            state_.task = 0;
            state_.task = StartAtUserLevel();
            return kActivatePreviousStep;
        case kActivatePreviousStep:
            if (state_.task == 0) return kEndStep;  // its failed start has been told
            platform_.Activate(state_.task);
            return kEndStep;
        case kEndStep:
        default:
            platform_.EndProcess();
            return kEnd;
        }
    }

    // Before a stop: a new version put in place that has not come up gives
    // way to the previous one, so that NL6.EXE is a version that ran before.
    void BeforeStop(FailurePolicy& policy) {
        if (!state_.replaced || !state_.back || NewVersionRuns()) return;
        try {
            GoBack();
        } catch (const Failure& failure) {
            // Still held, say: told, and the files stay as they are for the
            // next OK, which goes back or starts the new version again.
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

    // Started from an updater that runs elevated, or as an administrator's
    // account, the program would keep those rights and that profile until
    // closed: it is started as the desktop's user, by the shell's process as
    // its parent, else with the shell's token. Where both are refused, a
    // version started as the updater runs is better than none. A program
    // that asks for administrator rights (740) gets them: from an elevated
    // updater by the direct start, which needs no second prompt; from one
    // that is not, through the system's prompt, as the shell would start it.
    TaskId StartAtUserLevel() {
        const bool elevated = platform_.RunsElevated();
        const ShellLevel shell = platform_.DesktopShellLevel();
        if ((elevated && shell == ShellLevel::User) || shell == ShellLevel::OtherAccount) {
            bool asksForAdministrator = false;
            try {
                return platform_.StartProgramUnderShell(Main());
            } catch (const Failure& failure) {
                // The shell's token would be refused the same way.
                asksForAdministrator = failure.SystemCode() == system_code::kElevationRequired;
            }
            if (!asksForAdministrator) {
                try {
                    return platform_.StartProgramAsShell(Main());
                } catch (const Failure&) {
                    // Told by nobody: the direct start follows, and tells its own failure.
                }
            }
        }
        try {
            return platform_.StartProgram(Main());
        } catch (const Failure& failure) {
            if (elevated || failure.SystemCode() != system_code::kElevationRequired) throw;
        }
        try {
            return platform_.StartProgramThroughPrompt(Main());
        } catch (const Failure& failure) {
            state_.declined = failure.SystemCode() == system_code::kCancelled;
            throw;
        }
    }

    // Step 18: puts the staged version in place of NL6.EXE, and keeps what
    // it replaces as NL6.EXE.previous, the way back until the new version has
    // come up.
    void Replace() {
        const bool mainThere = platform_.FileExists(Main());
        // Hidden, system or read-only, a kept version is still one.
        bool kept = platform_.AnyFileExists(Previous());
        bool keptIsInPlace = false;  // a second name of what is in place
        bool keptStays = false;      // left by an earlier update, and cannot be removed
        // Judged only against a staged version: without one, what was kept
        // is the only version known to have run, and stays until a version
        // has come up.
        if (kept && mainThere && platform_.FileExists(Staged())) {
            if (platform_.SameContent(Staged(), Main())) {
                // Replaced by a run that was cut off, or whose way back failed:
                // what that run kept is the way back. A program it left
                // starting may hold NL6.EXE, and a replace by the same bytes
                // would only meet that hold.
                state_.replaced = state_.back = true;
                return;
            }
            keptIsInPlace = platform_.SameContent(Previous(), Main());
            if (!keptIsInPlace) {
                // Left by an earlier update whose clean-up failed: going back
                // to it would lose the version in place, which is kept afresh.
                // One that cannot be removed leaves the update to go on as it
                // would without a way back.
                try {
                    RemoveKept();
                    kept = false;
                } catch (const Failure&) {
                    keptStays = true;
                }
            }
        }
        // Made only when NL6.EXE could be replaced now: a second name made
        // while a program holds it could not be removed again until it lets go.
        const bool keptNow = mainThere && !kept;
        if (keptNow) platform_.KeepCopy(Main(), Previous());
        state_.back = (kept && !keptStays) || keptNow;
        try {
            platform_.CopyFileOver(Staged(), Main());
        } catch (const Failure&) {
            // Nothing was replaced: a second name of what is in place would
            // only be left behind. Any other kept version stays.
            if (keptNow || keptIsInPlace) {
                RemoveQuietly(Previous());
                state_.back = false;
            }
            throw;
        }
        state_.replaced = true;
    }

    // Step 23: the new version staged again and the kept one back in place.
    // NL6.EXE is whole at every moment: the new version gets its second name
    // before the kept one is renamed over it.
    void GoBack() {
        if (platform_.FileExists(Main()) && !platform_.FileExists(Staged())) platform_.KeepCopy(Main(), Staged());
        platform_.MoveFileOver(Previous(), Main());
        state_.replaced = state_.back = false;
    }

    // The kept version is the update's own file, whatever its attributes.
    void RemoveKept() {
        platform_.ClearReadOnly(Previous());
        platform_.RemoveFile(Previous());
    }

    // Once a version has come up, the kept one goes; one that cannot be
    // removed now stays, and the next run removes it.
    void RemoveKeptQuietly() {
        try {
            if (platform_.AnyFileExists(Previous())) RemoveKept();
        } catch (const Failure&) {
        }
    }

    void RemoveQuietly(const std::wstring& path) {
        try {
            platform_.RemoveFile(path);
        } catch (const Failure&) {
            // Left as it is: a copy of what is in place, which the next run uses or removes.
        }
    }

    // Started counts when its window came up, or when it, or a process it
    // handed over to, still runs without one: only a program whose processes
    // all ended before showing any window did not start.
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
            step = policy.OnFailure(failure, ContinuationOf(step));
        }
        if (step == FailurePolicy::kStop) {
            steps.BeforeStop(policy);
            return RunOutcome::Stopped;
        }
        if (step == kEnd) return RunOutcome::Ended;
    }
}

}  // namespace nl
