// The real updater, end to end: the robot starts it in a program folder laid
// out as an update package leaves it, presses OK, reads every message box and
// presses its OK, next to stand-in main applications and fixture components.
#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "platform/win32/handles.h"
#include "tests/fixtures/fixture_log.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::Exists;
using test::ReadLines;
using test::ReadText;

using Box = std::pair<std::wstring, std::wstring>;  // title, exact text
const Box kClosed{L"NOVA LANTERN",
                  L"Old version of NOVA LANTERN successfully closed.\r\n\r\nThe new version will now be activated."};
const Box kWait{L"NOVA LANTERN", L"Please wait a few seconds and press OK again."};
const Box kManual{L"NOVA LANTERN",
                  L"NOVA LANTERN was not successfully closed to apply the update.\rTo finish the update by hand:\r"
                  L"   1.  Select NOVA LANTERN from the Task Bar \r   2.  Close NOVA LANTERN\r   3.  Click OK again."};
const Box kStillRunning{L"NOVA LANTERN",
                        L"Error: NOVA LANTERN still exists.  Can not complete the update.  Will try one more time."};

std::vector<Box> Boxes(const robot::WatchResult& result) {
    std::vector<Box> out;
    for (const auto& b : result.boxes) out.emplace_back(b.title, b.text);
    return out;
}

// A program folder as the update package leaves it, with the updater in it.
class ProgramFolder {
public:
    // `length`: make the folder's path exactly that long, inside the
    // temporary folder or `root`.
    explicit ProgramFolder(std::size_t length = 0, const std::wstring& root = {})
        : root_(root.empty() ? std::make_unique<test::TempFolder>() : nullptr),
          path_(root.empty() ? root_->Path() : root) {
        if (length > 0) {
            EXPECT_LT(path_.size() + 1, length);
            path_ += L"\\" + std::wstring(length - path_.size() - 1, L'p');
            EXPECT_TRUE(CreateDirectoryW(path_.c_str(), nullptr)) << GetLastError();
        }
        // NL_UPDATER_EXE names another build of the updater to run, e.g. the
        // 32-bit one; the components it loads then come from that build too.
        wchar_t other[MAX_PATH] = L"";
        if (GetEnvironmentVariableW(L"NL_UPDATER_EXE", other, MAX_PATH) > 0) {
            const std::wstring updater = other;
            componentBin_ = updater.substr(0, updater.find_last_of(L'\\'));
        }
        Copy(L"NL6Update.exe", L"NL6Update.exe", componentBin_);
        CopyTagged(L"standin.exe", L"NL6.EXE", "old");
        CopyTagged(L"standin.exe", L"NL6.EX_", "new");
        Copy(L"fixture_ok.dll", L"Corvane.dll", componentBin_);
        Copy(L"fixture_ok.dll", L"Lindrow.dll", componentBin_);
    }

    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }
    const std::wstring& Path() const { return path_; }

    void Copy(const std::wstring& fixture, const std::wstring& as, const std::wstring& from = {}) const {
        const std::wstring source = (from.empty() ? bin_ : from) + L"\\" + fixture;
        ASSERT_TRUE(CopyFileW(source.c_str(), (*this / as).c_str(), FALSE))
            << robot::Utf8(source) << " error " << GetLastError();
    }
    // A copy of a program that tells which copy it is.
    void CopyTagged(const std::wstring& fixture, const std::wstring& as, const std::string& tag) const {
        ASSERT_TRUE(test::WriteText(*this / as, test::ReadText(bin_ + L"\\" + fixture) + "NLTAG:" + tag));
    }
    std::string TagOf(const std::wstring& name) const {
        const std::string content = ReadText(*this / name);
        const auto at = content.rfind("NLTAG:");
        return at == std::string::npos ? "<none>" : content.substr(at + 6);
    }

    // Starts a program of the folder (or of the build) with the folder as working folder.
    robot::Process Start(const std::wstring& program, const std::wstring& args = L"") const {
        return robot::Process::Start(robot::QuoteArgument(program) + L" " + args, path_);
    }
    // It must outlive its own start, the updater's start and a whole run: where
    // programs start slowly (emulated 32-bit code) its default lifetime is too
    // short. The test's Process ends it in any case; `args` may set another.
    robot::Process StartMainApplication(const std::wstring& args) const {
        const DWORD lifetime = test::kProgramStartMs + test::kRunLimitMs;
        return Start(*this / L"NL6.EXE", L"--record " + robot::QuoteArgument(*this / L"old.log") +
                                              L" --exit-after " + std::to_wstring(lifetime) + L" " + args);
    }
    std::wstring Bin(const std::wstring& name) const { return bin_ + L"\\" + name; }

    // Starts the updater, presses OK and watches its boxes until it ends or
    // stops. `expected`: how the run should end, which sets how long a window
    // without a box is taken for a stop. `firstBoxMs`: how long it may show no
    // box before the first.
    robot::WatchResult RunUpdater(const robot::BoxCallback& onBox = {},
                                  robot::Ending expected = robot::Ending::Exited, DWORD firstBoxMs = 0) {
        const std::wstring at = launch_.empty() ? path_ : launch_;
        updater_ = std::make_unique<robot::Process>(
            robot::Process::Start(robot::QuoteArgument(at + L"\\NL6Update.exe"), at));
        window_ = robot::WaitForWindow(*updater_, test::kUpdaterTitle, test::kProgramStartMs);
        EXPECT_NE(window_, nullptr) << "no update window";
        return PressOk(onBox, expected, firstBoxMs);
    }
    // Presses OK on the shown update window again.
    robot::WatchResult PressOk(const robot::BoxCallback& onBox = {},
                               robot::Ending expected = robot::Ending::Exited, DWORD firstBoxMs = 0) {
        EXPECT_TRUE(robot::ClickButton(window_, IDOK));
        robot::WatchOptions options;
        options.main_title = test::kUpdaterTitle;
        options.on_box = onBox;
        // Each component registers in a second start of the updater, which
        // takes as long as a program's start where 32-bit code is emulated.
        const DWORD registrations = 2 * test::kProgramStartMs;
        options.quiet_ms = expected == robot::Ending::Stopped ? test::kQuietBeforeStopMs
                                                              : std::max(test::kQuietBeforeExitMs, registrations);
        options.first_box_ms = firstBoxMs;
        options.timeout_ms = test::kRunLimitMs + registrations;
        return robot::WatchMessageBoxes(*updater_, options);
    }

    HWND UpdateWindow() const { return window_; }
    // The updater that RunUpdater started.
    const robot::Process& Updater() const { return *updater_; }
    // Starts the updater through `sameFolder`, another path to this folder.
    void LaunchThrough(const std::wstring& sameFolder) { launch_ = sameFolder; }

    // The process of this folder that shows the main application's window, if any.
    DWORD MainApplicationProcess() const {
        HWND w = test::WaitForWindowIn(path_, test::kMainWindowTitle, test::kProgramStartMs);
        return w ? robot::ProcessOfWindow(w) : 0;
    }

private:
    const std::wstring bin_ = test::ModuleFolder();
    std::wstring componentBin_ = bin_;
    std::unique_ptr<test::TempFolder> root_;
    std::wstring path_;
    std::wstring launch_;
    std::unique_ptr<robot::Process> updater_;
    HWND window_ = nullptr;
};

TEST(EndToEnd, RunningMainApplicationIsReplacedByTheNewOneInFront) {
    ProgramFolder folder;
    robot::Process old = folder.StartMainApplication(L"");
    ASSERT_TRUE(robot::WaitForWindow(old, test::kMainWindowTitle, test::kProgramStartMs));

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains(HasSubstr("close msg=16 wparam=1 lparam=1")));
    EXPECT_TRUE(old.WaitForExit(1000));

    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    for (const wchar_t* gone : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"}) EXPECT_FALSE(Exists(folder / gone));
    const auto log = ReadLines(folder / L"ArdekoSys\\registration.log");
    ASSERT_EQ(log.size(), 2u);
    EXPECT_THAT(log[0], HasSubstr("Corvane.dll DllRegisterServer"));
    EXPECT_THAT(log[1], HasSubstr("Lindrow.dll DllRegisterServer"));

    // The new main application runs from the program folder and is in front.
    const DWORD pid = folder.MainApplicationProcess();
    ASSERT_NE(pid, 0u);
    robot::Process started = robot::Process::Attach(pid);
    // Started once NL6.EX_ was gone, so that it finds no update waiting.
    EXPECT_THAT(ReadLines(folder / L"standin.log"),
                ::testing::Contains(::testing::AllOf(HasSubstr("exe=" + robot::Utf8(folder / L"NL6.EXE") + " tag=new"),
                                                     HasSubstr(" staged=no"))));
    EXPECT_EQ(robot::ProcessOfWindow(test::ForegroundOf(pid)), pid);
}

