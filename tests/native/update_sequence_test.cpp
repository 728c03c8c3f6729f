#include "app/update_sequence.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "app/update_texts.h"
#include "app/user_level_start.h"
#include "tests/native/fake_platform.h"

namespace nl {
namespace {

using test::FakePlatform;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

const std::wstring kClosedBox = std::wstring(L"message NOVA LANTERN|") + texts::kClosed;
const std::wstring kStillBox = std::wstring(L"message NOVA LANTERN|") + texts::kStillRunning;
const std::wstring kManualBox = std::wstring(L"message NOVA LANTERN|") + texts::kManualClose;
const std::wstring kWaitBox = L"message NOVA LANTERN|Please wait a few seconds and press OK again.";
std::wstring ErrorBox(const std::wstring& rest) { return L"message NOVA LANTERN|Update NOVA LANTERN Error: " + rest; }

// Both components installed for the first time, in order.
const std::vector<std::wstring> kComponents = {
    L"mkdir ArdekoSys",
    L"copy Corvane.dll -> ArdekoSys\\Corvane.dll", L"delete Corvane.dll",
    L"child register ArdekoSys\\Corvane.dll", L"run DllRegisterServer ArdekoSys\\Corvane.dll",
    L"copy Lindrow.dll -> ArdekoSys\\Lindrow.dll", L"delete Lindrow.dll",
    L"child register ArdekoSys\\Lindrow.dll", L"run DllRegisterServer ArdekoSys\\Lindrow.dll",
};
// The version in place keeps a second name until the new one has come up;
// the staged one is gone before the new one starts.
const std::wstring kKeep = L"keep NL6.EXE as NL6.EXE.previous";
const std::wstring kDeleteStaged = L"delete NL6.EX_";
const std::vector<std::wstring> kReplaceAndStart = {
    kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000",
    L"delete NL6.EXE.previous", L"end",
};
// The new version put in place, and its start told as failed.
const std::vector<std::wstring> kNewVersionNotStarted = {
    kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE",
    L"message NOVA LANTERN|Update NOVA LANTERN Error: Invalid procedure call or argument Error Number: 5"};
// The way back: the new version staged again, the kept one back in place.
const std::vector<std::wstring> kWayBack = {L"keep NL6.EXE as NL6.EX_", L"move NL6.EXE.previous -> NL6.EXE"};

std::vector<std::wstring> Join(std::initializer_list<std::vector<std::wstring>> parts) {
    std::vector<std::wstring> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Pending events run before each look at the main application and before
// each retry: a window that did not answer them would not close.
const std::wstring kYield = L"yield";
// What a run shows when no main application runs.
const std::vector<std::wstring> kNotRunning = {kYield, kYield, kYield, kClosedBox};

// The calls that matter: everything but library loads and the waits of a
// registration (the installer's tests follow those).
std::vector<std::wstring> Transcript(const FakePlatform& fake) {
    std::vector<std::wstring> out;
    for (const auto& c : fake.calls)
        if (c.rfind(L"load ", 0) != 0 && c.rfind(L"wait child ", 0) != 0 && c.rfind(L"wait entry ", 0) != 0)
            out.push_back(c);
    return out;
}

// A program folder as the update package leaves it.
void Stage(FakePlatform& f) {
    f.libraries["component"] = {};
    f.AddFile(L"NL6.EXE", "old-exe");
    f.AddFile(L"NL6.EX_", "new-exe");
    f.AddFile(L"Corvane.dll", "component");
    f.AddFile(L"Lindrow.dll", "component");
}

// A program of another user, to an updater elevated as an administrator's
// account: it may not be opened at all.
const FakePlatform::Process kOfAnotherUser{.canWait = false, .canEnd = false, .canQuery = false};

void AddBothWindows(FakePlatform& f, int pid) {
    f.AddWindow(texts::kMainWindowTitle, pid);
    f.AddWindow(texts::kApplicationTitle, pid);
}

// The whole update after the one NOVA LANTERN running, asked to close, was
// seen gone by `wait`.
std::vector<std::wstring> ClosedAfter(const std::wstring& wait) {
    return Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", wait, kYield, kYield, kYield, kClosedBox},
                 kComponents, kReplaceAndStart});
}

struct Scenario {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    RunOutcome outcome;
    std::vector<std::wstring> transcript;
};

void PrintTo(const Scenario& s, std::ostream* os) { *os << s.name; }

class UpdateScenario : public ::testing::TestWithParam<Scenario> {};

TEST_P(UpdateScenario, ShowsAndDoesExactlyThis) {
    FakePlatform fake;
    Stage(fake);
    GetParam().arrange(fake);
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), GetParam().outcome);
    EXPECT_THAT(Transcript(fake), ElementsAreArray(GetParam().transcript));
    EXPECT_EQ(fake.ended, GetParam().outcome == RunOutcome::Ended);
}

