#include "app/update_sequence.h"

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "app/failure_policy.h"
#include "app/update_texts.h"
#include "app/user_level_start.h"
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
// After the new version was not seen in front: the way back, only when it
// was shown unable to run.
constexpr int kNotInFrontStep = 26;

// How long the new version is watched after every process it started has
// ended without a window: a shell, a broker or a scheduled task may start
// the program proper a second or more later, from NL6.EXE.
constexpr std::uint64_t kWatchAfterEndMs = 5000;
// How often the watch looks for NOVA LANTERN.
constexpr std::uint32_t kWatchPollMs = 250;

// The system's codes of a start refused because the file is not a program
// that this Windows runs: missing (2, 3), no valid program (11, 191, 193),
// marked invalid (192), made for another machine (216), blocked as a threat
// (225, 226), an image that fails its hash (577), blocked by policy (1260,
// 4551), damaged (1392). Rights (740, 5) and a file in use (32) are not
// among them: another start may well succeed.
bool RefusedAsNoProgram(std::uint32_t systemCode) {
    switch (systemCode) {
    case 2: case 3: case 11: case 191: case 192: case 193: case 216: case 225: case 226: case 577: case 1260:
    case 1392: case 4551:
        return true;
    default:
        return false;
    }
}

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
    bool unableToRun = false;               // the new version was shown unable to run: the way back follows
    bool shellAtOk = false;                 // the desktop's shell window was there when the run began
};