// Old and new version laid out as real programs lay out their windows
// (tests/fixtures/standin.cpp): each is asked once and closes, and the new
// version's main window ends up in front, also when it comes late, and also
// when the new version is a launcher that hands over to a copy of itself,
// at once or after a while, and ends.
TEST(EndToEnd, NewVersionIsBroughtToTheFrontWhateverItsWindowLayout) {
    struct Case {
        const wchar_t* layout;
        // Lines of the new version's record, in this order, that show it laid out so.
        std::vector<std::string> shows;
        const wchar_t* oldLayout = nullptr;  // null: the same
    };
    const Case cases[] = {
        {L"unowned", {"shown"}},
        {L"owned", {"shown"}},
        {L"splash", {"splash shown", "splash gone", "shown"}},
        {L"slow", {"shown"}},
        {L"launcher", {"shown"}, L"unowned"},
        {L"launcher-late", {"shown"}, L"unowned"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.layout));
        const std::wstring layout = std::wstring(L"--layout ") + c.layout;
        const test::StandInArgs args(layout.c_str());  // for the new version
        ASSERT_TRUE(args.Set());
        ProgramFolder folder;
        robot::Process old =
            folder.StartMainApplication(std::wstring(L"--layout ") + (c.oldLayout ? c.oldLayout : c.layout));
        ASSERT_TRUE(robot::WaitForWindow(old, test::kMainWindowTitle, test::kProgramStartMs));

        const robot::WatchResult result = folder.RunUpdater();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
        EXPECT_TRUE(old.WaitForExit(1000));
        const auto oldLog = ReadLines(folder / L"old.log");
        EXPECT_EQ(std::count_if(oldLog.begin(), oldLog.end(),
                                [](const std::string& line) { return line.find("close msg=16") != std::string::npos; }),
                  1)
            << "asked to close once";
        EXPECT_THAT(oldLog, ::testing::Contains("exit")) << "it did not end by itself";

        const DWORD pid = folder.MainApplicationProcess();
        ASSERT_NE(pid, 0u) << "the new version was not started";
        robot::Process started = robot::Process::Attach(pid);
        // Its window comes in front when it takes the updater's request; had
        // the updater raised the splash, the splash would come first.
        const HWND front = test::ForegroundOf(pid);
        EXPECT_EQ(robot::ProcessOfWindow(front), pid);
        EXPECT_EQ(robot::WindowText(front), test::kMainWindowTitle);
        EXPECT_TRUE(IsWindowVisible(front));
        // Nothing of the update is left beside it, the way back included.
        for (const wchar_t* gone : {L"NL6.EX_", L"NL6.EXE.previous", L"NL6.EXE.partial"})
            EXPECT_FALSE(Exists(folder / gone)) << robot::Utf8(gone);
        const HWND owner = GetWindow(front, GW_OWNER);
        if (c.layout == std::wstring(L"owned")) {
            EXPECT_NE(owner, nullptr) << "not laid out as asked";
            if (owner != nullptr) {
                EXPECT_EQ(robot::WindowText(owner), L"Ardeko's NOVA LANTERN");
                EXPECT_FALSE(IsWindowVisible(owner));
            }
        } else {
            EXPECT_EQ(owner, nullptr);
        }
        // It notes that it showed its window just after doing so.
        EXPECT_TRUE(test::WaitUntil(
            [&] {
                const auto lines = ReadLines(folder / L"standin.log");
                return std::find(lines.begin(), lines.end(), "shown") != lines.end();
            },
            10000));
        const auto log = ReadLines(folder / L"standin.log");
        EXPECT_THAT(log, ::testing::Contains(HasSubstr("exe=" + robot::Utf8(folder / L"NL6.EXE") + " tag=new")));
        // No process of the new version found NL6.EX_ when it started.
        for (const std::string& line : log)
            if (line.rfind("started ", 0) == 0) EXPECT_THAT(line, HasSubstr(" staged=no"));
        // A launcher handed over to the process whose window is in front.
        const auto handedOver = std::find_if(log.begin(), log.end(), [](const std::string& line) {
            return line.rfind("handed over pid=", 0) == 0;
        });
        if (c.oldLayout != nullptr) {
            ASSERT_NE(handedOver, log.end()) << "the new version did not hand over";
            EXPECT_EQ(*handedOver, "handed over pid=" + std::to_string(pid));
        } else {
            EXPECT_EQ(handedOver, log.end());
        }
        std::vector<std::string> shows;
        for (const std::string& line : log)
            if (line.find("shown") != std::string::npos || line.find("gone") != std::string::npos)
                shows.push_back(line);
        EXPECT_EQ(shows, c.shows);
    }
}

// A new version that cannot start never leaves the user without NOVA
// LANTERN: one box, then the previous version is back in place, started and
// in front, and the new one stays staged for a later try.
TEST(EndToEnd, NewVersionThatCannotStartGivesWayToThePreviousOne) {
    struct Case {
        const char* name;
        std::function<std::string(const std::string& standin)> damaged;
        const wchar_t* standinArgs;  // for the programs that the updater starts
    };
    const auto whole = [](const std::string& standin) { return standin + "NLTAG:new"; };
    const Case cases[] = {
        {"not a program at all", [](const std::string&) { return std::string("no program\r\nNLTAG:new"); }, nullptr},
        // Its headers are whole, most of its code is not there.
        {"cut short", [](const std::string& standin) { return standin.substr(0, 2048) + "NLTAG:new"; }, nullptr},
        // Starts, and ends before it shows any window, as one missing a library does.
        {"ends at once", whole, L"--end-at-once-if-tag new"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const test::StandInArgs args(c.standinArgs);
        ASSERT_TRUE(args.Set());
        ProgramFolder folder;
        const std::string staged = c.damaged(ReadText(folder.Bin(L"standin.exe")));
        ASSERT_TRUE(test::WriteText(folder / L"NL6.EX_", staged));
        robot::Process old = folder.StartMainApplication(L"");
        ASSERT_TRUE(robot::WaitForWindow(old, test::kMainWindowTitle, test::kProgramStartMs));

        const robot::WatchResult result = folder.RunUpdater();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_THAT(Boxes(result),
                    ElementsAre(kClosed, Box{L"NOVA LANTERN", L"Update NOVA LANTERN Error: Invalid procedure call or "
                                                              L"argument Error Number: 5"}));
        EXPECT_TRUE(old.WaitForExit(1000));
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "old");
        EXPECT_TRUE(ReadText(folder / L"NL6.EX_") == staged) << "the new version is not kept staged";
        for (const wchar_t* gone : {L"NL6.EXE.previous", L"NL6.EXE.partial", L"Corvane.dll", L"Lindrow.dll"})
            EXPECT_FALSE(Exists(folder / gone)) << robot::Utf8(gone);

        // The previous version runs again, from the program folder, in front.
        const DWORD pid = folder.MainApplicationProcess();
        ASSERT_NE(pid, 0u) << "no NOVA LANTERN runs";
        robot::Process started = robot::Process::Attach(pid);
        const auto log = ReadLines(folder / L"standin.log");
        EXPECT_THAT(log, ::testing::Contains(HasSubstr("exe=" + robot::Utf8(folder / L"NL6.EXE") + " tag=old")));
        if (c.standinArgs != nullptr) EXPECT_THAT(log, ::testing::Contains("ended at once")) << "the new one never ran";
        EXPECT_EQ(robot::ProcessOfWindow(test::ForegroundOf(pid)), pid);
    }
}