const Scenario kScenarios[] = {
    {"NotRunning", [](FakePlatform&) {}, RunOutcome::Ended,
     Join({kNotRunning, kComponents, kReplaceAndStart})},

    {"ClosesOnRequest",
     [](FakePlatform& f) { f.AddWindow(texts::kMainWindowTitle, f.AddProcess({})); }, RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, kYield, kYield, kClosedBox},
           kComponents, kReplaceAndStart})},

    {"WindowWithoutTrailingBlankIsEnded",
     [](FakePlatform& f) { f.AddWindow(texts::kApplicationTitle, f.AddProcess({})); }, RunOutcome::Ended,
     Join({{kYield, kYield, kStillBox, L"terminate 100", kYield, kClosedBox}, kComponents, kReplaceAndStart})},

    // Past the limit a program that still answers is asking the user
    // something or refused to close: ending it could lose their work.
    {"StillAnsweringAfterTheLimitIsLeftToTheUser",
     [](FakePlatform& f) {
         const int pid = f.AddProcess({.onClose = FakePlatform::OnClose::Ignore});
         f.AddWindow(texts::kMainWindowTitle, pid);
         f.AddWindow(texts::kApplicationTitle, pid);
     },
     RunOutcome::Stopped, {L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", L"probe 100", kManualBox}},

    {"WindowGoneButProcessStillRunningIsLeftToTheUser",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.onClose = FakePlatform::OnClose::DropWindows}));
     },
     RunOutcome::Stopped, {L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kManualBox}},

    {"HungAfterTheRequestIsEndedThenClosed",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.onClose = FakePlatform::OnClose::Hang}));
     },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", L"probe 100", kStillBox,
            L"terminate 100", L"wait 100 0", kYield, kClosedBox},
           kComponents, kReplaceAndStart})},

    // Its window has the main-window title, which the search after the
    // forced end does not look for; it must not pass for closed.
    {"HungThatCannotBeEndedIsNeverReportedClosed",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle,
                     f.AddProcess({.onClose = FakePlatform::OnClose::Hang, .canEnd = false}));
     },
     RunOutcome::Stopped,
     {L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", L"probe 100", kStillBox, L"terminate 100",
      kManualBox}},

    {"SurvivesForcedEnd",
     [](FakePlatform& f) { f.AddWindow(texts::kApplicationTitle, f.AddProcess({.survivesTerminate = true})); },
     RunOutcome::Stopped, {kYield, kYield, kStillBox, L"terminate 100", kManualBox}},

    // Only a new search sees the second one: the first window is gone.
    {"SecondInstanceLeftAfterForcedEnd",
     [](FakePlatform& f) {
         f.AddWindow(texts::kApplicationTitle, f.AddProcess({}));
         f.AddWindow(texts::kApplicationTitle, f.AddProcess({}));
     },
     RunOutcome::Stopped, {kYield, kYield, kStillBox, L"terminate 100", kManualBox}},

    // Waiting needs fewer rights than ending: a process that may not be
    // ended is still waited for.
    {"ProcessThatCannotBeEndedIsWaitedFor",
     [](FakePlatform& f) { f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.canEnd = false})); },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, kYield, kYield, kClosedBox}, kComponents,
           kReplaceAndStart})},

    {"ProcessThatCannotBeOpenedIsWatchedByItsWindow",
     [](FakePlatform& f) { f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.canWait = false})); },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"watch 100 30000", kYield, kYield, kYield, kClosedBox}, kComponents,
           kReplaceAndStart})},

    {"ProcessThatCannotBeOpenedFollowsTheSameRulesAtTheLimit",
     [](FakePlatform& f) {
         const int answering = f.AddProcess({.onClose = FakePlatform::OnClose::Ignore, .canWait = false});
         f.AddWindow(texts::kMainWindowTitle, answering);
         f.AddWindow(texts::kApplicationTitle, answering);
     },
     RunOutcome::Stopped,
     {L"open 100", L"close Ardeko's NOVA LANTERN |", L"watch 100 30000", L"probe 100", kManualBox}},

    {"HungProcessThatCannotBeOpenedIsEndedIfItMayBe",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle,
                     f.AddProcess({.onClose = FakePlatform::OnClose::Hang, .canWait = false}));
     },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"watch 100 30000", L"probe 100", kStillBox,
            L"terminate 100", kYield, kClosedBox},
           kComponents, kReplaceAndStart})},

    // Run elevated as an administrator's account, the updater may not query
    // the signed-in user's NOVA LANTERN, or not open it at all, nor end it.
    // Where it runs from cannot be told: it is asked to close, and waited for
    // through its process or its window like any other.
    {"NovaLanternThatCannotBeQueriedIsAskedAndWaitedFor",
     [](FakePlatform& f) { AddBothWindows(f, f.AddProcess({.canEnd = false, .canQuery = false})); },
     RunOutcome::Ended, ClosedAfter(L"wait 100 30000")},
    {"NovaLanternThatCannotBeOpenedIsAskedAndWatchedByItsWindow",
     [](FakePlatform& f) { AddBothWindows(f, f.AddProcess(kOfAnotherUser)); }, RunOutcome::Ended,
     ClosedAfter(L"watch 100 30000")},
    // Neither one that hangs nor one with only the application title can be
    // ended: it is never reported closed.
    {"HungNovaLanternThatCannotBeOpenedIsLeftToTheUser",
     [](FakePlatform& f) {
         FakePlatform::Process hung = kOfAnotherUser;
         hung.onClose = FakePlatform::OnClose::Hang;
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess(hung));
     },
     RunOutcome::Stopped,
     {L"open 100", L"close Ardeko's NOVA LANTERN |", L"watch 100 30000", L"probe 100", kStillBox, L"terminate 100",
      kManualBox}},
    {"ApplicationTitleOfANovaLanternThatCannotBeOpenedIsLeftToTheUser",
     [](FakePlatform& f) { f.AddWindow(texts::kApplicationTitle, f.AddProcess(kOfAnotherUser)); },
     RunOutcome::Stopped, {kYield, kYield, kStillBox, L"terminate 100", kManualBox}},

    // Refused, as to a program running with higher rights: nothing to wait for.
    {"CloseRequestThatCannotBePostedIsLeftToTheUser",
     [](FakePlatform& f) { f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.acceptsClose = false})); },
     RunOutcome::Stopped, {L"open 100", L"close Ardeko's NOVA LANTERN |", kManualBox}},

    // A file manager showing a folder of that name, say: neither window is
    // asked to close or ended, at any of the three searches.
    {"WindowsOfAnotherProgramAreLeftAlone",
     [](FakePlatform& f) {
         const int other = f.AddProcess({.onClose = FakePlatform::OnClose::Ignore, .folder = L"C:\\Apps\\Nova2"});
         f.AddWindow(texts::kMainWindowTitle, other);
         f.AddWindow(texts::kApplicationTitle, other);
         f.AddWindow(texts::kApplicationTitle, f.AddProcess({}));
     },
     RunOutcome::Ended, Join({{kYield, kYield, kStillBox, L"terminate 101", kYield, kClosedBox}, kComponents, kReplaceAndStart})},

    {"FirstWindowOfNovaLanternCountsAndFolderCaseDoesNot",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle,
                     f.AddProcess({.onClose = FakePlatform::OnClose::Ignore, .folder = L"C:\\Apps"}));
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.folder = L"c:\\apps\\NOVA"}));
     },
     RunOutcome::Ended,
     Join({{L"open 101", L"close Ardeko's NOVA LANTERN |", L"wait 101 30000", kYield, kYield, kYield, kClosedBox}, kComponents,
           kReplaceAndStart})},

    // Every instance is asked in turn, each once, and the closed message
    // comes only when no main window of NOVA LANTERN is left.
    {"TwoInstancesThatCloseAreEachAskedOnce",
     [](FakePlatform& f) {
         for (int i = 0; i < 2; ++i) {
             const int pid = f.AddProcess({});
             f.AddWindow(texts::kMainWindowTitle, pid);
             f.AddWindow(texts::kApplicationTitle, pid);
         }
     },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, L"open 101",
            L"close Ardeko's NOVA LANTERN |", L"wait 101 30000", kYield, kYield, kYield, kClosedBox},
           kComponents, kReplaceAndStart})},

    // The first stays closed; the second asks its user something: nothing
    // is touched and the user is told to close it.
    {"OneInstanceClosesTheNextAsksAndIsLeftToTheUser",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({}));
         const int asking = f.AddProcess({.onClose = FakePlatform::OnClose::Ignore});
         f.AddWindow(texts::kMainWindowTitle, asking);
         f.AddWindow(texts::kApplicationTitle, asking);
     },
     RunOutcome::Stopped,
     {L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, L"open 101",
      L"close Ardeko's NOVA LANTERN |", L"wait 101 30000", L"probe 101", kManualBox}},

    // A further instance that hangs goes the way the first would: ended
    // after the still-running message, and then the search goes on.
    {"FurtherInstanceThatHangsIsEndedAndTheNextIsAsked",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({}));
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.onClose = FakePlatform::OnClose::Hang}));
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({}));
     },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, L"open 101",
            L"close Ardeko's NOVA LANTERN |", L"wait 101 30000", L"probe 101", kStillBox, L"terminate 101",
            L"wait 101 0", L"open 102", L"close Ardeko's NOVA LANTERN |", L"wait 102 30000", kYield, kYield, kYield,
            kClosedBox},
           kComponents, kReplaceAndStart})},

    // The user closed it just as the request was posted: the post fails
    // because the window is gone, and the process is waited for as usual.
    {"WindowGoneJustAsTheRequestIsPostedIsWaitedFor",
     [](FakePlatform& f) { f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.goneAtRequest = true})); },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, kYield, kYield, kClosedBox},
           kComponents, kReplaceAndStart})},
    {"WindowGoneJustAsTheRequestIsPostedIsWatchedWhenItCannotBeOpened",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.canWait = false, .goneAtRequest = true}));
     },
     RunOutcome::Ended,
     Join({{L"open 100", L"close Ardeko's NOVA LANTERN |", L"watch 100 30000", kYield, kYield, kYield, kClosedBox},
           kComponents, kReplaceAndStart})},

    // A wait that wrongly reports the instance gone: it is found again and
    // left to the user, never asked a second time.
    {"InstanceFoundAgainAfterItsWaitIsNotAskedAgain",
     [](FakePlatform& f) {
         f.AddWindow(texts::kMainWindowTitle,
                     f.AddProcess({.onClose = FakePlatform::OnClose::Ignore, .waitSaysGone = true}));
     },
     RunOutcome::Stopped, {L"open 100", L"close Ardeko's NOVA LANTERN |", L"wait 100 30000", kYield, kManualBox}},

    // Held, NL6.EXE gets no second name: one made for a replace that is
    // refused could not be removed while the hold lasts.
    {"ExecutableLockedForGood",
     [](FakePlatform& f) { f.files[f.Path(L"NL6.EXE")].lockedCopies = -1; }, RunOutcome::Stopped,
     Join({kNotRunning, kComponents,
           {kKeep, kYield, kWaitBox, kKeep, kYield, kWaitBox, kKeep, kYield, kWaitBox, kKeep, kYield, kWaitBox,
            kKeep, kYield, kManualBox}})},

    {"ExecutableLockedOnce",
     [](FakePlatform& f) { f.files[f.Path(L"NL6.EXE")].lockedCopies = 1; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents, {kKeep, kYield, kWaitBox}, kReplaceAndStart})},

    // Deleted, or taken away by a scanner: the staged version is put in
    // place and started all the same.
    {"MainExecutableMissingPutsTheStagedOneInPlace",
     [](FakePlatform& f) { f.files.erase(f.Path(L"NL6.EXE")); }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000", L"end"}})},

    // The second name made for a replace that failed cannot be removed: the
    // copy's failure is the one told, and retried when it is permission
    // denied. What is left is a copy of what is in place, and goes once a
    // version has come to the front.
    {"FailedCopyIsToldWhenTheSecondNameCannotBeRemoved",
     [](FakePlatform& f) {
         f.failNext[L"copy NL6.EX_ -> NL6.EXE"] = {61};
         f.failNext[L"delete NL6.EXE.previous"] = {70};
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", L"delete NL6.EXE.previous", ErrorBox(L"Disk full Error Number: 61"),
            L"start NL6.EXE", L"activate 4000", L"delete NL6.EXE.previous", L"end"}})},
    {"FailedCopyInUseIsRetriedWhenTheSecondNameCannotBeRemoved",
     [](FakePlatform& f) {
         f.failNext[L"copy NL6.EX_ -> NL6.EXE"] = {70};
         f.failNext[L"delete NL6.EXE.previous"] = {53};
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", L"delete NL6.EXE.previous", kYield, kWaitBox,
            // The copy left behind holds what is in place: it is kept as it is.
            L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000",
            L"delete NL6.EXE.previous", L"end"}})},

    // Kept by an earlier update whose clean-up failed: the version in place
    // is kept afresh, and is the one to go back to.
    {"VersionKeptByAnEarlierUpdateMakesWayForTheVersionInPlace",
     [](FakePlatform& f) { f.AddFile(L"NL6.EXE.previous", "older-exe"); }, RunOutcome::Ended,
     Join({kNotRunning, kComponents, {L"delete NL6.EXE.previous"}, kReplaceAndStart})},
    // Killed between the keep and the replace: that copy serves as it is.
    {"CopyOfTheVersionInPlaceServesAsItIs",
     [](FakePlatform& f) { f.AddFile(L"NL6.EXE.previous", "old-exe"); }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000",
            L"delete NL6.EXE.previous", L"end"}})},

    // Refused five times, the start of the new version stops the run with
    // the files as it left them: the kept version beside the new one, which
    // the next OK starts and judges.
    {"StartRefusedForGoodStopsWithTheKeptVersionBesideTheNewOne",
     [](FakePlatform& f) { f.startFailure = [] { throw MakeFailure(70); }; }, RunOutcome::Stopped,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", kYield, kWaitBox, L"start NL6.EXE",
            kYield, kWaitBox, L"start NL6.EXE", kYield, kWaitBox, L"start NL6.EXE", kYield, kWaitBox,
            L"start NL6.EXE", kYield, kManualBox}})},

    // The way back refused because NL6.EXE is in use: a sign of life. The
    // run ends quietly, the new version in place, and the second name made
    // for it goes again.
    {"WayBackInUseEndsQuietly",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         f.failNext[L"move NL6.EXE.previous -> NL6.EXE"] = {70};
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           kNewVersionNotStarted,
           kWayBack,
           {L"delete NL6.EX_", L"end"}})},
    // Any other failure of it is told once, and the run ends with the files
    // as they are: the new version is staged again, the kept one stays.
    {"WayBackThatFailsIsToldOnceAndTheRunEnds",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         f.failNext[L"move NL6.EXE.previous -> NL6.EXE"] = {53};
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           kNewVersionNotStarted,
           kWayBack, {ErrorBox(L"File not found Error Number: 53"), L"end"}})},

    // Nothing staged: nothing to keep a way back from.
    {"StagedExecutableMissingStartsOldOneAndKeepsGoing",
     [](FakePlatform& f) { f.files.erase(f.Path(L"NL6.EX_")); }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {L"copy NL6.EX_ -> NL6.EXE", ErrorBox(L"File not found Error Number: 53"),
            L"start NL6.EXE", L"activate 4000", L"end"}})},

    {"OtherCopyFailureKeepsStagedExecutable",
     [](FakePlatform& f) { f.copyFailures = 1 + 4; /* two per component */ }, RunOutcome::Ended,
     {kYield, kYield, kYield, kClosedBox, L"mkdir ArdekoSys", L"copy Corvane.dll -> ArdekoSys\\Corvane.dll",
      L"message <program>|Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: Path/File access error",
      L"copy Lindrow.dll -> ArdekoSys\\Lindrow.dll",
      L"message <program>|Could Not register C:\\Apps\\Nova\\ArdekoSys\\Lindrow.dll Error: Path/File access error",
      kKeep, L"copy NL6.EX_ -> NL6.EXE", L"delete NL6.EXE.previous",
      ErrorBox(L"Path/File access error Error Number: 75"), L"start NL6.EXE", L"activate 4000", L"end"}},

    // Neither version starts: each failed start is told once, the previous
    // version is back in place and the new one still staged.
    {"StartFailsForBothVersions",
     [](FakePlatform& f) { f.startFailure = [] { throw FailureFromSystemError(2); }; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE",
            ErrorBox(L"File not found Error Number: 53")},
           kWayBack, {L"start NL6.EXE", ErrorBox(L"File not found Error Number: 53"), L"end"}})},

    // With nothing to go back to, the failed start is followed by the failed
    // activation of no program, as before.
    {"StartFailsWithNoVersionToGoBackTo",
     [](FakePlatform& f) {
         f.files.erase(f.Path(L"NL6.EX_"));
         f.startFailure = [] { throw Failure(53, L"File not found"); };
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {L"copy NL6.EX_ -> NL6.EXE", ErrorBox(L"File not found Error Number: 53"),
            L"start NL6.EXE", ErrorBox(L"File not found Error Number: 53"), L"activate 0",
            ErrorBox(L"Invalid procedure call or argument Error Number: 5"), L"end"}})},

    // Not seen in front, the new version keeps its way back: both files stay.
    {"ActivationFailsAndUpdaterEnds",
     [](FakePlatform& f) { f.activateFailure = [] { throw Failure(5, L"No window"); }; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000",
            ErrorBox(L"No window Error Number: 5"), L"end"}})},

    // The access error before them does not count toward the five.
    {"OnlyPermissionDeniedCountsTowardTheLimit",
     [](FakePlatform& f) {
         f.failNext[L"copy NL6.EX_ -> NL6.EXE"] = {75};
         f.failNext[L"start NL6.EXE"] = {70};
         f.files[f.Path(L"NL6.EXE")].lockedCopies = 3;
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, kYield, kWaitBox, kKeep, kYield, kWaitBox, kKeep, kYield, kWaitBox,
            kKeep, L"copy NL6.EX_ -> NL6.EXE", L"delete NL6.EXE.previous",
            ErrorBox(L"Path/File access error Error Number: 75"), L"start NL6.EXE", kYield, kWaitBox},
           kReplaceAndStart})},

    // Unpacked read-only, the staged files are still the update's own.
    {"ReadOnlyStagedFilesAreStillRemoved",
     [](FakePlatform& f) {
         for (const wchar_t* name : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"}) f.files[f.Path(name)].readOnly = true;
     },
     RunOutcome::Ended,
     Join({kNotRunning,
           {L"mkdir ArdekoSys", L"copy Corvane.dll -> ArdekoSys\\Corvane.dll", L"clear-read-only Corvane.dll",
            L"delete Corvane.dll", L"child register ArdekoSys\\Corvane.dll", L"run DllRegisterServer ArdekoSys\\Corvane.dll",
            L"copy Lindrow.dll -> ArdekoSys\\Lindrow.dll", L"clear-read-only Lindrow.dll", L"delete Lindrow.dll",
            L"child register ArdekoSys\\Lindrow.dll", L"run DllRegisterServer ArdekoSys\\Lindrow.dll",
            L"keep NL6.EXE as NL6.EXE.previous", L"copy NL6.EX_ -> NL6.EXE", L"clear-read-only NL6.EX_",
            kDeleteStaged, L"start NL6.EXE", L"activate 4000", L"delete NL6.EXE.previous", L"end"}})},

    // A read-only NL6.EXE is its owner's: reported, never made writable.
    // Its second name is refused as well, which only costs the way back.
    {"ReadOnlyMainExecutableIsReportedAndLeft",
     [](FakePlatform& f) { f.files[f.Path(L"NL6.EXE")].readOnly = true; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {L"keep NL6.EXE as NL6.EXE.previous", L"copy NL6.EX_ -> NL6.EXE",
            ErrorBox(L"Path/File access error Error Number: 75"), L"start NL6.EXE", L"activate 4000", L"end"}})},

    // Each component's failure is told by its own message; the run goes on
    // to the new version all the same.
    {"ComponentThatFailsOrCrashesIsToldAndTheRunGoesOn",
     [](FakePlatform& f) {
         f.libraries["fails"].end = {EntryEnd::Kind::Returned, 0x80040201u};
         f.libraries["crashes"].end = {EntryEnd::Kind::Crashed, 0xC0000005u};
         f.AddFile(L"Corvane.dll", "fails");
         f.AddFile(L"Lindrow.dll", "crashes");
     },
     RunOutcome::Ended,
     Join({kNotRunning,
           {L"mkdir ArdekoSys", L"copy Corvane.dll -> ArdekoSys\\Corvane.dll", L"delete Corvane.dll",
            L"child register ArdekoSys\\Corvane.dll", L"run DllRegisterServer ArdekoSys\\Corvane.dll",
            L"message <program>|Could Not register C:\\Apps\\Nova\\ArdekoSys\\Corvane.dll Error: 0x80040201",
            L"copy Lindrow.dll -> ArdekoSys\\Lindrow.dll", L"delete Lindrow.dll",
            L"child register ArdekoSys\\Lindrow.dll", L"run DllRegisterServer ArdekoSys\\Lindrow.dll",
            L"message <program>|Could Not register C:\\Apps\\Nova\\ArdekoSys\\Lindrow.dll Error: Exception "
            L"0xC0000005"},
           kReplaceAndStart})},

    {"NegativeFailureNumber",
     [](FakePlatform& f) {
         f.activateFailure = [] { throw Failure(-2147024891, L"Odd"); };
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000",
            ErrorBox(L"Odd Error Number: -2147024891"), L"end"}})},

    {"PermissionDeniedAtTheStartRetriesTheStart",
     [](FakePlatform& f) {
         f.startFailure = [&f, first = true]() mutable {
             if (std::exchange(first, false)) throw MakeFailure(70);
         };
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", kYield, kWaitBox,
            // From the copy's step, which this run has done already: only
            // the start again, and the version kept before is kept as it is.
            L"start NL6.EXE", L"activate 4000", L"delete NL6.EXE.previous", L"end"}})},

    // Refused at the staged copy's delete (held by a scanner, say): retried
    // from the copy's step, which repeats only the delete.
    {"StagedExecutableHeldAtItsDeleteRetriesOnlyTheDelete",
     [](FakePlatform& f) { f.failNext[L"delete NL6.EX_"] = {70}; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, kYield, kWaitBox, kDeleteStaged, L"start NL6.EXE",
            L"activate 4000", L"delete NL6.EXE.previous", L"end"}})},
    // A started version is brought to the front again, never started again.
    {"NewVersionsActivationInUseIsRetriedAsTheActivation",
     [](FakePlatform& f) { f.failNext[L"activate 4000"] = {70}; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, L"start NL6.EXE", L"activate 4000", kYield, kWaitBox,
            L"activate 4000", L"delete NL6.EXE.previous", L"end"}})},
    // The previous version's start and activation, refused, are retried as
    // themselves: never by putting it back, or the new one in place, again.
    {"PreviousVersionsStartInUseIsRetriedAsItsStart",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         // The second start, the previous version's, is refused once.
         f.startFailure = [calls = 0]() mutable {
             if (++calls == 2) throw MakeFailure(70);
         };
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           kNewVersionNotStarted,
           kWayBack, {L"start NL6.EXE", kYield, kWaitBox, L"start NL6.EXE", L"activate 4000", L"end"}})},
    {"PreviousVersionsActivationInUseIsRetriedAsItsActivation",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         f.failNext[L"activate 4000"] = {70};
     },
     RunOutcome::Ended,
     Join({kNotRunning, kComponents,
           kNewVersionNotStarted,
           kWayBack, {L"start NL6.EXE", L"activate 4000", kYield, kWaitBox, L"activate 4000", L"end"}})},
    // A launcher hands over to the program proper and ends: the new version
    // has started, and the window of the process it handed over to comes to
    // the front. No box, no way back.
    {"NewVersionThatHandsOverHasStarted",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::ShowsWindow; }, RunOutcome::Ended,
     Join({kNotRunning, kComponents, kReplaceAndStart})},
};

