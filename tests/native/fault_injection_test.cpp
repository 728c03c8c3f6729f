// Every platform call of two update runs, the second run keeping the files
// and the still-running programs that the first left (the next OK, or the
// updater started again), fails in turn, once and then in pairs, with each
// failure that call can meet. After each run: the run ended, nothing of the
// old or the new version is lost, a version that runs was not undone, no
// version was started twice in a run, the folder is in one of the three
// endings (or a box named the failure that kept the run from them, or no
// kept version could be made), the user was told nothing untrue, a failure
// that changed the result was named by a box, and a run without the fault
// finishes the update.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "app/update_sequence.h"
#include "app/update_texts.h"
#include "tests/native/fake_platform.h"

namespace nl {
namespace {

using test::FakePlatform;
using Fails = FakePlatform::Fails;

// What a file operation can meet: permission denied, not found, path not
// found, disk full, access error.
constexpr std::int32_t kFileFailures[] = {70, 53, 76, 61, 75};
// Window, process and library calls fail by their result; the number is unused.
constexpr std::int32_t kResultFailure = 0;

std::vector<std::int32_t> FailuresOf(Fails fails) {
    switch (fails) {
    case Fails::ByThrowing: return {std::begin(kFileFailures), std::end(kFileFailures)};
    case Fails::ByResult: return {kResultFailure};
    case Fails::Never: break;
    }
    return {};
}

struct Component {
    const wchar_t* name;
    const char* oldContent;
    const char* newContent;
};
const Component kComponents[] = {{L"Corvane.dll", "corvane-old", "corvane-new"},
                                 {L"Lindrow.dll", "lindrow-old", "lindrow-new"}};

std::wstring Installed(const Component& c) { return std::wstring(L"ArdekoSys\\") + c.name; }

// The program folder as the update package leaves it; each version and
// component has its own content, so that a mix-up shows.
void Stage(FakePlatform& f) {
    for (const Component& c : kComponents) {
        f.libraries[c.oldContent] = {};
        f.libraries[c.newContent] = {};
        f.AddFile(c.name, c.newContent);
    }
    f.AddFile(L"NL6.EXE", "old-exe");
    f.AddFile(L"NL6.EX_", "new-exe");
}

// What a finished update is, in a setting.
enum class Finish {
    NewInFront,  // the new version in place and in front, nothing kept or staged left
    OldInFront,  // the new version cannot start: the previous one back in place and in front, the new one staged
    NewUnseen,   // the new version runs without a window: in place, with what it replaced kept
};

struct Setting {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    Finish finish = Finish::NewInFront;
};

void PrintTo(const Setting& s, std::ostream* os) { *os << s.name; }

const Setting kSettings[] = {
    {"ClosesOnRequestOverInstalledComponents",
     [](FakePlatform& f) {
         const int pid = f.AddProcess({});
         f.AddWindow(texts::kMainWindowTitle, pid);
         f.AddWindow(texts::kApplicationTitle, pid);
         f.AddFolder(L"ArdekoSys");
         for (const Component& c : kComponents) f.AddFile(Installed(c), c.oldContent);
     }},
    {"HangsOnCloseAndIsEndedOnFirstInstallation",
     [](FakePlatform& f) {
         const int pid = f.AddProcess({.onClose = FakePlatform::OnClose::Hang});
         f.AddWindow(texts::kMainWindowTitle, pid);
         f.AddWindow(texts::kApplicationTitle, pid);
     }},
    {"OnlyTheApplicationTitleIsEndedWithoutARequest",
     [](FakePlatform& f) { f.AddWindow(texts::kApplicationTitle, f.AddProcess({})); }},
    // The second shows only its main window: nothing but the search after
    // the first has closed finds it.
    {"TwoInstancesCloseOnRequest",
     [](FakePlatform& f) {
         const int first = f.AddProcess({});
         f.AddWindow(texts::kMainWindowTitle, first);
         f.AddWindow(texts::kApplicationTitle, first);
         f.AddWindow(texts::kMainWindowTitle, f.AddProcess({}));
     }},
    // Run elevated as an administrator's account, the updater may not open
    // the signed-in user's NOVA LANTERN at all: it is watched by its window.
    {"CannotBeOpenedClosesOnRequest",
     [](FakePlatform& f) {
         const int pid = f.AddProcess({.canWait = false, .canEnd = false, .canQuery = false});
         f.AddWindow(texts::kMainWindowTitle, pid);
         f.AddWindow(texts::kApplicationTitle, pid);
     }},
    {"NotRunning", [](FakePlatform&) {}},
    // The update's own files unpacked read-only: clearing the attribute is a
    // call of its own that can fail.
    {"StagedFilesReadOnly",
     [](FakePlatform& f) {
         for (const wchar_t* name : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"}) f.files[f.Path(name)].readOnly = true;
     }},
    // Registrations that fail or crash: reading the thread's end and
    // describing the status are calls that can fail.
    {"ComponentsFailAndCrash",
     [](FakePlatform& f) {
         f.libraries[kComponents[0].newContent].end = {EntryEnd::Kind::Returned, 0x80004005u};
         f.libraries[kComponents[1].newContent].end = {EntryEnd::Kind::Crashed, 0xC0000005u};
     }},
    {"NewVersionIsNoProgram", [](FakePlatform& f) { f.unstartable.insert("new-exe"); }, Finish::OldInFront},
    // Started with the shell's rights, the new version ends before it shows
    // a window: the way back at the user's level.
    {"ElevatedNewVersionEndsAtOnce",
     [](FakePlatform& f) {
         f.elevated = true;
         f.shell = ShellLevel::User;
         f.endsAtOnce.insert("new-exe");
     },
     Finish::OldInFront},
    // Elevated with no shell window, as the session's user: the restricted
    // start; and with a shell window at the OK that is gone at the start and
    // back a second later (Explorer restarting): the wait for it, then the
    // start under it.
    {"ElevatedWithoutAShell",
     [](FakePlatform& f) {
         f.elevated = true;
         f.shell = ShellLevel::None;
     }},
    {"ElevatedShellBackAfterTheOk",
     [](FakePlatform& f) {
         f.elevated = true;
         f.shell = ShellLevel::User;
         f.onShellLook = [&f, looks = 0]() mutable {
             if (++looks != 1) return;
             f.shell = ShellLevel::None;
             f.At(f.clock + 1000, [&f] { f.shell = ShellLevel::User; });
         };
     }},
    // A new version that asks for administrator rights, from an updater that
    // is not elevated: started through the elevation prompt, which the user
    // accepts; from an elevated one below a shell at the user's level:
    // refused there, then started elevated.
    {"NewVersionAsksForAdministrator",
     [](FakePlatform& f) {
         f.shell = ShellLevel::User;
         f.asksForAdministrator.insert("new-exe");
     }},
    {"ElevatedNewVersionAsksForAdministrator",
     [](FakePlatform& f) {
         f.elevated = true;
         f.shell = ShellLevel::User;
         f.asksForAdministrator.insert("new-exe");
     }},
    // Starts and never shows a window: it is not seen in front, and keeps
    // its way back.
    {"NewVersionShowsNoWindow", [](FakePlatform& f) { f.showsNoWindow.insert("new-exe"); }, Finish::NewUnseen},
    // A launcher: the process started hands over to a copy of itself and
    // ends; the copy shows the window, or ends before it shows one.
    {"NewVersionHandsOver",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::ShowsWindow; }},
    {"NewVersionHandsOverToOneThatEndsAtOnce",
     [](FakePlatform& f) { f.handsOver["new-exe"] = FakePlatform::Successor::EndsAtOnce; }, Finish::OldInFront},
    // Hands over through a broker that runs outside the program folder: the
    // copy is no process of the started one's, and comes at once or after
    // the new NL6.EXE has ended.
    {"NewVersionHandsOverThroughABroker", [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 0; }},
    {"NewVersionHandsOverThroughABrokerLate", [](FakePlatform& f) { f.handsOverToBroker["new-exe"] = 1500; }},
    // A folder named NL6.EXE.previous: the update goes on without a way back.
    {"KeepRefused", [](FakePlatform& f) { f.AddFolder(L"NL6.EXE.previous"); }},
};

std::string Narrow(const std::wstring& s) {
    std::string out;
    for (wchar_t c : s) out += c == L'\r' ? '|' : c == L'\n' ? '|' : c < 128 ? static_cast<char>(c) : '?';
    return out;
}

std::string ContentOr(const FakePlatform& f, const std::wstring& name) {
    const auto file = f.files.find(f.Path(name));
    return file != f.files.end() ? file->second.content : "-";
}

bool NewInFront(const FakePlatform& f) {
    return std::find(f.inFront.begin(), f.inFront.end(), "new-exe") != f.inFront.end();
}

// The files and registrations a run leaves: what a failure may change only
// with a message. A kept version left once the new one is in front is not
// the user's concern: the next run removes it.
std::string Result(const FakePlatform& f, RunOutcome outcome) {
    std::ostringstream out;
    out << (outcome == RunOutcome::Ended ? "ended" : outcome == RunOutcome::Stopped ? "stopped" : "busy");
    for (const wchar_t* name : {L"NL6.EXE", L"NL6.EX_"}) out << ' ' << ContentOr(f, name);
    out << ' ' << (NewInFront(f) && ContentOr(f, L"NL6.EXE") == "new-exe" ? "-" : ContentOr(f, L"NL6.EXE.previous"));
    for (const Component& c : kComponents) out << ' ' << ContentOr(f, c.name) << ' ' << ContentOr(f, Installed(c));
    out << " registered " << f.CallsStartingWith(L"run DllRegisterServer").size();
    return out.str();
}

// The update done as far as the setting lets it be: the version in place is
// the one started last, and nothing kept or staged is left but what a new
// version that cannot start, or has not been seen in front, leaves.
bool Complete(const FakePlatform& f, const Setting& setting) {
    const std::string runs = setting.finish == Finish::OldInFront ? "old-exe" : "new-exe";
    if (ContentOr(f, L"NL6.EXE") != runs || f.started.empty() || f.started.back().content != runs) return false;
    if (ContentOr(f, L"NL6.EXE.previous") != (setting.finish == Finish::NewUnseen ? "old-exe" : "-")) return false;
    if (ContentOr(f, L"NL6.EX_") != (setting.finish == Finish::OldInFront ? "new-exe" : "-")) return false;
    for (const Component& c : kComponents)
        if (f.HasFile(c.name) || ContentOr(f, Installed(c)) != c.newContent) return false;
    return true;
}

// Whether a keep of the version in place failed with anything but
// permission denied: the update then goes on without a way back.
bool KeepFailed(const FakePlatform& f, const std::map<std::size_t, std::int32_t>& faults) {
    for (const auto& [index, number] : faults)
        if (index < f.trace.size() && f.trace[index].failed && number != failure_number::kPermissionDenied &&
            f.trace[index].name == L"keep NL6.EXE as NL6.EXE.previous")
            return true;
    return false;
}

// Nothing lost: each of the old and the new version is whole where it is;
// the previous one may go only with a keep that could not be made.
void CheckNothingLost(const FakePlatform& f, bool keepFailed, std::vector<std::string>& problems) {
    const std::string main = ContentOr(f, L"NL6.EXE");
    const std::string staged = ContentOr(f, L"NL6.EX_");
    if (main != "old-exe" && main != "new-exe") problems.push_back("NL6.EXE is " + main);
    if (staged != "-" && staged != "new-exe") problems.push_back("NL6.EX_ is " + staged);
    if (main != "new-exe" && staged != "new-exe") problems.push_back("the new version is lost");
    const std::string kept = ContentOr(f, L"NL6.EXE.previous");
    if (kept != "-" && kept != "old-exe" && kept != "new-exe") problems.push_back("NL6.EXE.previous is " + kept);
    // The version before the update, where the new one cannot run.
    const auto handsOver = f.handsOver.find(main);
    const bool cannotRun = f.unstartable.count(main) || f.endsAtOnce.count(main) ||
                           (handsOver != f.handsOver.end() &&
                            handsOver->second == FakePlatform::Successor::EndsAtOnce);
    if (main != "old-exe" && kept != "old-exe" && cannotRun && !keepFailed)
        problems.push_back("the previous version is lost");
    // A version that runs is never undone.
    if (f.Runs("new-exe") && main != "new-exe") problems.push_back("the new version runs, but NL6.EXE is " + main);
    for (const Component& c : kComponents) {
        if (ContentOr(f, c.name) != c.newContent && ContentOr(f, Installed(c)) != c.newContent)
            problems.push_back("new " + Narrow(c.name) + " is lost");
        const std::string installed = ContentOr(f, Installed(c));
        if (installed != "-" && installed != c.oldContent && installed != c.newContent)
            problems.push_back(Narrow(Installed(c)) + " is " + installed);
    }
}

// What a box says of a failure the fake raised: its number in the error
// message or a component's message, the wait or the manual-close text for a
// file in use, the component messages for the library calls, and the
// still-running or manual-close text for the calls that close NOVA LANTERN.
bool Names(const std::wstring& box, const FakePlatform::TracedCall& call, std::int32_t number) {
    const auto starts = [&](const wchar_t* prefix) { return call.name.rfind(prefix, 0) == 0; };
    const auto has = [&](const std::wstring& text) { return box.find(text) != std::wstring::npos; };
    if (call.fails == Fails::ByResult) {
        if (starts(L"load ")) return box == L"Failure loading control DLL";
        if (starts(L"entry ") || starts(L"thread ")) return box == L"Process failed in obtaining entry point or creating thread.";
        if (starts(L"wait entry") || starts(L"wait child")) return box == L"Process failed in signaled state or time-out.";
        if (starts(L"child ")) return box == L"Process failed in obtaining entry point or creating thread.";
        if (starts(L"entry end")) return box.rfind(L"Could Not register ", 0) == 0;
        // In doubt something of NOVA LANTERN runs: the new version stays in
        // place, and the box told that it was not brought to the front.
        if (starts(L"nova-lantern-runs")) return box == texts::kErrorPrefix + std::wstring(L"Invalid procedure call or argument") + texts::kErrorNumber + L"5";
        // Who is signed in cannot be told: the desktop may be another
        // user's, and the program was not started as it.
        if (starts(L"session-user"))
            return box == texts::kErrorPrefix + MakeFailure(failure_number::kNotStartedAsDesktopUser).Description() +
                              texts::kErrorNumber + std::to_wstring(failure_number::kNotStartedAsDesktopUser);
        // The calls that close NOVA LANTERN: that it still runs, or was not closed.
        for (const wchar_t* closing : {L"find ", L"is-window ", L"open", L"close ", L"wait ", L"watch ", L"probe ",
                                       L"terminate "})
            if (starts(closing)) return box == texts::kManualClose || box == texts::kStillRunning;
        return false;
    }
    if (number == failure_number::kPermissionDenied &&
        (box == texts::kPleaseWait || box == texts::kManualClose))
        return true;
    const Failure failure = MakeFailure(number);
    return has(texts::kErrorNumber + std::to_wstring(failure.Number())) ||
           (box.rfind(L"Could Not register ", 0) == 0 && has(L" Error: " + failure.Description()));
}

// Whether a box, from box `firstBox` on, names one of the failures that the
// fake raised.
bool Told(const FakePlatform& f, const std::map<std::size_t, std::int32_t>& faults, std::size_t firstBox = 0) {
    for (const auto& [index, number] : faults) {
        if (index >= f.trace.size() || !f.trace[index].failed) continue;
        // The way back refused as in use: a sign of life, and the run ends
        // quietly, the activation's box having told the rest.
        if (number == failure_number::kPermissionDenied &&
            (f.trace[index].name == L"keep NL6.EXE as NL6.EX_" ||
             f.trace[index].name == L"move NL6.EXE.previous -> NL6.EXE"))
            return true;
        for (std::size_t b = firstBox; b < f.boxes.size(); ++b)
            if (Names(f.boxes[b].text, f.trace[index], number)) return true;
    }
    return false;
}

// Where one run's part of the fake's records begins.
struct RunStart {
    std::size_t boxes = 0, started = 0, inFront = 0;
    static RunStart Of(const FakePlatform& f) { return {f.boxes.size(), f.started.size(), f.inFront.size()}; }
};

// At every end or stop of a run, one of these holds:
// 1. the new version came up in this run, and the kept one may go;
// 2. the new version is in place and was not seen to come up, and the
//    version it replaced (NL6.EXE.previous) stays;
// 3. the new version was shown unable to run: NL6.EXE holds the previous
//    version, NL6.EX_ the new one, and when the run ended, the previous
//    version was started.
// Outside them only where a box named a failure that kept the run from
// getting there, or where no kept version could be made.
void CheckEnding(const FakePlatform& f, const RunStart& run, RunOutcome outcome, bool told, bool keepFailed,
                 std::vector<std::string>& problems) {
    const std::string main = ContentOr(f, L"NL6.EXE");
    const std::string staged = ContentOr(f, L"NL6.EX_");
    const std::string kept = ContentOr(f, L"NL6.EXE.previous");
    const bool newInFront = std::find(f.inFront.begin() + static_cast<std::ptrdiff_t>(run.inFront), f.inFront.end(),
                                      "new-exe") != f.inFront.end();
    if (main == "new-exe" && newInFront) return;
    if (main == "new-exe" && kept == "old-exe") return;
    const bool oldStarted = std::any_of(f.started.begin() + static_cast<std::ptrdiff_t>(run.started), f.started.end(),
                                        [](const auto& s) { return s.content == "old-exe"; });
    if (main == "old-exe" && staged == "new-exe" && (outcome == RunOutcome::Stopped || oldStarted || told)) return;
    if (told || (keepFailed && main == "new-exe")) return;
    problems.push_back("an ending that is none of the three: NL6.EXE " + main + ", NL6.EX_ " + staged +
                       ", NL6.EXE.previous " + kept + (f.Runs("new-exe") ? ", the new version runs" : "") +
                       (newInFront ? ", the new version was in front" : "") +
                       (oldStarted ? ", the previous version was started" : "") +
                       (outcome == RunOutcome::Stopped ? ", stopped" : ", ended"));
}

// No version is started twice in one run.
void CheckStartedOnce(const FakePlatform& f, const RunStart& run, std::vector<std::string>& problems) {
    for (std::size_t i = run.started; i < f.started.size(); ++i)
        for (std::size_t j = i + 1; j < f.started.size(); ++j)
            if (f.started[i].content == f.started[j].content)
                problems.push_back(f.started[i].content + " started twice");
}

struct RunReport {
    std::string result;
    bool told = false;  // a box named a failure that the fake raised
    std::vector<std::wstring> boxes;
    std::vector<std::string> problems;
    std::vector<FakePlatform::TracedCall> trace;
    std::size_t firstRunCalls = 0;  // the calls of the first run, at the start of `trace`
};

// Whether a window search of the run whose first call is `from` failed.
bool SearchFailed(const FakePlatform& fake, std::size_t from) {
    for (std::size_t i = from; i < fake.trace.size(); ++i)
        if (const auto& call = fake.trace[i]; call.failed && (call.name.rfind(L"find ", 0) == 0 || call.name.rfind(L"is-window ", 0) == 0)) return true;
    return false;
}

// The closed message while a main application is still there is a lie. Not
// one that the updater can help when a window search answered "none" although
// the window was there, and it never had that process in hand to ask it.
// Each run is an updater of its own: what an earlier run opened, this one
// never had in hand (`runBegins`: the first call of the run under way).
void WatchClosedMessage(FakePlatform& fake, const std::size_t& runBegins, std::vector<std::string>& problems) {
    fake.onMessage = [&fake, &runBegins, &problems](std::size_t i) {
        if (fake.boxes[i].text != texts::kClosed) return;
        for (const auto& [pid, process] : fake.processes) {
            // One without a window (a version that runs unseen) is beyond any search.
            if (!process.alive || !fake.HasWindow(pid) || (SearchFailed(fake, runBegins) && fake.opened.count(pid) == 0))
                continue;
            problems.push_back("closed message while process " + std::to_string(pid) + " runs");
        }
    };
}

// Runs the update twice with `faults`, whose indices count the calls of
// both runs, then once more without them if it is not complete yet.
RunReport RunWithFaults(const Setting& setting, const std::map<std::size_t, std::int32_t>& faults) {
    RunReport report;
    FakePlatform fake;
    Stage(fake);
    setting.arrange(fake);
    fake.faults = faults;
    std::size_t runBegins = 0;
    WatchClosedMessage(fake, runBegins, report.problems);
    UpdateSequence sequence(fake);

    RunOutcome outcome = RunOutcome::Busy;
    for (int run = 1; run <= 2; ++run) {
        // A clean run makes about a hundred calls, five retries add fewer than fifty.
        fake.callBudget = fake.trace.size() + 1000;
        fake.ended = false;
        fake.opened.clear();
        runBegins = fake.trace.size();
        const RunStart start = RunStart::Of(fake);
        outcome = RunOutcome::Busy;
        try {
            // The second: the next OK after a stop, or the updater started
            // again; either way a run of its own over what the first left.
            outcome = sequence.Run();
        } catch (const FakePlatform::CallBudgetExceeded&) {
            report.problems.push_back("run " + std::to_string(run) + ": no end within 1000 calls");
        }
        if (outcome != RunOutcome::Ended && outcome != RunOutcome::Stopped) {
            report.trace = fake.trace;
            report.problems.push_back("run " + std::to_string(run) + " did not end or stop");
            return report;
        }
        if (fake.ended != (outcome == RunOutcome::Ended))
            report.problems.push_back("run " + std::to_string(run) + " ended without ending the updater");
        const bool told = Told(fake, faults, start.boxes);
        const bool keepFailed = KeepFailed(fake, faults);
        report.told = report.told || told || keepFailed;
        std::vector<std::string> problems;
        CheckNothingLost(fake, keepFailed, problems);
        CheckEnding(fake, start, outcome, told, keepFailed, problems);
        CheckStartedOnce(fake, start, problems);
        for (const std::string& p : problems) report.problems.push_back("run " + std::to_string(run) + ": " + p);
        if (run == 1) report.firstRunCalls = fake.trace.size();
    }
    const std::size_t twoRunsCalls = fake.trace.size();
    report.result = Result(fake, outcome);
    for (const auto& box : fake.boxes) report.boxes.push_back(box.text);

    // Without a kept version, a new version that cannot run has nothing to
    // give way to, as the update would be without a way back.
    const bool nothingToGoBackTo = KeepFailed(fake, faults) && ContentOr(fake, L"NL6.EXE") != "old-exe" &&
                                   ContentOr(fake, L"NL6.EXE.previous") != "old-exe";
    fake.faults.clear();
    fake.ended = false;
    if (!Complete(fake, setting) && !(nothingToGoBackTo && setting.finish != Finish::NewInFront)) {
        // The user closes NOVA LANTERN (the fake's started versions show no
        // window that the next run could ask to close), then runs it again.
        fake.EndStarted();
        fake.opened.clear();
        runBegins = fake.trace.size();
        fake.callBudget = fake.trace.size() + 1000;
        RunOutcome again = RunOutcome::Busy;
        try {
            again = sequence.Run();
        } catch (const FakePlatform::CallBudgetExceeded&) {
        }
        if (again != RunOutcome::Ended || !Complete(fake, setting))
            report.problems.push_back("a run without the fault did not finish the update: " + Result(fake, again));
    }
    fake.onMessage = nullptr;
    // The two runs' calls, taken rather than copied: tens of thousands of runs.
    report.trace = std::move(fake.trace);
    report.trace.resize(twoRunsCalls);
    return report;
}

std::string Describe(const Setting& setting, const std::map<std::size_t, std::int32_t>& faults,
                     const RunReport& report) {
    std::ostringstream out;
    out << setting.name << ", failing";
    for (const auto& [index, number] : faults)
        out << " call " << index << " (" << (index < report.trace.size() ? Narrow(report.trace[index].name) : "?")
            << ") with " << number;
    out << ":\n";
    for (const auto& p : report.problems) out << "  " << p << "\n";
    out << "  result: " << report.result << "\n  transcript:\n";
    for (std::size_t i = 0; i < report.trace.size(); ++i)
        out << "    " << i << (report.trace[i].failed ? " FAILED " : " ") << Narrow(report.trace[i].name) << "\n";
    return out.str();
}

struct Tally {
    std::size_t runs = 0;
    std::size_t bad = 0;
    void Judge(const Setting& setting, const std::map<std::size_t, std::int32_t>& faults, RunReport report,
               const RunReport& clean) {
        ++runs;
        // A failure that changed the result must have been named by a box.
        if (report.problems.empty() && report.result != clean.result && !report.told)
            report.problems.push_back("the result changed without a box naming a failure (clean: " + clean.result +
                                      ")");
        if (report.problems.empty()) return;
        // The first few in full; the count tells the rest.
        if (++bad <= 5) ADD_FAILURE() << Describe(setting, faults, report);
    }
};

// Every pair over two runs takes tens of thousands of runs for each setting,
// far past the test's time-out on a shared machine. Every pair within the
// first run runs; of the pairs that reach into the second, a sample, chosen
// by a printed seed (NL_FAULT_SEED repeats it); NL_FAULT_PAIRS=n sets its
// size, 0 runs all.
std::size_t PairSample() {
    if (const char* s = std::getenv("NL_FAULT_PAIRS")) return std::strtoul(s, nullptr, 10);
    return 5000;
}

// Each setting's runs are split into parts that run side by side, each a
// test of its own: part p takes the single failures s with s % kParts == p
// and every pair that builds on them, and its share of the sample.
constexpr int kParts = 8;

unsigned PairSeed() {
    if (const char* s = std::getenv("NL_FAULT_SEED")) return static_cast<unsigned>(std::strtoul(s, nullptr, 10));
    return std::random_device{}();
}

class FaultInjection : public ::testing::TestWithParam<std::tuple<Setting, int>> {};

TEST_P(FaultInjection, EveryCallFailingOnceOrTwiceKeepsTheUpdateWholeAndTold) {
    const Setting& setting = std::get<0>(GetParam());
    const int part = std::get<1>(GetParam());
    const auto started = std::chrono::steady_clock::now();
    const RunReport clean = RunWithFaults(setting, {});
    ASSERT_TRUE(clean.problems.empty()) << Describe(setting, {}, clean);

    Tally tally;
    // Each single failure, and the runs it gives, which the pairs build on.
    struct Single {
        std::size_t index;
        std::int32_t number;
        std::vector<FakePlatform::TracedCall> trace;
        std::size_t firstRunCalls;
    };
    std::vector<Single> singles;
    std::size_t single = 0;
    for (std::size_t k = 0; k < clean.trace.size(); ++k) {
        for (std::int32_t number : FailuresOf(clean.trace[k].fails)) {
            if (single++ % kParts != static_cast<std::size_t>(part)) continue;
            RunReport report = RunWithFaults(setting, {{k, number}});
            singles.push_back({k, number, report.trace, report.firstRunCalls});
            tally.Judge(setting, {{k, number}}, std::move(report), clean);
        }
    }
    const std::size_t singleRuns = tally.runs;

    // Every pair (k1 < k2) where k2 is counted in the run that k1 changed.
    // The pairs within one run, every one of them; those that reach into the
    // second run, a sample.
    using Pair = std::pair<std::size_t, std::pair<std::size_t, std::int32_t>>;
    std::vector<Pair> pairs, acrossRuns;
    for (std::size_t s = 0; s < singles.size(); ++s)
        for (std::size_t k2 = singles[s].index + 1; k2 < singles[s].trace.size(); ++k2)
            for (std::int32_t number : FailuresOf(singles[s].trace[k2].fails))
                (k2 < singles[s].firstRunCalls ? pairs : acrossRuns).push_back({s, {k2, number}});
    const std::size_t allPairs = pairs.size() + acrossRuns.size();
    const unsigned seed = PairSeed();
    const std::size_t wanted = PairSample();
    // This part's share of the sample, so that the parts together take it whole.
    if (const std::size_t sample = wanted / kParts + (static_cast<std::size_t>(part) < wanted % kParts ? 1 : 0);
        wanted != 0 && acrossRuns.size() > sample) {
        std::mt19937 random(seed);
        std::shuffle(acrossRuns.begin(), acrossRuns.end(), random);
        acrossRuns.resize(sample);
    }
    pairs.insert(pairs.end(), acrossRuns.begin(), acrossRuns.end());
    for (const auto& [s, second] : pairs) {
        const std::map<std::size_t, std::int32_t> faults{{singles[s].index, singles[s].number}, second};
        tally.Judge(setting, faults, RunWithFaults(setting, faults), clean);
    }

    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s, part %d of %d: %zu calls in two clean runs, %zu runs with one failure, %zu of %zu with two "
                "(seed %u, NL_FAULT_SEED repeats it), %zu broke an invariant, %lld ms\n",
                setting.name, part + 1, kParts, clean.trace.size(), singleRuns, tally.runs - singleRuns, allPairs, seed,
                tally.bad, static_cast<long long>(ms));
    EXPECT_EQ(tally.bad, 0u);
}

INSTANTIATE_TEST_SUITE_P(Settings, FaultInjection,
                         ::testing::Combine(::testing::ValuesIn(kSettings), ::testing::Range(0, kParts)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_Part" +
                                    std::to_string(std::get<1>(info.param) + 1);
                         });

}  // namespace
}  // namespace nl