// A start refused for good: a program (a scanner, say) holds the new
// NL6.EXE in a way that refuses its start, writing and sharing only reading
// and removal. After the fifth refusal the manual-close text comes, and the
// run stops with the files as it left them, whether the hold ends while the
// text is up or only later: the new version in NL6.EXE (NL6.EX_ went before
// the start) and the previous one kept beside it. A refused start is no
// proof that the new version cannot run. The next OK tells that the copy
// found no NL6.EX_, as it would, starts the new version and, once it is in
// front, removes the kept one.
//
// The folder is as a run cut off after its replace leaves it, which every
// retry of a refused start meets too: NL6.EXE the new version, kept
// NL6.EXE.previous the old one. A run that replaces NL6.EXE itself starts it
// the moment it is in place, before any other program could take hold of it.
TEST(EndToEnd, StartRefusedForGoodStopsWithBothVersionsAndTheNextOkFinishes) {
    struct Case {
        const char* name;
        bool letGoAtTheManualText;
    };
    const Box kNoStagedCopy{L"NOVA LANTERN", L"Update NOVA LANTERN Error: File not found Error Number: 53"};
    const Case cases[] = {{"held until the manual-close text", true}, {"held past the stop", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder folder;
        folder.CopyTagged(L"standin.exe", L"NL6.EXE", "new");
        folder.CopyTagged(L"standin.exe", L"NL6.EXE.previous", "old");
        win32::UniqueFile hold(CreateFileW((folder / L"NL6.EXE").c_str(), GENERIC_WRITE,
                                           FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);

        const robot::WatchResult first = folder.RunUpdater(
            [&](std::size_t, const std::wstring&, const std::wstring& text) {
                if (text == kManual.second && c.letGoAtTheManualText) hold.reset();
            },
            robot::Ending::Stopped);

        EXPECT_EQ(first.ending, robot::Ending::Stopped);
        EXPECT_THAT(Boxes(first), ElementsAre(kClosed, kWait, kWait, kWait, kWait, kManual));
        EXPECT_EQ(test::WaitForWindowIn(folder.Path(), test::kMainWindowTitle, 0), nullptr) << "a version was started";
        EXPECT_FALSE(Exists(folder / L"NL6.EX_"));
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new") << "the new version was undone at the stop";
        EXPECT_EQ(folder.TagOf(L"NL6.EXE.previous"), "old") << "the way back is lost";
        hold.reset();

        const robot::WatchResult second = folder.PressOk();

        EXPECT_EQ(second.ending, robot::Ending::Exited);
        EXPECT_EQ(second.exit_code, 0u);
        EXPECT_THAT(Boxes(second), ElementsAre(kClosed, kNoStagedCopy));
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        for (const wchar_t* gone : {L"NL6.EX_", L"NL6.EXE.previous", L"NL6.EXE.partial"})
            EXPECT_FALSE(Exists(folder / gone)) << robot::Utf8(gone);
        const DWORD pid = folder.MainApplicationProcess();
        ASSERT_NE(pid, 0u) << "the new version was not started";
        robot::Process started = robot::Process::Attach(pid);
        EXPECT_EQ(robot::ProcessOfWindow(test::ForegroundOf(pid)), pid);
    }
}

// A program that starts programs for others (the desktop's shell, a broker,
// a scheduled task, a COM server) runs before the update, outside the
// program folder (tests/fixtures/broker.cpp). The new version asks it to
// start a copy of NL6.EXE and ends with exit code 0; the copy, the broker's
// child and not the new version's, starts at once, or a second and a half
// after the new NL6.EXE has ended. Either way the new version has come up:
// one box, the copy's window in front, and nothing of the update left, the
// way back included. The copy runs from the new NL6.EXE.
TEST(EndToEnd, NewVersionThatHandsOverThroughABrokerComesUp) {
    const test::TempFolder brokerFolder;
    const std::wstring name = L"NL6 broker " + std::to_wstring(GetCurrentProcessId());
    const std::wstring brokerLog = brokerFolder / L"broker.log";
    robot::Process broker = robot::Process::Start(
        robot::QuoteArgument(test::ModuleFolder() + L"\\broker.exe") + L" --name " + robot::QuoteArgument(name) +
            L" --record " + robot::QuoteArgument(brokerLog) + L" --exit-after " +
            std::to_wstring(2 * (test::kProgramStartMs + test::kRunLimitMs)),
        brokerFolder.Path());
    ASSERT_TRUE(test::WaitForLine(brokerLog, "ready", test::kProgramStartMs)) << ReadText(brokerLog);
    for (const DWORD afterMs : {0u, 1500u}) {
        SCOPED_TRACE(afterMs);
        DeleteFileW(brokerLog.c_str());
        const std::wstring layout = L"--layout broker --broker " + robot::QuoteArgument(name) + L" --broker-after " +
                                    std::to_wstring(afterMs);
        const test::StandInArgs args(layout.c_str());  // for the new version
        ASSERT_TRUE(args.Set());
        ProgramFolder folder;
        robot::Process old = folder.StartMainApplication(L"--layout unowned");
        ASSERT_TRUE(robot::WaitForWindow(old, test::kMainWindowTitle, test::kProgramStartMs));

        const robot::WatchResult result = folder.RunUpdater();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
        EXPECT_TRUE(old.WaitForExit(1000));
        const auto log = ReadLines(folder / L"standin.log");
        EXPECT_THAT(log, ::testing::Contains("asked broker")) << "the new version did not ask the broker";
        const auto brokered = ReadLines(brokerLog);
        const auto started = std::find_if(brokered.begin(), brokered.end(),
                                          [](const std::string& line) { return line.rfind("started pid=", 0) == 0; });
        ASSERT_NE(started, brokered.end()) << ReadText(brokerLog);
        const DWORD copy = static_cast<DWORD>(std::stoul(started->substr(12)));
        robot::Process successor = robot::Process::Attach(copy);
        const HWND front = test::ForegroundOf(copy);
        EXPECT_EQ(robot::ProcessOfWindow(front), copy) << robot::Utf8(robot::WindowText(front));
        EXPECT_EQ(robot::WindowText(front), test::kMainWindowTitle);
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        for (const wchar_t* gone : {L"NL6.EX_", L"NL6.EXE.previous", L"NL6.EXE.partial"})
            EXPECT_FALSE(Exists(folder / gone)) << robot::Utf8(gone);
        // Every process of the new version ran from the new NL6.EXE, the
        // copy included.
        std::size_t starts = 0;
        for (const std::string& line : log) {
            if (line.rfind("started ", 0) != 0) continue;
            ++starts;
            EXPECT_THAT(line, HasSubstr("exe=" + robot::Utf8(folder / L"NL6.EXE") + " tag=new"));
        }
        EXPECT_EQ(starts, 2u) << "the new version and the broker's copy";
        successor.Terminate();
    }
    broker.Terminate();
}

TEST(EndToEnd, LockedExecutableStopsAfterFiveTriesThenSecondOkFinishes) {
    ProgramFolder folder;
    folder.Copy(L"standin.exe", L"locker.exe");
    robot::Process locker = folder.Start(folder / L"locker.exe", L"--title Locker --lock forever");
    ASSERT_TRUE(robot::WaitForWindow(locker, L"Locker", test::kProgramStartMs));

    const robot::WatchResult first = folder.RunUpdater({}, robot::Ending::Stopped);

    EXPECT_EQ(first.ending, robot::Ending::Stopped);
    EXPECT_THAT(Boxes(first), ElementsAre(kClosed, kWait, kWait, kWait, kWait, kManual));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "old");
    EXPECT_EQ(folder.TagOf(L"NL6.EX_"), "new") << "nothing is deleted when the update gives up";

    ASSERT_TRUE(locker.Terminate());
    const robot::WatchResult second = folder.PressOk();

    EXPECT_EQ(second.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(second), ElementsAre(kClosed));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    EXPECT_FALSE(Exists(folder / L"NL6.EX_"));
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

TEST(EndToEnd, LockReleasedWhileTheUserIsAskedToWait) {
    ProgramFolder folder;
    folder.Copy(L"standin.exe", L"locker.exe");
    const std::wstring release = folder / L"release.flag";
    robot::Process locker =
        folder.Start(folder / L"locker.exe", L"--title Locker --lock until:" + robot::QuoteArgument(release));
    ASSERT_TRUE(robot::WaitForWindow(locker, L"Locker", test::kProgramStartMs));

    const robot::WatchResult result = folder.RunUpdater([&](std::size_t index, const std::wstring&, const std::wstring&) {
        if (index == 1) {
            test::WriteText(release, "");
            // The stand-in lets go on its next 100 ms tick and says so.
            EXPECT_TRUE(test::WaitForLine(folder / L"standin.log", "unlock", 60000));
        }
    });

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed, kWait));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

// Security software that holds every new program file of the program folder
// (judged by its content, whatever its name: the new copy, the second name of
// the version in place, the new NL6.EXE) for about 1.5 s, longer than the
// replace waits quietly. Waiting helps only when a retry does not write a
// new copy for it to hold again: the update completes after at most one
// wait box.
TEST(EndToEnd, ScannerHoldingEachNewProgramFileCostsAtMostOneWait) {
    // The scanner is a program of its own: on a busy machine it may come to
    // the new files only after the replace, and such a run shows nothing of
    // the retry. It is made again, a few times at most.
    for (int run = 1;; ++run) {
        SCOPED_TRACE(run);
        ProgramFolder folder;
        // A program of some size, as the real one is: its copy takes long
        // enough for the scanner to get in.
        ASSERT_TRUE(test::WriteText(folder / L"NL6.EX_", ReadText(folder.Bin(L"standin.exe")) +
                                                             std::string(8u << 20, 'x') + "NLTAG:new"));
        const std::wstring log = folder / L"scanner.log";
        robot::Process scanner =
            folder.Start(folder.Bin(L"scanner.exe"), L"--folder " + robot::QuoteArgument(folder.Path()) +
                                                         L" --hold-ms 1500 --record " + robot::QuoteArgument(log));
        ASSERT_TRUE(test::WaitForLine(log, "watching", test::kProgramStartMs)) << "the scanner does not watch";
        robot::Process old = folder.StartMainApplication(L"");
        ASSERT_TRUE(robot::WaitForWindow(old, test::kMainWindowTitle, test::kProgramStartMs));

        const robot::WatchResult result = folder.RunUpdater();

        const DWORD pid = result.ending == robot::Ending::Exited ? folder.MainApplicationProcess() : 0;
        std::optional<robot::Process> started;
        if (pid != 0) started.emplace(robot::Process::Attach(pid));
        const std::vector<std::string> held = ReadLines(log);
        if (std::find(held.begin(), held.end(), "hold NL6.EXE.partial") == held.end()) {
            ASSERT_LT(run, 3) << "the scanner never got in before the replace:\n" << ReadText(log);
            continue;
        }
        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        EXPECT_THAT(Boxes(result), ::testing::AnyOf(ElementsAre(kClosed), ElementsAre(kClosed, kWait)))
            << "the scanner's record:\n" << ReadText(log);
        EXPECT_NE(pid, 0u) << "the new version was not started";
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        EXPECT_FALSE(Exists(folder / L"NL6.EXE.partial"));
        // It held the second name of the version in place too.
        EXPECT_THAT(held, ::testing::Contains("hold NL6.EXE.previous"));
        return;
    }
}

TEST(EndToEnd, CloseAndSecondOkDuringARunDoNotCutItOff) {
    ProgramFolder folder;
    const robot::WatchResult result = folder.RunUpdater([&](std::size_t index, const std::wstring&, const std::wstring&) {
        if (index == 0) {
            EXPECT_TRUE(robot::PostClose(folder.UpdateWindow()));
            EXPECT_TRUE(robot::ClickButton(folder.UpdateWindow(), IDOK));
            // Both are handled while the box is up, and the window stays.
            EXPECT_TRUE(test::WaitForPostedMessages(robot::FindControl(folder.UpdateWindow(), IDOK), 60000));
            EXPECT_TRUE(IsWindow(folder.UpdateWindow()) && IsWindowVisible(folder.UpdateWindow()))
                << "the close cut the run off";
        }
    });

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed)) << "one run, to its end";
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