INSTANTIATE_TEST_SUITE_P(Scenarios, UpdateScenario, ::testing::ValuesIn(kScenarios),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(UpdateSequence, OnSuccessTheNewExecutableIsInPlaceAndStagedFilesAreGone) {
    FakePlatform fake;
    Stage(fake);
    UpdateSequence sequence(fake);
    ASSERT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.Content(L"NL6.EXE"), "new-exe");
    for (const wchar_t* gone : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"}) EXPECT_FALSE(fake.HasFile(gone)) << gone;
    EXPECT_EQ(fake.Content(L"ArdekoSys\\Corvane.dll"), "component");
    EXPECT_EQ(fake.Content(L"ArdekoSys\\Lindrow.dll"), "component");
}

TEST(UpdateSequence, EachClickGetsFiveAttemptsOfItsOwn) {
    FakePlatform fake;
    Stage(fake);
    fake.files[fake.Path(L"NL6.EXE")].lockedCopies = -1;
    // A counter that never reaches the limit again retries forever: end it.
    fake.callBudget = 1000;
    UpdateSequence sequence(fake);
    for (int click = 1; click <= 2; ++click) {
        SCOPED_TRACE(click);
        fake.calls.clear();
        fake.boxes.clear();
        ASSERT_EQ(sequence.Run(), RunOutcome::Stopped);
        EXPECT_EQ(fake.boxes.front().text, texts::kClosed) << "runs from the first step";
        EXPECT_EQ(fake.CallsStartingWith(L"keep NL6.EXE").size(), 5u);
        EXPECT_EQ(fake.boxes.back().text, texts::kManualClose);
        EXPECT_EQ(fake.Content(L"NL6.EX_"), "new-exe") << "nothing deleted after giving up";
        EXPECT_TRUE(fake.CallsStartingWith(L"start").empty());
    }

    // Still locked for four more copies: a counter carried over would give up at once.
    fake.files[fake.Path(L"NL6.EXE")].lockedCopies = 4;
    fake.calls.clear();
    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.CallsStartingWith(L"keep NL6.EXE").size(), 5u);
    EXPECT_EQ(fake.Content(L"NL6.EXE"), "new-exe");
}