// Where a failure of `step` goes on.
FailurePolicy::Continuation ContinuationOf(int step) {
    switch (step) {
    case kActivateStep:
        // A program that was started is brought to the front again, never
        // started a second time. Not in front: the way back, only on proof.
        return {kActivateStep, kNotInFrontStep};
    case kWayBackStep:
        // Told once; the run ends with the files as they are. (Its renames
        // refused as in use end the run quietly before it gets here.)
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
            state_.unableToRun = false;
            try {
                state_.task = StartAtUserLevel(platform_, Main(), state_.shellAtOk);
            } catch (const Failure& failure) {
                // The first proof that it cannot run: this Windows does not
                // take the file for a program it runs.
                state_.unableToRun =
                    state_.back && RefusedAsNoProgram(failure.SystemCode()) && KeptIsAnotherVersion();
                throw;
            }
            return kActivateStep;
        case kActivateStep:
            // That start has been told; the previous version follows.
            if (state_.task == 0 && state_.unableToRun) return kNotInFrontStep;
            ActivateNewVersion();
            RemoveKeptQuietly();
            return kEndStep;
        case kNotInFrontStep:
            // Anything else may be a version that runs: starting slowly,
            // hanging behind the system's error dialog, handed over to a
            // program that starts it later, or refused for rights. The kept
            // version stays, for the next run to go back to or to remove
            // once a version has come up. The proof is checked again, as the
            // box took its time.
            return state_.unableToRun && !NewVersionShowsLife() ? kWayBackStep : kEndStep;
        case kWayBackStep:
            return GoBack() ? kStartPreviousStep : kEndStep;
        case kStartPreviousStep:
            state_.task = 0;
            state_.task = StartAtUserLevel(platform_, Main(), state_.shellAtOk);
            return kActivatePreviousStep;
        case kActivatePreviousStep:
            if (state_.task == 0) return kEndStep;  // its failed start has been told
            platform_.Activate(state_.task, texts::kMainWindowTitle);
            return kEndStep;
        case kEndStep:
        default:
            platform_.EndProcess();
            return kEnd;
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

    // Step 18: puts the staged version in place of NL6.EXE, and keeps what
    // it replaces as NL6.EXE.previous, the way back until the new version has
    // come up.
    void Replace() {
        const std::wstring previous = Previous();
        const bool mainThere = platform_.FileExists(Main());
        const bool stagedThere = platform_.FileExists(Staged());
        // Hidden, system or read-only, a kept version is still one.
        bool kept = platform_.AnyFileExists(previous);
        bool keptIsInPlace = false;  // a second name of what is in place
        bool keptStays = false;      // left by an earlier update, and cannot be removed
        // Judged only against a staged version: without one, what was kept
        // is the only version known to have run, and stays until a version
        // has come up.
        if (kept && mainThere && stagedThere) {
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
        // while a program holds it could not be removed again until it lets
        // go. Nor without a staged version: nothing would replace it.
        bool keptNow = mainThere && !kept && stagedThere;
        if (keptNow) {
            const std::wstring main = Main();
            try {
                platform_.KeepCopy(main, previous);
            } catch (const Failure& failure) {
                // Held: the replace would be refused too, and the policy
                // waits for it. Anything else (a folder of that name, say)
                // costs only the way back: the update goes on without one.
                if (failure.Number() == failure_number::kPermissionDenied) throw;
                keptNow = false;
            }
        }
        state_.back = (kept && !keptStays) || keptNow;
        try {
            platform_.CopyFileOver(Staged(), Main());
        } catch (const Failure&) {
            // Nothing was replaced: a second name of what is in place would
            // only be left behind. Any other kept version stays.
            if (keptNow || keptIsInPlace) {
                RemoveQuietly(previous);
                state_.back = false;
            }
            throw;
        }
        state_.replaced = true;
    }

    // Step 23: the new version staged again and the kept one back in place.
    // NL6.EXE is whole at every moment: the new version gets its second name
    // before the kept one is renamed over it. Returns false where either
    // rename is refused as in use: a program holds NL6.EXE, the new version
    // itself most likely. That is a sign of life: the new version stays in
    // place, and the run ends quietly.
    bool GoBack() {
        const std::wstring main = Main(), staged = Staged(), previous = Previous();
        const auto inUse = [](const Failure& failure) {
            return failure.Number() == failure_number::kPermissionDenied;
        };
        bool stagedNow = false;
        if (platform_.FileExists(main) && !platform_.FileExists(staged)) {
            try {
                platform_.KeepCopy(main, staged);
            } catch (const Failure& failure) {
                if (inUse(failure)) return false;
                throw;
            }
            stagedNow = true;
        }
        try {
            platform_.MoveFileOver(previous, main);
        } catch (const Failure& failure) {
            if (!inUse(failure)) throw;
            // A second name of the new version would stage it again for a
            // later update.
            if (stagedNow) RemoveQuietly(staged);
            return false;
        }
        state_.replaced = state_.back = false;
        return true;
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

    // Whether the kept version is another than the one in place, to go back
    // to. A run that replaced NL6.EXE but could keep nothing, and was cut off
    // before NL6.EX_ went, leaves the staged bytes in both, and the next run
    // keeps a second name of the new version: going back to it would start
    // the same version again. Asked only once the new version is shown
    // unable to run, so that an update that runs reads neither file again.
    // One that cannot be read is taken for another, as without this look:
    // the way back then meets the same failure, and it is told there.
    bool KeptIsAnotherVersion() {
        bool same = false;
        try {
            same = platform_.SameContent(Previous(), Main());
        } catch (const Failure&) {
            return true;
        }
        if (same) {
            RemoveKeptQuietly();
            state_.back = false;
        }
        return !same;
    }

    // Step 21 for the new version. Where it fails, the second proof is
    // judged before the failure is told, so that the watch follows at once
    // on the activation's wait.
    void ActivateNewVersion() {
        const std::uint64_t began = platform_.NowMs();
        try {
            platform_.Activate(state_.task, texts::kMainWindowTitle);
        } catch (const Failure& failure) {
            if (state_.back && state_.task != 0 && failure.Number() != failure_number::kPermissionDenied)
                state_.unableToRun = EndedWithoutComingUp(began) && KeptIsAnotherVersion();
            throw;
        }
    }

    // The second proof that the new version cannot run: every process of
    // its family has ended before any showed a window, and nothing of
    // NOVA LANTERN came up from the program folder after that, watched for
    // kWatchAfterEndMs after they were seen ended and at least until the
    // activation's limit is over. A moment in which nothing runs is no proof.
    bool EndedWithoutComingUp(std::uint64_t activationBegan) {
        if (platform_.IsRunning(state_.task)) return false;
        const std::uint64_t until =
            std::max(platform_.NowMs() + kWatchAfterEndMs, activationBegan + kActivateLimitMs);
        return !SeenBefore(platform_, until, kWatchPollMs,
                           [&] { return platform_.NovaLanternRuns(texts::kMainWindowTitle); });
    }

    // Anything of the new version that runs now, or of NOVA LANTERN from
    // the program folder.
    bool NewVersionShowsLife() {
        return (state_.task != 0 && platform_.IsRunning(state_.task)) ||
               platform_.NovaLanternRuns(texts::kMainWindowTitle);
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
    state.shellAtOk = platform_.ShellWindowPresent();
    Steps steps(platform_, state);
    FailurePolicy policy(platform_);
    int step = 1;
    for (;;) {
        try {
            step = steps.Run(step);
        } catch (const Failure& failure) {
            step = policy.OnFailure(failure, ContinuationOf(step));
        }
        // A stop leaves the files as the run left them: a new version put
        // in place keeps its way back beside it, and the next OK starts and
        // judges it.
        if (step == FailurePolicy::kStop) return RunOutcome::Stopped;
        if (step == kEnd) return RunOutcome::Ended;
    }
}

}  // namespace nl