TEST(EndToEnd, FailingComponentDoesNotStopTheUpdate) {
    ProgramFolder folder;
    folder.Copy(L"not_a_library.dll", L"Corvane.dll");  // the same to any build

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed, Box{test::kUpdaterTitle, L"Failure loading control DLL"}));
    const auto log = ReadLines(folder / L"ArdekoSys\\registration.log");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("Lindrow.dll DllRegisterServer"));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

TEST(EndToEnd, WindowWithoutTrailingBlankIsEndedByForce) {
    ProgramFolder folder;
    // Titled without the trailing blank: no close request, a forced end.
    robot::Process app = folder.StartMainApplication(L"--title \"Ardeko's NOVA LANTERN\"");
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN", test::kProgramStartMs));

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kStillRunning, kClosed));
    EXPECT_TRUE(app.WaitForExit(0)) << "the forced end ended it";
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Not(::testing::Contains(HasSubstr("close"))));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

// Two instances, each with a visible main window and a hidden one with the
// application title: each is asked once and closes by itself, and only then
// is the user told that NOVA LANTERN is closed.
TEST(EndToEnd, EveryRunningInstanceIsAskedOnceToClose) {
    ProgramFolder folder;
    std::vector<robot::Process> apps;
    std::vector<std::wstring> logs;
    for (int i = 0; i < 2; ++i) {
        logs.push_back(folder / (L"instance" + std::to_wstring(i) + L".log"));
        apps.push_back(folder.Start(folder / L"NL6.EXE",
                                    L"--record " + robot::QuoteArgument(logs.back()) + L" --exit-after " +
                                        std::to_wstring(test::kProgramStartMs + test::kRunLimitMs) +
                                        L" --hidden-title \"Ardeko's NOVA LANTERN\""));
        ASSERT_TRUE(robot::WaitForWindow(apps.back(), test::kMainWindowTitle, test::kProgramStartMs));
    }

    std::vector<bool> endedBeforeClosedMessage;
    const robot::WatchResult result = folder.RunUpdater([&](std::size_t, const std::wstring&, const std::wstring& text) {
        if (text != kClosed.second) return;
        for (robot::Process& app : apps) endedBeforeClosedMessage.push_back(app.WaitForExit(0));
    });

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed)) << "an instance was ended by force";
    EXPECT_THAT(endedBeforeClosedMessage, ElementsAre(true, true));
    for (std::size_t i = 0; i < logs.size(); ++i) {
        SCOPED_TRACE(i);
        const auto log = ReadLines(logs[i]);
        EXPECT_EQ(std::count_if(log.begin(), log.end(),
                                [](const std::string& line) { return line.find("close msg=16") != std::string::npos; }),
                  1)
            << "asked to close once";
        EXPECT_THAT(log, ::testing::Contains(HasSubstr("close msg=16 wparam=1 lparam=1")));
        EXPECT_THAT(log, ::testing::Contains("exit")) << "it did not end by itself";
    }
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

// The updater is started through another drive letter that leads to the
// program folder; NOVA LANTERN runs from its usual path. It is recognised,
// asked to close, and the update completes.
TEST(SecondDriveEndToEnd, UpdaterStartedThroughAnotherDriveLetterClosesNovaLantern) {
    const test::SecondDrive drive = test::SecondDriveFromEnvironment();
    if (drive.letter.empty()) GTEST_SKIP() << "needs a second drive letter: the ctest entry runs second_drive.sh";
    ProgramFolder folder(0, drive.root);
    robot::Process app = folder.StartMainApplication(L"");
    ASSERT_TRUE(robot::WaitForWindow(app, test::kMainWindowTitle, test::kProgramStartMs));
    folder.LaunchThrough(drive.letter);

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains(HasSubstr("close msg=16 wparam=1 lparam=1")));
    EXPECT_TRUE(app.WaitForExit(1000));
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains("exit"));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    // The updater starts the new version by its own path, through the drive.
    HWND started = test::WaitForWindowIn(drive.letter, test::kMainWindowTitle, test::kProgramStartMs);
    ASSERT_NE(started, nullptr);
    robot::Process newVersion = robot::Process::Attach(robot::ProcessOfWindow(started));
}

// Nothing of the update has been done: the staged files are all there and
// the old executable is in place.
void ExpectUntouched(const ProgramFolder& folder) {
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "old");
    EXPECT_EQ(folder.TagOf(L"NL6.EX_"), "new");
    EXPECT_TRUE(Exists(folder / L"Corvane.dll"));
    EXPECT_TRUE(Exists(folder / L"Lindrow.dll"));
    EXPECT_FALSE(Exists(folder / L"ArdekoSys"));
}