// A program that starts itself again each time it is closed: the run asks a
// bounded number of instances, then leaves the rest to the user.
TEST(UpdateSequence, InstancesThatKeepComingBackAreAskedABoundedNumberOfTimes) {
    FakePlatform fake;
    Stage(fake);
    fake.AddWindow(texts::kMainWindowTitle, fake.AddProcess({.restartsWhenClosed = true}));
    fake.callBudget = 1000;
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), RunOutcome::Stopped);
    EXPECT_EQ(fake.CallsStartingWith(L"close ").size(), UpdateSequence::kMaxInstances);
    EXPECT_THAT(fake.boxes, ElementsAre(FakePlatform::Box{L"NOVA LANTERN", texts::kManualClose}));
    EXPECT_EQ(fake.Content(L"NL6.EX_"), "new-exe") << "no file is touched";
    EXPECT_TRUE(fake.CallsStartingWith(L"copy").empty());
}

TEST(UpdateSequence, SecondClickDuringRunDoesNothing) {
    FakePlatform fake;
    Stage(fake);
    UpdateSequence sequence(fake);
    std::vector<RunOutcome> nested;
    fake.onMessage = [&](std::size_t) {
        EXPECT_TRUE(sequence.Running());
        const auto before = fake.calls.size();
        nested.push_back(sequence.Run());
        EXPECT_EQ(fake.calls.size(), before);
    };
    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_FALSE(sequence.Running());
    ASSERT_FALSE(nested.empty());
    for (RunOutcome o : nested) EXPECT_EQ(o, RunOutcome::Busy);
}

}  // namespace
}  // namespace nl

namespace nl {
namespace {

using test::FakePlatform;
using ::testing::ElementsAreArray;

std::string ContentOf(const FakePlatform& f, const wchar_t* name) { return f.HasFile(name) ? f.Content(name) : "-"; }

const std::wstring kNotStartedBox = L"Update NOVA LANTERN Error: Invalid procedure call or argument Error Number: 5";

// What the user is left with after the last steps: the files, which version
// was started last and the boxes on the way.
struct Ending {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    RunOutcome outcome;
    std::vector<std::wstring> boxes;  // after the closed message
    std::string main, staged, previous;  // contents; "-" for none
    std::vector<std::string> started;
    bool inFront = true;  // the version started last came to the front
};

void PrintTo(const Ending& e, std::ostream* os) { *os << e.name; }

class LastSteps : public ::testing::TestWithParam<Ending> {};

TEST_P(LastSteps, NeverLeaveTheUserWithoutAWorkingVersion) {
    const Ending& e = GetParam();
    FakePlatform fake;
    Stage(fake);
    e.arrange(fake);
    fake.callBudget = 1000;
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), e.outcome);

    std::vector<std::wstring> boxes;
    for (const auto& b : fake.boxes) boxes.push_back(b.text);
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.front(), texts::kClosed);
    boxes.erase(boxes.begin());
    EXPECT_THAT(boxes, ElementsAreArray(e.boxes));
    EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), e.main);
    EXPECT_EQ(ContentOf(fake, L"NL6.EX_"), e.staged);
    EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), e.previous);
    std::vector<std::string> started;
    for (const auto& s : fake.started) started.push_back(s.content);
    EXPECT_THAT(started, ElementsAreArray(e.started));
    if (e.outcome == RunOutcome::Ended && !e.started.empty() && e.inFront) {
        // The version started last is the one in place, and was brought to the front.
        EXPECT_EQ(e.started.back(), e.main);
        ASSERT_FALSE(fake.inFront.empty());
        EXPECT_EQ(fake.inFront.back(), e.main) << "not brought to the front last";
    }
    // Never the window of a program from elsewhere.
    for (const auto& content : fake.inFront) EXPECT_TRUE(content == "new-exe" || content == "old-exe") << content;
    // No version is started twice in one run.
    for (const auto& content : e.started)
        EXPECT_EQ(std::count(e.started.begin(), e.started.end(), content), 1) << content;
}

const Ending kEndings[] = {
    {"CompletedRunLeavesNeitherTheKeptNorTheStagedVersion", [](FakePlatform&) {}, RunOutcome::Ended, {},
     "new-exe", "-", "-", {"new-exe"}},

    {"NewVersionThatIsNoProgramGivesWayToThePreviousOne",
     [](FakePlatform& f) { f.unstartable.insert("new-exe"); }, RunOutcome::Ended, {kNotStartedBox},
     "old-exe", "new-exe", "-", {"old-exe"}},

    {"NewVersionThatEndsBeforeShowingAWindowGivesWayToThePreviousOne",
     [](FakePlatform& f) { f.endsAtOnce.insert("new-exe"); }, RunOutcome::Ended, {kNotStartedBox},
     "old-exe", "new-exe", "-", {"new-exe", "old-exe"}},

    // Still starting when the activation gave up: it runs from NL6.EXE, and
    // a second version beside it would only confuse. It may also hang, or
    // have crashed behind the system's error dialog: until it has been seen
    // in front, what it replaced and the staged copy both stay.
    {"NewVersionWithoutAWindowInTimeStillCountsAsStarted",
     [](FakePlatform& f) { f.activateFailure = [] { throw MakeFailure(5); }; }, RunOutcome::Ended,
     {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},

    // A launcher that hands over to a copy of itself and ends has started
    // the new version, at once or after a while. Only when every process it
    // started ended without a window did it not start; one that runs
    // without a window keeps its way back.
    {"NewVersionThatHandsOverComesToTheFront",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::ShowsWindow; }, RunOutcome::Ended, {},
     "new-exe", "-", "-", {"new-exe"}},
    {"NewVersionWhoseSuccessorEndsAtOnceGivesWayToThePreviousOne",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::EndsAtOnce; }, RunOutcome::Ended,
     {kNotStartedBox}, "old-exe", "new-exe", "-", {"new-exe", "old-exe"}},
    {"NewVersionWhoseSuccessorShowsNoWindowKeepsItsWayBack",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::ShowsNoWindow; }, RunOutcome::Ended,
     {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},

    // Killed after the replace, before the start: the kept version is the
    // one from before that run, and stays the one to go back to.
    {"VersionKeptByAKilledRunIsRemovedOnceTheNewOneRuns",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE", "new-exe");
         f.AddFile(L"NL6.EXE.previous", "old-exe");
     },
     RunOutcome::Ended, {}, "new-exe", "-", "-", {"new-exe"}},
    // Killed while it started the new version: the program it left starting
    // holds NL6.EXE, which already is the new version.
    {"VersionStartedByAKilledRunThatHoldsTheMainExecutableIsStartedAgain",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE", "new-exe");
         f.files[f.Path(L"NL6.EXE")].lockedCopies = -1;
         f.AddFile(L"NL6.EXE.previous", "old-exe");
     },
     RunOutcome::Ended, {}, "new-exe", "-", "-", {"new-exe"}},
    {"VersionKeptByAKilledRunIsPutBackWhenTheNewOneCannotStart",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE", "new-exe");
         f.AddFile(L"NL6.EXE.previous", "old-exe");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"old-exe"}},
    // Left without a staged file: nothing to replace, and the kept version
    // stays until the version in place has come up; if that one does not,
    // it is the way back, and the version in place is staged for a later try.
    {"VersionKeptWithoutAStagedOneIsRemovedOnceTheMainOneRuns",
     [](FakePlatform& f) {
         f.files.erase(f.Path(L"NL6.EX_"));
         f.AddFile(L"NL6.EXE", "new-exe");
         f.AddFile(L"NL6.EXE.previous", "old-exe");
     },
     RunOutcome::Ended, {L"Update NOVA LANTERN Error: File not found Error Number: 53"}, "new-exe", "-", "-",
     {"new-exe"}},
    {"VersionKeptWithoutAStagedOneIsTheWayBackWhenTheMainOneCannotStart",
     [](FakePlatform& f) {
         f.files.erase(f.Path(L"NL6.EX_"));
         f.AddFile(L"NL6.EXE", "new-exe");
         f.AddFile(L"NL6.EXE.previous", "old-exe");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {L"Update NOVA LANTERN Error: File not found Error Number: 53", kNotStartedBox}, "old-exe",
     "new-exe", "-", {"old-exe"}},

    // Each retry repeats the start; the fifth refusal stops the run with the
    // new version in place and the kept one beside it (ending 2).
    {"StartRefusedForGoodLeavesTheKeptVersionBesideTheNewOne",
     [](FakePlatform& f) { f.startFailure = [] { throw MakeFailure(70); }; }, RunOutcome::Stopped,
     {texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kManualClose},
     "new-exe", "-", "old-exe", {}},
    {"PassingPermissionFailureAtTheStartIsRetried",
     [](FakePlatform& f) { f.failNext[L"start NL6.EXE"] = {70, 70}; }, RunOutcome::Ended,
     {texts::kPleaseWait, texts::kPleaseWait}, "new-exe", "-", "-", {"new-exe"}},

    // Once the new version is in front, the user can do nothing about a kept
    // version that cannot be removed: it stays quietly, for the next run.
    {"KeptVersionHeldAtTheCleanUpStaysQuietly",
     [](FakePlatform& f) { f.failNext[L"delete NL6.EXE.previous"] = {70}; }, RunOutcome::Ended, {}, "new-exe", "-",
     "old-exe", {"new-exe"}},
    {"KeptVersionThatFailsAtTheCleanUpStaysQuietly",
     [](FakePlatform& f) { f.failNext[L"delete NL6.EXE.previous"] = {75}; }, RunOutcome::Ended, {}, "new-exe", "-",
     "old-exe", {"new-exe"}},

    // NL6.EXE in use at the way back, at either of its two renames: a sign
    // of life, and the run ends quietly in ending 2.
    {"WayBackInUseLeavesTheNewVersionInPlaceQuietly",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         f.failNext[L"move NL6.EXE.previous -> NL6.EXE"] = {70};
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {}},
    {"NewVersionsSecondNameInUseAtTheWayBackLeavesItInPlaceQuietly",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.failNext[L"keep NL6.EXE as NL6.EX_"] = {70};
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    // Any other failure of the way back is told once; the run ends with the
    // files as they are, the new version staged again and the kept one there.
    {"WayBackThatFailsIsToldOnce",
     [](FakePlatform& f) {
         f.unstartable.insert("new-exe");
         f.failNext[L"move NL6.EXE.previous -> NL6.EXE"] = {76};
     },
     RunOutcome::Ended, {kNotStartedBox, L"Update NOVA LANTERN Error: Path not found Error Number: 76"}, "new-exe",
     "new-exe", "old-exe", {}},

    // Left by an earlier update whose clean-up failed: never the way back.
    // The version in place is, and it is not lost.
    {"VersionKeptByAnEarlierUpdateIsNeverTheWayBack",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE.previous", "older-exe");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"old-exe"}},
    {"VersionKeptByAnEarlierUpdateGoesOnceTheNewOneIsInFront",
     [](FakePlatform& f) { f.AddFile(L"NL6.EXE.previous", "older-exe"); }, RunOutcome::Ended, {}, "new-exe", "-",
     "-", {"new-exe"}},
    // Hidden, system or read-only, it is seen and removed like any other.
    {"HiddenVersionKeptByAnEarlierUpdateIsSeenAndRemoved",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE.previous", "older-exe", /*hidden=*/true);
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"old-exe"}},
    {"ReadOnlyVersionKeptByAnEarlierUpdateIsRemoved",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE.previous", "older-exe");
         f.files[f.Path(L"NL6.EXE.previous")].readOnly = true;
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"old-exe"}},
    // One that cannot be removed does not stop the update: it goes on as it
    // would without a way back, and a new version that cannot start is told
    // as such.
    {"VersionKeptByAnEarlierUpdateThatCannotBeRemovedLeavesNoWayBack",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE.previous", "older-exe");
         f.failNext[L"delete NL6.EXE.previous"] = {70, 70};
     },
     RunOutcome::Ended, {}, "new-exe", "-", "older-exe", {"new-exe"}},
    {"VersionKeptByAnEarlierUpdateThatCannotBeRemovedIsNeverTheWayBack",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE.previous", "older-exe");
         f.failNext[L"delete NL6.EXE.previous"] = {70};
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox, kNotStartedBox}, "new-exe", "-", "older-exe", {}},

    // An earlier run that could keep nothing left NL6.EXE with the staged
    // bytes: this run keeps a second name of the new version, which is no
    // way back once the new version is shown unable to run. It goes, and
    // the new version stays, as without a way back.
    {"KeptVersionWithTheNewVersionsBytesIsNoWayBack",
     [](FakePlatform& f) {
         f.AddFile(L"NL6.EXE", "new-exe");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox, kNotStartedBox}, "new-exe", "-", "-", {}},

    // Held for good: no second name is left beside it.
    {"ExecutableHeldForGoodLeavesNoSecondName",
     [](FakePlatform& f) { f.files[f.Path(L"NL6.EXE")].lockedCopies = -1; }, RunOutcome::Stopped,
     {texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kManualClose},
     "old-exe", "new-exe", "-", {}},

    // Anything but proof that the new version cannot run leaves it in place
    // with the kept version beside it (ending 2), told with the boxes that
    // a failed start or activation always brings. A start refused for
    // rights (740), or with access denied or a sharing violation, which the
    // policy waits out as a file in use:
    {"StartRefusedForRightsIsNoProof",
     [](FakePlatform& f) { f.refusedAtStart["new-exe"] = 740; }, RunOutcome::Ended,
     {L"Update NOVA LANTERN Error: Path/File access error Error Number: 75", kNotStartedBox}, "new-exe", "-",
     "old-exe", {}},
    {"StartRefusedWithAccessDeniedIsNoProof",
     [](FakePlatform& f) { f.refusedAtStart["new-exe"] = 5; }, RunOutcome::Stopped,
     {texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kManualClose},
     "new-exe", "-", "old-exe", {}},
    {"StartRefusedAsInUseIsNoProof",
     [](FakePlatform& f) { f.refusedAtStart["new-exe"] = 32; }, RunOutcome::Stopped,
     {texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kPleaseWait, texts::kManualClose},
     "new-exe", "-", "old-exe", {}},
    // Every process of the new version ended without a window, but
    // something of NOVA LANTERN runs: a program holds NL6.EXE; a program
    // from a folder under the program folder shows a hidden window with the
    // main title; a program named NL6.EXE whose folder cannot be read.
    {"NewVersionEndedWhileNL6ExeIsInUseIsNoProof",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.startFailure = [&f] { f.files[f.Path(L"NL6.EXE")].lockedCopies = -1; };
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"NewVersionEndedBesideAHiddenMainWindowOfTheProgramFolderIsNoProof",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.At(0, [&f] {
             const int pid = f.AddProcess({.folder = f.Path(L"Tools"), .file = L"NLTray.exe"});
             f.AddWindow(texts::kMainWindowTitle, pid, /*visible=*/false);
         });
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"NewVersionEndedBesideAnNL6ExeWhoseFolderCannotBeReadIsNoProof",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.At(0, [&f] { f.AddProcess({.canQuery = false, .folder = L"?"}); });
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    // Nothing of NOVA LANTERN came up through the watch, but it comes up
    // from the program folder while the activation's box is shown (the
    // program proper of a launcher, from a folder of its own there): the
    // look just before the way back sees it, and the new version stays.
    {"NovaLanternComingUpWhileTheActivationsBoxIsShownIsNoProof",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.onMessage = [&f](std::size_t i) {
             if (f.boxes[i].text != kNotStartedBox) return;
             f.AddWindow(texts::kMainWindowTitle, f.AddProcess({.folder = f.Path(L"app-6.1"), .file = L"NL6.EXE"}));
         };
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    // The watch's own looks, which the look after the box does not repeat:
    // a program of the new version's family from elsewhere (a crash report)
    // that runs through the watch and is closed while the box is shown; a
    // program of the program folder that runs for two seconds of the watch;
    // a program proper that a broker starts 7 s after an activation that
    // failed at once, within the activation's ten seconds.
    {"FamilyRunningThroughTheWatchIsNoProofThoughItEndsWhileTheBoxIsShown",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.alsoStarts["new-exe"] = L"C:\\Apps\\Reports\\report.exe";
         f.onMessage = [&f](std::size_t i) {
             if (f.boxes[i].text == kNotStartedBox) f.EndStarted();
         };
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"NovaLanternRunningForAMomentOfTheWatchIsNoProof",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.At(11000, [&f] {
             const int pid = f.AddProcess({.folder = f.Path(L"Tools"), .file = L"NLTray.exe"});
             f.At(13000, [&f, pid] { f.processes.at(pid).alive = false; });
         });
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"ActivationThatFailedAtOnceIsWatchedUntilItsLimit",
     [](FakePlatform& f) {
         f.handsOverToBroker["new-exe"] = 7000;
         f.activateFailure = [] { throw MakeFailure(5); };
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    // A broker starts the program proper after the new NL6.EXE has ended:
    // within the activation's limit its window comes to the front (ending
    // 1); past it, within the watch, it is a sign of life (ending 2).
    {"SuccessorThatABrokerStartsAtOnceComesToTheFront",
     [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 0; }, RunOutcome::Ended, {}, "new-exe", "-", "-",
     {"new-exe"}},
    {"SuccessorThatABrokerStartsAfterTheLastProcessEndedComesToTheFront",
     [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 1500; }, RunOutcome::Ended, {}, "new-exe", "-", "-",
     {"new-exe"}},
    {"SuccessorThatComesAfterTheActivationsLimitIsNoProof",
     [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 12000; }, RunOutcome::Ended, {kNotStartedBox},
     "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"SuccessorThatComesJustBeforeTheWatchEndsIsNoProof",
     [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 14900; }, RunOutcome::Ended, {kNotStartedBox},
     "new-exe", "-", "old-exe", {"new-exe"}, false},
    // A program from elsewhere is neither brought to the front nor a sign
    // of NOVA LANTERN: a crash report that the new version opened keeps its
    // family running (ending 2), another program with the main title in a
    // folder beside the program folder does not keep the way back off.
    {"CrashReportFromElsewhereIsNeverBroughtToTheFront",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.alsoStarts["new-exe"] = L"C:\\Apps\\Reports\\report.exe";
     },
     RunOutcome::Ended, {kNotStartedBox}, "new-exe", "-", "old-exe", {"new-exe"}, false},
    {"MainTitleOfAProgramFromElsewhereIsNoSignOfLife",
     [](FakePlatform& f) {
         f.endsAtOnce.insert("new-exe");
         f.files[L"C:\\Apps\\Nova2\\NL6.EXE"] = {"other-exe"};
         f.At(0, [&f] { f.StartElsewhere(L"C:\\Apps\\Nova2\\NL6.EXE"); });
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"new-exe", "old-exe"}},
    // A keep refused for anything but permission denied (a folder of its
    // name: 58) costs only the way back. A new version that then cannot run
    // ends as without one: its boxes, and the new version in place.
    {"KeepRefusedByAFolderOfItsNameCostsOnlyTheWayBack",
     [](FakePlatform& f) { f.AddFolder(L"NL6.EXE.previous"); }, RunOutcome::Ended, {}, "new-exe", "-", "-",
     {"new-exe"}},
    {"KeepRefusedThenANewVersionThatIsNoProgramEndsWithoutAWayBack",
     [](FakePlatform& f) {
         f.AddFolder(L"NL6.EXE.previous");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox, kNotStartedBox}, "new-exe", "-", "-", {}},

    {"MainExecutableMissingGetsTheStagedVersion",
     [](FakePlatform& f) { f.files.erase(f.Path(L"NL6.EXE")); }, RunOutcome::Ended, {}, "new-exe", "-", "-",
     {"new-exe"}},
    // Without NL6.EXE, a version kept before is the only one that ran: it
    // is the way back.
    // Nor when the copy fails.
    {"VersionKeptWhileTheMainExecutableIsMissingStaysWhenTheCopyFails",
     [](FakePlatform& f) {
         f.files.erase(f.Path(L"NL6.EXE"));
         f.AddFile(L"NL6.EXE.previous", "old-exe");
         f.failNext[L"copy NL6.EX_ -> NL6.EXE"] = {61};
     },
     RunOutcome::Ended,
     {L"Update NOVA LANTERN Error: Disk full Error Number: 61",
      L"Update NOVA LANTERN Error: File not found Error Number: 53"},
     "old-exe", "new-exe", "-", {"old-exe"}},
    {"VersionKeptWhileTheMainExecutableIsMissingIsTheWayBack",
     [](FakePlatform& f) {
         f.files.erase(f.Path(L"NL6.EXE"));
         f.AddFile(L"NL6.EXE.previous", "old-exe");
         f.unstartable.insert("new-exe");
     },
     RunOutcome::Ended, {kNotStartedBox}, "old-exe", "new-exe", "-", {"old-exe"}},
};

INSTANTIATE_TEST_SUITE_P(Endings, LastSteps, ::testing::ValuesIn(kEndings),
                         [](const auto& info) { return std::string(info.param.name); });

// A new version not seen in front keeps its way back until a run has seen
// a version in front: the next run goes back to it or removes it.
TEST(LastSteps, NextRunUsesOrRemovesWhatANewVersionNotSeenInFrontKept) {
    for (const bool startsNextTime : {true, false}) {
        SCOPED_TRACE(startsNextTime ? "the new version comes to the front" : "the new version ends at once");
        FakePlatform fake;
        Stage(fake);
        fake.activateFailure = [] { throw MakeFailure(5); };
        UpdateSequence first(fake);
        ASSERT_EQ(first.Run(), RunOutcome::Ended);
        ASSERT_TRUE(fake.Runs("new-exe"));
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), "new-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EX_"), "-") << "gone before the new version started";
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), "old-exe");

        fake.activateFailure = nullptr;
        if (!startsNextTime) fake.endsAtOnce.insert("new-exe");
        fake.EndStarted();  // closed by the user, or by the next run

        fake.calls.clear();
        fake.boxes.clear();
        UpdateSequence next(fake);
        EXPECT_EQ(next.Run(), RunOutcome::Ended);
        // Nothing staged: the copy fails as it would without a kept version,
        // and that one stays the way back.
        ASSERT_GE(fake.boxes.size(), 2u);
        EXPECT_EQ(fake.boxes[1].text, L"Update NOVA LANTERN Error: File not found Error Number: 53");
        EXPECT_TRUE(fake.CallsStartingWith(L"keep NL6.EXE as NL6.EXE.previous").empty())
            << "the new version kept as the way back";
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), startsNextTime ? "new-exe" : "old-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EX_"), startsNextTime ? "-" : "new-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), "-");
        ASSERT_FALSE(fake.inFront.empty());
        EXPECT_EQ(fake.inFront.back(), startsNextTime ? "new-exe" : "old-exe");
    }
}