// Longer than the close limit and the answer probe together: the updater's
// window shows no box while it waits for the main application to close.
constexpr DWORD kPastTheCloseLimitMs = 50000;

// Past the close limit, a main application that still answers is asking the
// user something or refused to close. Ending it could lose the user's work:
// the user is told to close it, nothing is touched, and OK then finishes.
TEST(EndToEnd, MainApplicationStillAnsweringAfterTheLimitIsLeftToTheUser) {
    struct Case {
        const char* name;
        const wchar_t* onClose;
        std::function<void(robot::Process&)> userClosesIt;
    };
    const Case cases[] = {
        {"asks to save and the user is away", L"ask",
         [](robot::Process& app) {
             const std::vector<HWND> boxes = robot::MessageBoxes(app.Id());
             ASSERT_EQ(boxes.size(), 1u) << "its save box is still up";
             EXPECT_TRUE(robot::ClickButton(boxes[0], IDNO));
         }},
        {"ignores the close request", L"ignore", [](robot::Process& app) { EXPECT_TRUE(app.Terminate(0)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder folder;
        robot::Process app = folder.StartMainApplication(std::wstring(L"--on-close ") + c.onClose);
        ASSERT_TRUE(robot::WaitForWindow(app, test::kMainWindowTitle, test::kProgramStartMs));

        const robot::WatchResult first = folder.RunUpdater({}, robot::Ending::Stopped, kPastTheCloseLimitMs);

        EXPECT_EQ(first.ending, robot::Ending::Stopped);
        EXPECT_THAT(Boxes(first), ElementsAre(kManual)) << "never the closed message";
        EXPECT_TRUE(app.Running()) << "it was ended";
        EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains(HasSubstr("close msg=16")));
        ExpectUntouched(folder);

        c.userClosesIt(app);
        EXPECT_TRUE(app.WaitForExit(10000));
        const robot::WatchResult second = folder.PressOk();

        EXPECT_EQ(second.ending, robot::Ending::Exited);
        EXPECT_THAT(Boxes(second), ElementsAre(kClosed));
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
    }
}

// One that stopped answering is ended as a window that survived would be,
// and only once it is gone is it reported closed.
TEST(EndToEnd, HungMainApplicationIsEndedAndTheUpdateCompletes) {
    ProgramFolder folder;
    robot::Process app = folder.StartMainApplication(L"--on-close hang");
    ASSERT_TRUE(robot::WaitForWindow(app, test::kMainWindowTitle, test::kProgramStartMs));

    const robot::WatchResult result = folder.RunUpdater({}, robot::Ending::Exited, kPastTheCloseLimitMs);

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kStillRunning, kClosed));
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains("hang"));
    EXPECT_TRUE(app.WaitForExit(0)) << "the hung program still runs";
    EXPECT_EQ(app.ExitCode(), std::optional<DWORD>(0));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
}

// A component whose entry never returns, in a library whose unload waits
// for that entry, as libraries that join their own work when they are
// unloaded do. The updater's end runs no library's detach code: it is gone
// as soon as the new version is in front, and, after a run that stopped, as
// soon as its window is closed.
const Box kTimeOut{test::kUpdaterTitle, L"Process failed in signaled state or time-out."};

void PutComponentWhoseUnloadWaitsForItsEntry(const ProgramFolder& folder) {
    folder.Copy(L"fixture_joins_on_unload.dll", L"Corvane.dll");
}

// Whether a library's detach code ran: it notes its wait in the log.
bool DetachCodeRan(const ProgramFolder& folder) {
    const auto log = ReadLines(folder / L"ArdekoSys\\registration.log");
    return std::any_of(log.begin(), log.end(),
                       [](const std::string& line) { return line.find("DllMain") != std::string::npos; });
}

// When the new version's window of `folder` was first seen in front,
// watched from the watch's start until Stop.
class FrontWatch {
public:
    explicit FrontWatch(std::wstring folder) : folder_(std::move(folder)), thread_([this] { Watch(); }) {}
    ~FrontWatch() { Stop(); }
    FrontWatch(const FrontWatch&) = delete;
    FrontWatch& operator=(const FrontWatch&) = delete;
    // 0 when it never came to the front.
    ULONGLONG Stop() {
        watching_ = false;
        if (thread_.joinable()) thread_.join();
        return inFront_;
    }

private:
    void Watch() {
        while (watching_ && inFront_ == 0) {
            const HWND started = test::WaitForWindowIn(folder_, test::kMainWindowTitle, 0);
            if (started != nullptr && GetForegroundWindow() == started) inFront_ = GetTickCount64();
            Sleep(20);
        }
    }
    const std::wstring folder_;
    std::atomic<bool> watching_{true};
    std::atomic<ULONGLONG> inFront_{0};
    std::thread thread_;
};

// The processes that run the updater's program file from `folder`: the
// updater and its registration children.
std::vector<DWORD> UpdatersRunningFrom(const std::wstring& folder) {
    std::vector<DWORD> found;
    win32::UniqueHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (snapshot.get() == INVALID_HANDLE_VALUE) {
        (void)snapshot.release();
        ADD_FAILURE() << "no list of processes";
        return found;
    }
    const std::wstring updater = CharLowerW(std::wstring(folder + L"\\NL6Update.exe").data());
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
        if (lstrcmpiW(entry.szExeFile, L"NL6Update.exe") != 0) continue;
        win32::UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, entry.th32ProcessID));
        if (!process) continue;
        wchar_t image[MAX_PATH * 2];
        DWORD size = MAX_PATH * 2;
        if (!QueryFullProcessImageNameW(process.get(), 0, image, &size)) continue;
        if (CharLowerW(image) == updater && WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT)
            found.push_back(entry.th32ProcessID);
    }
    return found;
}

TEST(EndToEnd, ComponentWhoseUnloadWaitsForItsHungEntryDoesNotHoldTheEnd) {
    ProgramFolder folder;
    PutComponentWhoseUnloadWaitsForItsEntry(folder);
    FrontWatch front(folder.Path());

    const robot::WatchResult result = folder.RunUpdater();
    const ULONGLONG ended = GetTickCount64();
    const ULONGLONG inFront = front.Stop();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed, kTimeOut));
    EXPECT_NE(inFront, 0u) << "the new version never came to the front";
    // The robot sees the end within its 50 ms look.
    if (inFront != 0) {
        EXPECT_LT(static_cast<LONGLONG>(ended) - static_cast<LONGLONG>(inFront), 5000)
            << "the updater outlived the activation";
    }
    EXPECT_FALSE(DetachCodeRan(folder)) << "the library's detach code ran";
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
    EXPECT_THAT(ReadLines(folder / L"ArdekoSys\\registration.log"),
                ::testing::Contains(HasSubstr("Lindrow.dll DllRegisterServer")));
    if (const DWORD pid = folder.MainApplicationProcess()) robot::Process::Attach(pid);
}

// The same component in a run that stops (NL6.EXE held for good): closing
// the window then ends the updater at once.
TEST(EndToEnd, ComponentWhoseUnloadWaitsForItsHungEntryDoesNotHoldTheCloseAfterAStop) {
    ProgramFolder folder;
    PutComponentWhoseUnloadWaitsForItsEntry(folder);
    folder.Copy(L"standin.exe", L"locker.exe");
    robot::Process locker = folder.Start(folder / L"locker.exe", L"--title Locker --lock forever");
    ASSERT_TRUE(robot::WaitForWindow(locker, L"Locker", test::kProgramStartMs));

    // Watched as a run that ends: the ten seconds of the registration show
    // the window without a box, longer than a stop's quiet.
    const robot::WatchResult result = folder.RunUpdater({}, robot::Ending::Exited);

    EXPECT_EQ(result.ending, robot::Ending::Stopped);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed, kTimeOut, kWait, kWait, kWait, kWait, kManual));
    EXPECT_TRUE(robot::PostClose(folder.UpdateWindow()));
    EXPECT_TRUE(folder.Updater().WaitForExit(5000)) << "the updater outlived its window";
    EXPECT_EQ(folder.Updater().ExitCode(), std::optional<DWORD>(0));
    EXPECT_FALSE(DetachCodeRan(folder)) << "the library's detach code ran";
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "old");
}