// A start refused because the file is no program that this Windows runs is
// the first proof: the start's own box, and the way back. The user sees the
// number and text of the failure, never the system's code.
TEST(LastSteps, EachImageRefusalOfTheStartGivesWayToThePreviousVersion) {
    for (const std::uint32_t code : {2u, 3u, 11u, 191u, 192u, 193u, 216u, 225u, 226u, 577u, 1260u, 1392u, 4551u}) {
        SCOPED_TRACE(code);
        FakePlatform fake;
        Stage(fake);
        fake.refusedAtStart["new-exe"] = code;
        UpdateSequence sequence(fake);

        EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
        const Failure told = FailureFromSystemError(code);
        ASSERT_EQ(fake.boxes.size(), 2u);
        EXPECT_EQ(fake.boxes[1].text, texts::kErrorPrefix + told.Description() + texts::kErrorNumber +
                                          std::to_wstring(told.Number()));
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), "old-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EX_"), "new-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), "-");
        EXPECT_EQ(fake.inFront, std::vector<std::string>{"old-exe"});
        EXPECT_EQ(fake.clock, 0u) << "no watch is needed for this proof";
    }
}

// The watch after the last process of the new version ended without a
// window lasts past the activation's limit and five seconds after that
// process was seen ended; a successor that comes up within it keeps the
// way back off, one that comes later does not. The box comes after the
// watch.
TEST(LastSteps, WatchRunsPastTheActivationsLimitAndFiveSecondsAfterTheEnd) {
    struct Case {
        std::uint32_t successorAfterMs;  // 0: none
        bool wayBack;
    };
    for (const Case c : {Case{0, true}, Case{14900, false}, Case{15300, true}}) {
        SCOPED_TRACE(c.successorAfterMs);
        FakePlatform fake;
        Stage(fake);
        if (c.successorAfterMs != 0) {
            fake.handsOverToBroker["new-exe"] = c.successorAfterMs;
        } else {
            fake.endsAtOnce.insert("new-exe");
        }
        std::uint64_t boxAt = 0;
        fake.onMessage = [&](std::size_t i) {
            if (i == 1) boxAt = fake.clock;
        };
        UpdateSequence sequence(fake);

        EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
        ASSERT_EQ(fake.boxes.size(), 2u);
        EXPECT_EQ(fake.boxes[1].text, kNotStartedBox);
        EXPECT_GE(boxAt, kActivateLimitMs + 5000u - 250u) << "the watch ended early";
        EXPECT_LE(boxAt, kActivateLimitMs + 5000u + 250u) << "the watch is not bounded";
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), c.wayBack ? "old-exe" : "new-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), c.wayBack ? "-" : "old-exe");
    }
}

// Who starts the program. An updater that runs elevated, or as another
// account than the desktop's user, starts it as that user: by the shell's
// process as parent, else by the shell's token. Where neither works, or no
// shell window is there, the same account gets a restricted copy of the
// updater's token, and another account gets nothing but the error box. A
// program that asks for administrator rights gets them: from an elevated
// updater without a second prompt, from one that is not through the prompt.
using Way = FakePlatform::Way;
using SessionUser = FakePlatform::SessionUser;
const std::wstring kUnderShell = L"start-under-shell NL6.EXE";
const std::wstring kAsShell = L"start-as-shell NL6.EXE";
const std::wstring kRestricted = L"start-restricted NL6.EXE";
const std::wstring kDirect = L"start NL6.EXE";
const std::wstring kPrompt = L"start-through-prompt NL6.EXE";
const std::wstring kNotAsDesktopUserBox = ErrorBox(L"Not started as the desktop's user Error Number: 32756");

// What a way as the desktop's user meets: it starts the program, it is
// refused (the start with the shell as parent refused, the Secondary Logon
// service off), or the program asks for administrator rights (740 at every
// start without them).
enum class Outcome { Starts, Refused, Asks740 };

struct Level {
    const char* name;
    ShellLevel shell;
    bool elevated;
    SessionUser session;
    Outcome underShell;
    Outcome asShell;
    std::vector<std::wstring> starts;  // the start calls made
    std::optional<Way> way;            // how the program that runs was started; none: not started
};

void PrintTo(const Level& l, std::ostream* os) { *os << l.name; }

// Whether a program started that way has rights or a profile that the
// desktop's user lacks. A session query that fails leaves the desktop's
// user unknown: then only a way as the shell's user is safe.
bool BeyondTheDesktopsUser(const Level& l, Way way) {
    const bool anotherAccount =
        l.shell == ShellLevel::OtherAccount || (l.shell == ShellLevel::None && l.session != SessionUser::Updaters);
    switch (way) {
    case Way::UnderShell:
    case Way::AsShell: return false;
    case Way::Restricted: return anotherAccount;
    case Way::Direct: return anotherAccount || (l.elevated && l.shell != ShellLevel::Elevated);
    case Way::ThroughPrompt: return true;
    }
    return true;
}

class StartLevel : public ::testing::TestWithParam<Level> {};

TEST_P(StartLevel, NothingRunsWithRightsTheDesktopsUserLacks) {
    const Level& l = GetParam();
    FakePlatform fake;
    Stage(fake);
    fake.elevated = l.elevated;
    fake.shell = l.shell;
    fake.sessionUser = l.session;
    fake.parentStartRefused = l.underShell == Outcome::Refused;
    fake.secondaryLogonOff = l.asShell == Outcome::Refused;
    const bool asksForAdministrator = l.underShell == Outcome::Asks740 || l.asShell == Outcome::Asks740;
    if (asksForAdministrator) fake.asksForAdministrator.insert("new-exe");
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.CallsStartingWith(L"start"), l.starts);
    for (const auto& started : fake.started)
        EXPECT_FALSE(BeyondTheDesktopsUser(l, started.way) && !asksForAdministrator)
            << "started with rights or a profile that the desktop's user lacks, way " << static_cast<int>(started.way);
    if (l.way) {
        EXPECT_EQ(fake.started, (std::vector<FakePlatform::StartedProgram>{{"new-exe", *l.way}}));
        EXPECT_EQ(fake.inFront, std::vector<std::string>{"new-exe"});
        EXPECT_EQ(fake.boxes.size(), 1u) << "only the closed message: a refused way is not the user's concern";
        EXPECT_FALSE(fake.HasFile(L"NL6.EXE.previous"));
    } else {
        // Told, then the activation that has nothing to bring to the front;
        // nothing is put back: this is no sign that the new version cannot run.
        EXPECT_TRUE(fake.started.empty());
        EXPECT_THAT(fake.CallsStartingWith(L"message"),
                    ElementsAre(kClosedBox, kNotAsDesktopUserBox,
                                ErrorBox(L"Invalid procedure call or argument Error Number: 5")));
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE"), "new-exe");
        EXPECT_EQ(ContentOf(fake, L"NL6.EXE.previous"), "old-exe");
    }
}

constexpr auto kUser = ShellLevel::User;
constexpr auto kElevatedShell = ShellLevel::Elevated;
constexpr auto kOther = ShellLevel::OtherAccount;
constexpr auto kNoShell = ShellLevel::None;
constexpr auto kSame = SessionUser::Updaters;
constexpr auto kAnother = SessionUser::Another;
constexpr auto kQueryFails = SessionUser::QueryFails;
constexpr auto kStarts = Outcome::Starts;
constexpr auto kRefused = Outcome::Refused;
constexpr auto k740 = Outcome::Asks740;