// A new version busy at its start: its window comes up minimised, then it
// takes no messages for about 20 s. The activation only asks for its window
// to be restored and raised, and the updater ends while it is still busy;
// once it answers again, the window is restored and in front.
TEST(EndToEnd, NewVersionBusyAtItsStartDoesNotHoldTheUpdatersEnd) {
    const test::StandInArgs args(L"--layout minimised-busy");  // for the new version
    ASSERT_TRUE(args.Set());
    ProgramFolder folder;

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
    const auto whenEnded = ReadLines(folder / L"standin.log");
    EXPECT_THAT(whenEnded, ::testing::Contains("busy")) << "the new version was not laid out as asked";
    EXPECT_THAT(whenEnded, ::testing::Not(::testing::Contains("answering")))
        << "the updater waited for the new version to answer";

    const DWORD pid = folder.MainApplicationProcess();
    ASSERT_NE(pid, 0u) << "the new version was not started";
    robot::Process started = robot::Process::Attach(pid);
    EXPECT_TRUE(test::WaitForLine(folder / L"standin.log", "answering", 60000));
    EXPECT_TRUE(test::WaitForLine(folder / L"standin.log", "restored", 10000)) << "its window was not restored";
    EXPECT_TRUE(test::WaitUntil(
        [&] {
            const HWND window = test::WaitForWindowIn(folder.Path(), test::kMainWindowTitle, 0);
            return window != nullptr && !IsIconic(window) && GetForegroundWindow() == window;
        },
        10000))
        << "its window was not restored and brought to the front";
}

// Run elevated as an administrator's account, the updater may not query the
// signed-in user's NOVA LANTERN, or not open it at all. It is asked to close
// all the same, waited for through its process or through its window, and
// only once it has ended is the user told that it closed.
TEST(EndToEnd, NovaLanternThatTheUpdaterCannotQueryIsClosedLikeAnyOther) {
    struct Case {
        const wchar_t* deny;
        const wchar_t* layout;
    };
    for (const Case& c : {Case{L"query", L"unowned"}, Case{L"open", L"owned"}}) {
        SCOPED_TRACE(robot::Utf8(std::wstring(c.deny) + L" " + c.layout));
        ProgramFolder folder;
        robot::Process app =
            folder.StartMainApplication(std::wstring(L"--deny ") + c.deny + L" --layout " + c.layout);
        ASSERT_TRUE(robot::WaitForWindow(app, test::kMainWindowTitle, test::kProgramStartMs));
        ASSERT_THAT(ReadText(folder / L"old.log"), HasSubstr("deny ok"));

        bool endedBeforeClosedMessage = false;
        const robot::WatchResult result =
            folder.RunUpdater([&](std::size_t, const std::wstring&, const std::wstring& text) {
                if (text == kClosed.second) endedBeforeClosedMessage = app.WaitForExit(0);
            });

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
        EXPECT_TRUE(endedBeforeClosedMessage);
        const auto log = ReadLines(folder / L"old.log");
        EXPECT_THAT(log, ::testing::Contains(HasSubstr("close msg=16 wparam=1 lparam=1")));
        EXPECT_THAT(log, ::testing::Contains("exit")) << "it did not end by itself";
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        robot::Process started = robot::Process::Attach(folder.MainApplicationProcess());
    }
}

// A program outside the program folder shows the same titles, as a file
// manager showing a folder of that name does. Its windows come first in the
// search; NOVA LANTERN's own is closed, and the other program is never asked
// to close nor ended.
TEST(EndToEnd, AnotherProgramWithTheSameTitlesIsLeftAlone) {
    ProgramFolder folder;
    struct Sibling {
        std::wstring path;
        ~Sibling() { test::RemoveTree(path); }
    } sibling{folder.Path() + L"2"};  // the program folder's name is a prefix of its name
    ASSERT_TRUE(CreateDirectoryW(sibling.path.c_str(), nullptr));
    const std::wstring other = sibling.path + L"\\Explorer.exe";
    ASSERT_TRUE(CopyFileW(folder.Bin(L"standin.exe").c_str(), other.c_str(), FALSE));

    robot::Process app = folder.StartMainApplication(L"");
    ASSERT_TRUE(robot::WaitForWindow(app, test::kMainWindowTitle, test::kProgramStartMs));
    std::vector<robot::Process> others;
    for (const std::wstring title : {L"Ardeko's NOVA LANTERN ", L"Ardeko's NOVA LANTERN"}) {
        const std::wstring log = sibling.path + L"\\other" + std::to_wstring(others.size()) + L".log";
        others.push_back(robot::Process::Start(robot::QuoteArgument(other) + L" --on-close ignore --title " +
                                                   robot::QuoteArgument(title) + L" --record " +
                                                   robot::QuoteArgument(log),
                                               sibling.path));
        ASSERT_TRUE(robot::WaitForWindow(others.back(), title, test::kProgramStartMs));
    }

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result), ElementsAre(kClosed));
    EXPECT_TRUE(app.WaitForExit(1000));
    EXPECT_THAT(ReadLines(folder / L"old.log"), ::testing::Contains(HasSubstr("close msg=16 wparam=1 lparam=1")));
    for (std::size_t i = 0; i < others.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(others[i].Running()) << "the other program was ended";
        const auto log = ReadLines(sibling.path + L"\\other" + std::to_wstring(i) + L".log");
        ASSERT_FALSE(log.empty());
        EXPECT_THAT(log, ::testing::Not(::testing::Contains(HasSubstr("close")))) << "it was asked to close";
    }
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");

    // The new version, told from the other program's window of the same title
    // by the folder it runs from.
    const DWORD started = folder.MainApplicationProcess();
    ASSERT_NE(started, 0u);
    robot::Process newVersion = robot::Process::Attach(started);
}

}  // namespace
}  // namespace nl