const Level kLevels[] = {
    // The updater at the user's level: its own rights are the desktop's user's.
    {"NotElevatedStartsDirectly", kUser, false, kSame, kStarts, kStarts, {kDirect}, Way::Direct},
    {"NotElevatedBesideAnElevatedShellStartsDirectly", kElevatedShell, false, kSame, kStarts, kStarts, {kDirect},
     Way::Direct},
    {"NotElevatedWithoutAShellAsTheSessionsUserStartsDirectly", kNoShell, false, kSame, kStarts, kStarts, {kDirect},
     Way::Direct},
    {"NotElevatedAsTheUserWhoAsksForAdministratorGoesThroughThePrompt", kUser, false, kSame, k740, k740,
     {kDirect, kPrompt}, Way::ThroughPrompt},
    // UAC off, the updater run as another user.
    {"AnotherAccountNotElevatedStartsUnderTheShell", kOther, false, kSame, kStarts, kStarts, {kUnderShell},
     Way::UnderShell},
    {"AnotherAccountNotElevatedBothWaysRefusedStartsNothing", kOther, false, kSame, kRefused, kRefused,
     {kUnderShell, kAsShell}, std::nullopt},
    {"AnotherAccountNotElevatedAsksForAdministratorGoesThroughThePrompt", kOther, false, kSame, k740, k740,
     {kUnderShell, kDirect, kPrompt}, Way::ThroughPrompt},
    {"NotElevatedWithoutAShellAsAnotherThanTheSessionsUserStartsNothing", kNoShell, false, kAnother, kStarts,
     kStarts, {}, std::nullopt},
    {"NotElevatedWithoutAShellSessionQueryFailingStartsNothing", kNoShell, false, kQueryFails, kStarts, kStarts, {},
     std::nullopt},
    // Elevated below the same account's shell at the user's level.
    {"ElevatedBelowTheUsersShellStartsUnderTheShell", kUser, true, kSame, kStarts, kStarts, {kUnderShell},
     Way::UnderShell},
    {"ElevatedStartUnderTheShellRefusedStartsWithTheShellsToken", kUser, true, kSame, kRefused, kStarts,
     {kUnderShell, kAsShell}, Way::AsShell},
    {"ElevatedSecondaryLogonOffNeedsNoneUnderTheShell", kUser, true, kSame, kStarts, kRefused, {kUnderShell},
     Way::UnderShell},
    {"ElevatedBothWaysRefusedStartsRestricted", kUser, true, kSame, kRefused, kRefused,
     {kUnderShell, kAsShell, kRestricted}, Way::Restricted},
    {"ElevatedAsksForAdministratorStartsElevatedWithoutAPrompt", kUser, true, kSame, k740, k740,
     {kUnderShell, kDirect}, Way::Direct},
    // Beside an elevated shell, the desktop's user has the updater's rights.
    {"ElevatedBesideAnElevatedShellStartsDirectly", kElevatedShell, true, kSame, kStarts, kStarts, {kDirect},
     Way::Direct},
    {"ElevatedBesideAnElevatedShellAsksForAdministratorStartsDirectly", kElevatedShell, true, kSame, k740, k740,
     {kDirect}, Way::Direct},
    // Elevated as an administrator's account given at the prompt.
    {"ElevatedAsAnotherAccountStartsUnderTheShell", kOther, true, kSame, kStarts, kStarts, {kUnderShell},
     Way::UnderShell},
    {"ElevatedAsAnotherAccountStartUnderTheShellRefusedStartsWithTheShellsToken", kOther, true, kSame, kRefused,
     kStarts, {kUnderShell, kAsShell}, Way::AsShell},
    {"ElevatedAsAnotherAccountBothWaysRefusedStartsNothing", kOther, true, kSame, kRefused, kRefused,
     {kUnderShell, kAsShell}, std::nullopt},
    {"ElevatedAsAnotherAccountAsksForAdministratorStartsElevated", kOther, true, kSame, k740, k740,
     {kUnderShell, kDirect}, Way::Direct},
    // No shell window from the beginning: a replacement shell, a kiosk.
    {"ElevatedWithoutAShellAsTheSessionsUserStartsRestricted", kNoShell, true, kSame, kStarts, kStarts,
     {kRestricted}, Way::Restricted},
    {"ElevatedWithoutAShellAsksForAdministratorStartsElevated", kNoShell, true, kSame, k740, k740,
     {kRestricted, kDirect}, Way::Direct},
    {"ElevatedWithoutAShellAsAnotherThanTheSessionsUserStartsNothing", kNoShell, true, kAnother, kStarts, kStarts,
     {}, std::nullopt},
    {"ElevatedWithoutAShellSessionQueryFailingStartsNothing", kNoShell, true, kQueryFails, kStarts, kStarts, {},
     std::nullopt},
    // No start can tell that the program asks for administrator rights
    // without starting it as an account that is not the desktop's user's.
    {"ElevatedWithoutAShellAsAnotherAccountAsksForAdministratorStartsNothing", kNoShell, true, kAnother, k740, k740,
     {}, std::nullopt},
};

INSTANTIATE_TEST_SUITE_P(Levels, StartLevel, ::testing::ValuesIn(kLevels),
                         [](const auto& info) { return std::string(info.param.name); });

// The previous version, put back, is started as the desktop's user too.
TEST(StartLevel, PreviousVersionPutBackRunsAsTheDesktopsUserToo) {
    FakePlatform fake;
    Stage(fake);
    fake.elevated = true;
    fake.shell = ShellLevel::User;
    fake.unstartable.insert("new-exe");
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.CallsStartingWith(L"start"),
              (std::vector<std::wstring>{kUnderShell, kAsShell, kRestricted, kUnderShell}));
    EXPECT_EQ(fake.started, (std::vector<FakePlatform::StartedProgram>{{"old-exe", Way::UnderShell}}));
}

// Elevated, the same account, with no shell window at the start: where one
// was there at the OK (Explorer restarting), the start waits up to 5 s for
// it, the window answering, and starts under it once it is back; otherwise
// it starts restricted at once.
struct ShellReturn {
    const char* name;
    bool atOk;                              // a shell window at the OK, gone at the start
    std::optional<std::uint64_t> backAtMs;  // when it comes back, from the start
    std::uint32_t waitedMs;                 // the pauses before the start
    std::vector<std::wstring> starts;
    Way way;
};

void PrintTo(const ShellReturn& r, std::ostream* os) { *os << r.name; }

class ShellReturnWait : public ::testing::TestWithParam<ShellReturn> {};

TEST_P(ShellReturnWait, WaitsOnlyForAShellThatWasThere) {
    const ShellReturn& r = GetParam();
    FakePlatform fake;
    Stage(fake);
    fake.elevated = true;
    fake.shell = r.atOk ? ShellLevel::User : ShellLevel::None;
    int looks = 0;
    // Gone just after the OK; the start comes without any pause before it.
    fake.onShellLook = [&] {
        if (++looks != 1 || !r.atOk) return;
        fake.shell = ShellLevel::None;
        if (r.backAtMs) fake.At(fake.clock + *r.backAtMs, [&fake] { fake.shell = ShellLevel::User; });
    };
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.CallsStartingWith(L"start"), r.starts);
    EXPECT_EQ(fake.started, (std::vector<FakePlatform::StartedProgram>{{"new-exe", r.way}}));
    std::uint32_t waited = 0;
    for (const auto& call : fake.trace) {
        if (call.name.rfind(L"start", 0) == 0) break;
        if (call.name.rfind(L"pause ", 0) == 0) {
            const std::uint32_t ms = static_cast<std::uint32_t>(std::stoul(call.name.substr(6)));
            EXPECT_LE(ms, kShellReturnPollMs) << "the window answers at least this often";
            waited += ms;
        }
    }
    EXPECT_EQ(waited, r.waitedMs);
}

const ShellReturn kShellReturns[] = {
    {"BackWithinTheWaitStartsUnderTheShell", true, 1200, 1200, {kUnderShell}, Way::UnderShell},
    {"NotBackStartsRestrictedAfterTheWait", true, std::nullopt, kShellReturnWaitMs, {kRestricted}, Way::Restricted},
    {"BackTooLateStartsRestricted", true, kShellReturnWaitMs + 500, kShellReturnWaitMs, {kRestricted},
     Way::Restricted},
    {"NoneAtTheOkStartsRestrictedAtOnce", false, std::nullopt, 0, {kRestricted}, Way::Restricted},
};

INSTANTIATE_TEST_SUITE_P(Waits, ShellReturnWait, ::testing::ValuesIn(kShellReturns),
                         [](const auto& info) { return std::string(info.param.name); });

// The user declines the elevation prompt: the declined start is told, then
// the activation's failure, and the run ends. Nothing runs; the new version
// stays in place with the one it replaced kept beside it, as for any version
// not seen in front: a decline is no sign that it cannot run.
TEST(StartLevel, PromptDeclinedIsToldAndNothingIsPutBack) {
    FakePlatform fake;
    Stage(fake);
    fake.shell = ShellLevel::User;
    fake.asksForAdministrator.insert("new-exe");
    fake.promptDeclined = true;
    UpdateSequence sequence(fake);

    EXPECT_EQ(sequence.Run(), RunOutcome::Ended);
    EXPECT_THAT(Transcript(fake),
                ElementsAreArray(Join({kNotRunning, kComponents,
                                       {kKeep, L"copy NL6.EX_ -> NL6.EXE", kDeleteStaged, kDirect, kPrompt,
                                        ErrorBox(L"Start declined at the elevation prompt Error Number: 32755"),
                                        L"activate 0",
                                        ErrorBox(L"Invalid procedure call or argument Error Number: 5"), L"end"}})));
    EXPECT_TRUE(fake.started.empty());
    EXPECT_EQ(fake.Content(L"NL6.EXE"), "new-exe");
    EXPECT_EQ(fake.Content(L"NL6.EXE.previous"), "old-exe");
    EXPECT_FALSE(fake.HasFile(L"NL6.EX_"));

    // The next run, once the user says yes, starts the version in place.
    fake.promptDeclined = false;
    fake.calls.clear();
    fake.boxes.clear();
    UpdateSequence next(fake);
    EXPECT_EQ(next.Run(), RunOutcome::Ended);
    EXPECT_EQ(fake.started, (std::vector<FakePlatform::StartedProgram>{{"new-exe", Way::ThroughPrompt}}));
    EXPECT_EQ(fake.inFront, std::vector<std::string>{"new-exe"});
    EXPECT_FALSE(fake.HasFile(L"NL6.EXE.previous"));
}

}  // namespace
}  // namespace nl