namespace nl {
namespace {

// Odd things left in the program folder: each run ends with a clear message,
// the updater ends, and nothing is lost.
TEST(EndToEnd, BadInputEndsWithAClearMessageAndLosesNothing) {
    struct Case {
        const char* name;
        std::function<void(ProgramFolder&)> arrange;
        std::vector<Box> boxes;
        std::function<void(ProgramFolder&)> check;
        std::size_t pathLength = 0;  // of the program folder; 0: any
    };
    const Box kNotLoadable{test::kUpdaterTitle, L"Failure loading control DLL"};
    const Case cases[] = {
        {"staged executable is a folder",
         [](ProgramFolder& f) {
             DeleteFileW((f / L"NL6.EX_").c_str());
             CreateDirectoryW((f / L"NL6.EX_").c_str(), nullptr);
         },
         {kClosed, {L"NOVA LANTERN", L"Update NOVA LANTERN Error: Path/File access error Error Number: 75"}},
         [](ProgramFolder& f) {
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "old");
             EXPECT_TRUE(GetFileAttributesW((f / L"NL6.EX_").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
         }},
        {"empty component library",
         [](ProgramFolder& f) { test::WriteText(f / L"Corvane.dll", ""); },
         {kClosed, kNotLoadable},
         [](ProgramFolder& f) { EXPECT_EQ(f.TagOf(L"NL6.EXE"), "new"); }},
        {"plain file named ArdekoSys",
         [](ProgramFolder& f) { test::WriteText(f / L"ArdekoSys", "not a folder"); },
         {kClosed,
          {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: Path not found"},
          {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Lindrow.dll Error: Path not found"}},
         [](ProgramFolder& f) {
             EXPECT_EQ(ReadText(f / L"ArdekoSys"), "not a folder");
             EXPECT_TRUE(Exists(f / L"Corvane.dll"));
             EXPECT_TRUE(Exists(f / L"Lindrow.dll"));
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "new");
         }},
        {"hidden staged component is left alone",
         [](ProgramFolder& f) { SetFileAttributesW((f / L"Corvane.dll").c_str(), FILE_ATTRIBUTE_HIDDEN); },
         {kClosed},
         [](ProgramFolder& f) {
             EXPECT_TRUE(Exists(f / L"Corvane.dll"));
             EXPECT_FALSE(Exists(f / L"ArdekoSys\\Corvane.dll"));
             EXPECT_TRUE(Exists(f / L"ArdekoSys\\Lindrow.dll"));
         }},
        {"hidden staged executable",
         [](ProgramFolder& f) { SetFileAttributesW((f / L"NL6.EX_").c_str(), FILE_ATTRIBUTE_HIDDEN); },
         {kClosed},
         [](ProgramFolder& f) {
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "new");
             EXPECT_FALSE(GetFileAttributesW((f / L"NL6.EXE").c_str()) & FILE_ATTRIBUTE_HIDDEN);
             EXPECT_FALSE(Exists(f / L"NL6.EX_"));
         }},
        {"staged component is a folder",
         [](ProgramFolder& f) {
             DeleteFileW((f / L"Corvane.dll").c_str());
             CreateDirectoryW((f / L"Corvane.dll").c_str(), nullptr);
         },
         {kClosed},
         [](ProgramFolder& f) {
             EXPECT_TRUE(GetFileAttributesW((f / L"Corvane.dll").c_str()) & FILE_ATTRIBUTE_DIRECTORY);
             EXPECT_FALSE(Exists(f / L"ArdekoSys\\Corvane.dll"));
             EXPECT_TRUE(Exists(f / L"ArdekoSys\\Lindrow.dll"));
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "new");
         }},
        // Not "Permission denied": no program holds it, and waiting would not help.
        {"read-only NL6.EXE",
         [](ProgramFolder& f) { SetFileAttributesW((f / L"NL6.EXE").c_str(), FILE_ATTRIBUTE_READONLY); },
         {kClosed, {L"NOVA LANTERN", L"Update NOVA LANTERN Error: Path/File access error Error Number: 75"}},
         [](ProgramFolder& f) {
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "old");
             EXPECT_TRUE(GetFileAttributesW((f / L"NL6.EXE").c_str()) & FILE_ATTRIBUTE_READONLY);
             EXPECT_EQ(f.TagOf(L"NL6.EX_"), "new");
             EXPECT_FALSE(Exists(f / L"NL6.EXE.partial"));
             EXPECT_TRUE(Exists(f / L"ArdekoSys\\Corvane.dll"));
             SetFileAttributesW((f / L"NL6.EXE").c_str(), FILE_ATTRIBUTE_NORMAL);
         }},
        // The updater's own path just fits in MAX_PATH; the names it makes
        // in the folder, a copy under way in the shared folder above all, do not.
        {"program folder path close to the length limit",
         [](ProgramFolder&) {},
         {kClosed},
         [](ProgramFolder& f) {
             EXPECT_EQ((f / L"NL6Update.exe").size(), std::size_t{MAX_PATH - 1});
             EXPECT_EQ(f.TagOf(L"NL6.EXE"), "new");
             EXPECT_EQ(ReadLines(f / L"ArdekoSys\\registration.log").size(), 2u);
             for (const wchar_t* gone : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"}) EXPECT_FALSE(Exists(f / gone));
         },
         MAX_PATH - 1 - std::wstring(L"\\NL6Update.exe").size()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ProgramFolder folder(c.pathLength);
        c.arrange(folder);

        const robot::WatchResult result = folder.RunUpdater();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        std::vector<Box> expected = c.boxes;
        const std::wstring path = folder / L"";
        for (Box& b : expected) {
            const auto at = b.second.find(L"%FOLDER%\\");
            if (at != std::wstring::npos) b.second.replace(at, 9, path);
        }
        EXPECT_THAT(Boxes(result), ElementsAreArray(expected));
        c.check(folder);
        if (const DWORD pid = folder.MainApplicationProcess()) robot::Process::Attach(pid);
    }
}

}  // namespace
}  // namespace nl

namespace nl {
namespace {

// A destination that runs out of space. NL_SMALL_VOLUME names the root of a
// small file system mounted for this test (small_volume.sh); the staged
// executable fits on it once more, but not twice.
TEST(EndToEnd, DiskFullEndsWithAClearMessageAndLosesNothing) {
    wchar_t root[MAX_PATH] = L"";
    if (GetEnvironmentVariableW(L"NL_SMALL_VOLUME", root, MAX_PATH) == 0) {
        GTEST_SKIP() << "needs a small file system: the ctest entry EndToEnd.DiskFullOnASmallVolume mounts one";
    }
    ProgramFolder folder(0, root);
    ULARGE_INTEGER available{};
    ASSERT_TRUE(GetDiskFreeSpaceExW(root, &available, nullptr, nullptr));
    const std::string standin = ReadText(folder.Bin(L"standin.exe"));
    const std::size_t size = static_cast<std::size_t>(available.QuadPart * 3 / 5);
    ASSERT_GT(size, standin.size() + 1000);
    const std::string staged = standin + std::string(size - standin.size() - 9, 'x') + "NLTAG:new";
    ASSERT_TRUE(test::WriteText(folder / L"NL6.EX_", staged));

    const robot::WatchResult result = folder.RunUpdater();

    EXPECT_EQ(result.ending, robot::Ending::Exited);
    EXPECT_THAT(Boxes(result),
                ElementsAre(kClosed, Box{L"NOVA LANTERN", L"Update NOVA LANTERN Error: Disk full Error Number: 61"}));
    EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "old");
    EXPECT_TRUE(ReadText(folder / L"NL6.EX_") == staged) << "the staged executable is not whole";
    EXPECT_FALSE(Exists(folder / L"NL6.EXE.partial")) << "the cut-off copy was left behind";
    EXPECT_TRUE(Exists(folder / L"ArdekoSys\\Corvane.dll"));
    EXPECT_TRUE(Exists(folder / L"ArdekoSys\\Lindrow.dll"));
    // The old version is started again, as after any failed copy.
    if (const DWORD pid = folder.MainApplicationProcess()) robot::Process::Attach(pid);
}

}  // namespace
}  // namespace nl

namespace nl {
namespace {

// A component whose fault no handler in a process can contain (a load that
// never returns, abort(), a fail-fast), and the faults a handler does
// contain: each runs in a registration child of its own, so the run tells
// the fault with the registration's text, registers the other component,
// replaces NL6.EXE and brings the new version to the front; the updater
// and its children are gone within 5 s of that, and no component's code
// ran in the updater's own process.
TEST(EndToEnd, ComponentFaultsAreContainedInARegistrationChild) {
    const std::wstring kCrash = L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: Exception ";
    struct Row {
        const char* name;
        const wchar_t* fixture;
        // The second box's text; several: Windows and Wine end a process
        // differently.
        std::vector<std::wstring> told;
    };
    const Row rows[] = {
        {"load that never returns", L"fixture_load_waits.dll", {kTimeOut.second}},
        {"abort() in the entry", L"fixture_aborts.dll", {kCrash + L"0x00000003"}},
        // Wine ends the process with its own code; Windows with the exception's.
        {"fail-fast in the entry", L"fixture_fails_fast.dll", {kCrash + L"0xC0000602", kCrash + L"0xC0000409"}},
        {"access violation", L"fixture_crashes.dll", {kCrash + L"0xC0000005"}},
        {"entry that hangs", L"fixture_hangs.dll", {kTimeOut.second}},
        {"access violation, then a thread-detach that never returns", L"fixture_crashes_detach_hangs.dll",
         {kCrash + L"0xC0000005"}},
        {"unload that waits for its hung entry", L"fixture_joins_on_unload.dll", {kTimeOut.second}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        ProgramFolder folder;
        folder.Copy(row.fixture, L"Corvane.dll");
        FrontWatch front(folder.Path());

        const robot::WatchResult result = folder.RunUpdater();
        const ULONGLONG ended = GetTickCount64();
        const std::vector<DWORD> left = UpdatersRunningFrom(folder.Path());
        const ULONGLONG inFront = front.Stop();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        const auto boxes = Boxes(result);
        std::vector<std::wstring> told;
        for (std::wstring text : row.told) {
            if (const auto at = text.find(L"%FOLDER%\\"); at != std::wstring::npos) text.replace(at, 9, folder / L"");
            told.push_back(text);
        }
        // Every row is judged, whatever an earlier one did.
        EXPECT_EQ(boxes.size(), 2u);
        if (boxes.size() == 2) {
            EXPECT_EQ(boxes[0], kClosed);
            EXPECT_THAT(told, ::testing::Contains(boxes[1].second));
        }
        EXPECT_THAT(ReadLines(folder / L"ArdekoSys\\registration.log"),
                    ::testing::Contains(HasSubstr("Lindrow.dll DllRegisterServer")));
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        EXPECT_NE(inFront, 0u) << "the new version never came to the front";
        if (inFront != 0) {
            EXPECT_LT(static_cast<LONGLONG>(ended) - static_cast<LONGLONG>(inFront), 5000)
                << "the updater outlived the activation";
        }
        EXPECT_THAT(left, IsEmpty()) << "the updater or a registration child still runs";
        // Every entry that ran, in a process other than the updater's.
        const auto pids = ReadLines(folder / L"ArdekoSys\\processes.log");
        EXPECT_FALSE(pids.empty());
        for (const std::string& line : pids)
            EXPECT_THAT(line, ::testing::Not(::testing::EndsWith(" pid=" + std::to_string(folder.Updater().Id()))));
        if (const DWORD pid = folder.MainApplicationProcess()) robot::Process::Attach(pid);
    }
}

// Components that misbehave, and staged files unpacked read-only: each run
// tells what went wrong with the component's message, goes on, installs the
// rest, starts the new version and ends.
TEST(EndToEnd, MisbehavingComponentsAndReadOnlyStagedFilesAreToldAndContained) {
    struct Case {
        const char* name;
        std::function<void(ProgramFolder&)> arrange;
        std::vector<Box> boxes;
        // Whose registration the log shows, in order (gtest's simple regular
        // expressions).
        std::vector<std::string> registered;
        // Where the first component's entry found the helper that it loads
        // by name (relative to the program folder; "none": not found), for
        // the component that does so.
        const wchar_t* helperTaken = nullptr;
    };
    const std::vector<std::string> kBoth = {"Corvane.dll DllRegisterServer", "Lindrow.dll DllRegisterServer"};
    // Corvane as a control that registers its category through COM: COM is
    // there, apartment-threaded, and taken down once its entry has returned.
    const std::vector<std::string> kComThenLindrow = {
        "Corvane.dll DllRegisterServer .* step=apartment=sta com=0x00000000$",
        "Corvane.dll DllRegisterServer .* step=uninitialized$", "Lindrow.dll DllRegisterServer"};
    const test::KeepSearchPlaces searchPlaces;
    const auto readOnly = [](const std::wstring& path) {
        const DWORD attributes = GetFileAttributesW(path.c_str());
        return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
    };
    const Case cases[] = {
        {"failure status", [](ProgramFolder& f) { f.Copy(L"fixture_fails_class.dll", L"Corvane.dll"); },
         {kClosed, {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: 0x80040201"}},
         kBoth},
        {"registers through COM", [](ProgramFolder& f) { f.Copy(L"fixture_com.dll", L"Corvane.dll"); }, {kClosed},
         kComThenLindrow},
        {"registers through COM, then fails",
         [](ProgramFolder& f) { f.Copy(L"fixture_com_fails.dll", L"Corvane.dll"); },
         {kClosed, {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: 0x80040200"}},
         kComThenLindrow},
        {"access violation", [](ProgramFolder& f) { f.Copy(L"fixture_crashes.dll", L"Corvane.dll"); },
         {kClosed,
          {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: Exception 0xC0000005"}},
         kBoth},
        // Its thread-detach code never returns on the thread that crashed:
        // run there, it would hold the loader, and the next component's
        // load with it, for ever. The log shows that it never ran.
        {"access violation, then a thread-detach that never returns",
         [](ProgramFolder& f) { f.Copy(L"fixture_crashes_detach_hangs.dll", L"Corvane.dll"); },
         {kClosed,
          {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: Exception 0xC0000005"}},
         kBoth},
        {"dependency in the program folder",
         [](ProgramFolder& f) {
             f.Copy(L"fixture_needs_helper.dll", L"Corvane.dll");
             f.Copy(L"fixture_helper.dll", L"fixture_helper.dll");
         },
         {kClosed}, kBoth},
        // A helper that the component loads by name while it registers.
        {"helper loaded by name from the program folder",
         [](ProgramFolder& f) {
             f.Copy(L"fixture_loads_helper.dll", L"Corvane.dll");
             f.Copy(L"fixture_helper.dll", kLoadedHelperName);
         },
         {kClosed}, kBoth, kLoadedHelperName},
        {"helper loaded by name from beside the component",
         [](ProgramFolder& f) {
             f.Copy(L"fixture_loads_helper.dll", L"Corvane.dll");
             ASSERT_TRUE(CreateDirectoryW((f / L"ArdekoSys").c_str(), nullptr));
             f.Copy(L"fixture_helper.dll", std::wstring(L"ArdekoSys\\") + kLoadedHelperName);
         },
         {kClosed}, kBoth, L"ArdekoSys\\fixture_loaded_helper.dll"},
        {"helper only on PATH is not taken",
         [&](ProgramFolder& f) {
             f.Copy(L"fixture_loads_helper.dll", L"Corvane.dll");
             ASSERT_TRUE(CreateDirectoryW((f / L"onpath").c_str(), nullptr));
             f.Copy(L"fixture_helper.dll", std::wstring(L"onpath\\") + kLoadedHelperName);
             // The updater and what it starts inherit this program's environment.
             ASSERT_TRUE(searchPlaces.PutFirstOnPath(f / L"onpath"));
         },
         {kClosed, {test::kUpdaterTitle, L"Could Not register %FOLDER%\\ArdekoSys\\Corvane.dll Error: Call failed."}},
         kBoth, L"none"},
        {"read-only staged files",
         [&](ProgramFolder& f) {
             for (const wchar_t* name : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"})
                 ASSERT_TRUE(SetFileAttributesW((f / name).c_str(), FILE_ATTRIBUTE_READONLY));
             // The control: here a read-only file refuses a plain delete.
             ASSERT_TRUE(test::WriteText(f / L"control", "x"));
             ASSERT_TRUE(SetFileAttributesW((f / L"control").c_str(), FILE_ATTRIBUTE_READONLY));
             EXPECT_FALSE(DeleteFileW((f / L"control").c_str())) << "a read-only file can be deleted: no test";
             EXPECT_TRUE(readOnly(f / L"control"));
         },
         {kClosed}, kBoth},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        win32::ScopeExit restore([&] { searchPlaces.Restore(); });
        ProgramFolder folder;
        c.arrange(folder);

        const robot::WatchResult result = folder.RunUpdater();

        EXPECT_EQ(result.ending, robot::Ending::Exited);
        EXPECT_EQ(result.exit_code, 0u);
        std::vector<Box> expected = c.boxes;
        for (Box& b : expected) {
            const auto at = b.second.find(L"%FOLDER%\\");
            if (at != std::wstring::npos) b.second.replace(at, 9, folder / L"");
        }
        EXPECT_THAT(Boxes(result), ElementsAreArray(expected));

        // Installed, writable, and nothing staged left.
        for (const wchar_t* name : {L"ArdekoSys\\Corvane.dll", L"ArdekoSys\\Lindrow.dll", L"NL6.EXE"}) {
            EXPECT_TRUE(Exists(folder / name)) << robot::Utf8(name);
            EXPECT_FALSE(readOnly(folder / name)) << robot::Utf8(name);
        }
        for (const wchar_t* gone : {L"NL6.EX_", L"Corvane.dll", L"Lindrow.dll"})
            EXPECT_FALSE(Exists(folder / gone)) << robot::Utf8(gone);
        EXPECT_EQ(folder.TagOf(L"NL6.EXE"), "new");
        const auto log = ReadLines(folder / L"ArdekoSys\\registration.log");
        ASSERT_EQ(log.size(), c.registered.size());
        for (std::size_t i = 0; i < log.size(); ++i) EXPECT_THAT(log[i], ::testing::ContainsRegex(c.registered[i]));
        if (c.helperTaken != nullptr) {
            const std::wstring taken = c.helperTaken == std::wstring(L"none") ? c.helperTaken : folder / c.helperTaken;
            EXPECT_THAT(log[0], HasSubstr(" step=helper=" + robot::Utf8(taken)));
        }

        // The new version runs, started from the program folder.
        const DWORD pid = folder.MainApplicationProcess();
        ASSERT_NE(pid, 0u) << "the new version was not started";
        robot::Process started = robot::Process::Attach(pid);
        EXPECT_THAT(ReadLines(folder / L"standin.log"),
                    ::testing::Contains(HasSubstr("exe=" + robot::Utf8(folder / L"NL6.EXE") + " tag=new")));
    }
}

}  // namespace
}  // namespace nl
