// The updater killed at random moments of runs with large files, so that its
// copies are under way: whatever moment it dies, the program folder still
// holds a whole, runnable installation, and running the updater again
// finishes the update.
#include <windows.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using test::Exists;
using test::ReadText;

const wchar_t* const kComponents[] = {L"Corvane.dll", L"Lindrow.dll"};

// Bytes that differ all through, so a file mixed from two versions or cut
// short never compares equal to either.
std::string Filler(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed * 2654435761u + 1;
    for (char& c : out) {
        x = x * 1664525u + 1013904223u;
        c = static_cast<char>(x >> 24);
    }
    return out;
}

std::uint32_t SeedFromEnvironment() {
    char value[32] = "";
    if (GetEnvironmentVariableA("NL_CRASH_SEED", value, sizeof value) > 0) return std::strtoul(value, nullptr, 10);
    return static_cast<std::uint32_t>(GetTickCount64());
}

// Names of the plain files directly in `folder`.
std::set<std::wstring> FilesIn(const std::wstring& folder) {
    std::set<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (!(data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) names.insert(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

// Calls `act` with each process whose program runs from `folder`, opened to
// query, end and wait for it.
template <class Act>
void ForEachProgramIn(const std::wstring& folder, Act act) {
    const std::wstring prefix = folder + L"\\";
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
        HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE | SYNCHRONIZE, FALSE,
                                     entry.th32ProcessID);
        if (process == nullptr) continue;
        wchar_t image[2048];
        DWORD size = 2048;
        if (QueryFullProcessImageNameW(process, 0, image, &size) &&
            _wcsnicmp(image, prefix.c_str(), prefix.size()) == 0) {
            act(process, entry.th32ProcessID, std::wstring(image, size));
        }
        CloseHandle(process);
    }
    CloseHandle(snapshot);
}

// Ends every program running from `folder`. A version started by a killed
// run may not show its window until after the rerun has started another.
void EndProgramsIn(const std::wstring& folder) {
    ForEachProgramIn(folder, [](HANDLE process, DWORD, const std::wstring&) {
        TerminateProcess(process, 1);
        WaitForSingleObject(process, 10000);
    });
}

// The programs running from `folder`, each with whether it shows a window.
std::string ProgramsIn(const std::wstring& folder) {
    std::string out;
    ForEachProgramIn(folder, [&](HANDLE, DWORD pid, const std::wstring& image) {
        const bool window = test::WaitForWindowIn(folder, test::kMainWindowTitle, 0) != nullptr &&
                            robot::ProcessOfWindow(test::WaitForWindowIn(folder, test::kMainWindowTitle, 0)) == pid;
        out += " " + robot::Utf8(image.substr(folder.size() + 1)) + (window ? " (window)" : " (no window)");
    });
    return out.empty() ? " none" : out;
}

// When to kill the updater: `afterMs` after OK, or, with `file` set,
// `afterMs` after that file of the program folder appears (a copy under way,
// the started version's record), or with `gone` too, after it has appeared
// and gone again (a copy renamed into place).
struct Kill {
    DWORD afterMs = INFINITE;
    std::wstring file;
    bool gone = false;
};

class CrashFixture : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string standin = ReadText(Bin(L"standin.exe"));
        const std::string component = ReadText(Bin(L"fixture_ok.dll"));
        // Large enough that a copy takes a while; kills on a copy's temporary
        // file make sure that some land during one.
        constexpr std::size_t kExecutableFill = 32u << 20, kComponentFill = 8u << 20;
        oldExe_ = standin + Filler(kExecutableFill, 1) + "NLTAG:old";
        newExe_ = standin + Filler(kExecutableFill, 2) + "NLTAG:new";
        // A library runs with data appended, like a program.
        components_[0] = component + Filler(kComponentFill, 3);
        components_[1] = component + Filler(kComponentFill, 4);
    }
    static std::wstring Bin(const std::wstring& name) { return test::ModuleFolder() + L"\\" + name; }

    void Lay() {
        ASSERT_TRUE(CopyFileW(Bin(L"NL6Update.exe").c_str(), (folder_ / L"NL6Update.exe").c_str(), FALSE));
        ASSERT_TRUE(test::WriteText(folder_ / L"NL6.EXE", oldExe_));
        ASSERT_TRUE(test::WriteText(folder_ / L"NL6.EX_", newExe_));
        for (int i = 0; i < 2; ++i) ASSERT_TRUE(test::WriteText(folder_ / kComponents[i], components_[i]));
    }

    // Starts the updater, presses OK and dismisses its boxes; kills it as
    // `kill` says unless it ended first. Returns the time from OK to its end
    // and whether it was killed.
    struct Run {
        robot::WatchResult watch;
        DWORD ms = 0;
        DWORD stagedGoneMs = 0;  // when NL6.EX_ went, from OK
        bool killed = false;
    };
    Run RunUpdater(const Kill& kill = {}) {
        Run run;
        robot::Process updater =
            robot::Process::Start(robot::QuoteArgument(folder_ / L"NL6Update.exe"), folder_.Path());
        HWND window = robot::WaitForWindow(updater, test::kUpdaterTitle, test::kProgramStartMs);
        EXPECT_NE(window, nullptr) << "no update window";
        if (window == nullptr) return run;

        // OK is pressed before the kill's clock starts: a kill a few
        // milliseconds in must not land before the press itself.
        EXPECT_TRUE(robot::ClickButton(window, IDOK));
        HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        std::atomic<bool> killed{false};
        const ULONGLONG pressed = GetTickCount64();
        std::thread killer([&] {
            if (!kill.file.empty()) {
                const std::wstring file = folder_ / kill.file;
                while (!Exists(file)) {
                    if (WaitForSingleObject(stop, 1) != WAIT_TIMEOUT) return;
                }
                while (kill.gone && Exists(file)) {
                    if (WaitForSingleObject(stop, 1) != WAIT_TIMEOUT) return;
                }
            }
            if (WaitForSingleObject(stop, kill.afterMs) == WAIT_TIMEOUT) {
                killed = TerminateProcess(updater.Handle(), 99) != FALSE;
            }
        });
        std::atomic<DWORD> stagedGone{0};
        std::thread watcher([&] {
            while (WaitForSingleObject(stop, 2) == WAIT_TIMEOUT) {
                if (!Exists(folder_ / L"NL6.EX_")) {
                    stagedGone = static_cast<DWORD>(GetTickCount64() - pressed);
                    return;
                }
            }
        });
        robot::WatchOptions options;
        options.main_title = test::kUpdaterTitle;
        options.quiet_ms = test::kQuietBeforeExitMs;
        options.timeout_ms = test::kRunLimitMs;
        run.watch = robot::WatchMessageBoxes(updater, options);
        run.ms = static_cast<DWORD>(GetTickCount64() - pressed);
        SetEvent(stop);
        killer.join();
        watcher.join();
        CloseHandle(stop);
        run.stagedGoneMs = stagedGone;
        updater.WaitForExit(10000);
        run.killed = killed;
        return run;
    }

    // What must hold whenever the updater has died: returns the names of the
    // unfinished copies found, each of which is allowed only beside the
    // file it was to become.
    std::vector<std::wstring> ExpectWholeInstallation() {
        std::vector<std::wstring> partials;
        const std::string exe = ReadText(folder_ / L"NL6.EXE");
        EXPECT_TRUE(exe == oldExe_ || exe == newExe_) << "NL6.EXE is neither version whole";
        if (Exists(folder_ / L"NL6.EX_")) {
            EXPECT_TRUE(ReadText(folder_ / L"NL6.EX_") == newExe_) << "NL6.EX_ is not whole";
        } else {
            EXPECT_TRUE(exe == newExe_) << "the new version is nowhere whole";
        }
        for (int i = 0; i < 2; ++i) {
            const std::wstring staged = folder_ / kComponents[i];
            const std::wstring installed = folder_ / (std::wstring(L"ArdekoSys\\") + kComponents[i]);
            EXPECT_TRUE(Exists(staged) || Exists(installed)) << robot::Utf8(kComponents[i]) << " is gone";
            if (Exists(staged)) EXPECT_TRUE(ReadText(staged) == components_[i]) << robot::Utf8(staged);
            if (Exists(installed)) EXPECT_TRUE(ReadText(installed) == components_[i]) << robot::Utf8(installed);
        }
        // The version before the update, kept until the new one has started.
        if (Exists(folder_ / L"NL6.EXE.previous")) {
            EXPECT_TRUE(ReadText(folder_ / L"NL6.EXE.previous") == oldExe_) << "NL6.EXE.previous is not the old version";
        }
        const std::set<std::wstring> known = {L"NL6Update.exe", L"NL6.EXE",     L"NL6.EX_",          L"Corvane.dll",
                                              L"Lindrow.dll",   L"standin.log", L"NL6.EXE.previous"};
        for (const std::wstring& name : FilesIn(folder_.Path())) {
            if (known.count(name)) continue;
            if (name == L"NL6.EXE.partial") {
                partials.push_back(name);
                continue;
            }
            ADD_FAILURE() << "stray file " << robot::Utf8(name);
        }
        for (const std::wstring& name : FilesIn(folder_ / L"ArdekoSys")) {
            if (name == L"Corvane.dll" || name == L"Lindrow.dll" || name == L"registration.log" ||
                name == L"processes.log")
                continue;
            if (name == L"Corvane.dll.partial" || name == L"Lindrow.dll.partial") {
                partials.push_back(L"ArdekoSys\\" + name);
                continue;
            }
            ADD_FAILURE() << "stray file ArdekoSys\\" << robot::Utf8(name);
        }
        return partials;
    }

    // The finished update: the new version in place and running, components
    // installed, nothing staged or unfinished left.
    void ExpectFinished(const Run& run) {
        EXPECT_TRUE(ReadText(folder_ / L"NL6.EXE") == newExe_) << "NL6.EXE is not the new version";
        std::set<std::wstring> left = FilesIn(folder_.Path());
        left.erase(L"standin.log");  // the started version's own record
        EXPECT_EQ(left, (std::set<std::wstring>{L"NL6Update.exe", L"NL6.EXE"}));
        for (int i = 0; i < 2; ++i) {
            EXPECT_TRUE(ReadText(folder_ / (std::wstring(L"ArdekoSys\\") + kComponents[i])) == components_[i]);
        }
        EXPECT_EQ(FilesIn(folder_ / L"ArdekoSys"),
                  (std::set<std::wstring>{L"Corvane.dll", L"Lindrow.dll", L"registration.log", L"processes.log"}));
        EXPECT_NE(test::WaitForWindowIn(folder_.Path(), test::kMainWindowTitle, test::kProgramStartMs), nullptr)
            << "the new version was not started" << Boxes(run) << "\nits record: "
            << ReadText(folder_ / L"standin.log");
    }

    // The boxes a run showed, for a failure's message.
    static std::string Boxes(const Run& run) {
        std::string out = "; the run ended " + std::string(robot::EndingName(run.watch.ending)) + " after " +
                          std::to_string(run.watch.boxes.size()) + " box(es)";
        for (const auto& box : run.watch.boxes)
            out += "\n  [" + robot::EscapeLine(box.title) + "] " + robot::EscapeLine(box.text);
        return out;
    }

    void TearDown() override { EndProgramsIn(folder_.Path()); }

    std::string oldExe_;
    std::string newExe_;
    std::string components_[2];
    test::TempFolder folder_;
};

TEST_F(CrashFixture, KilledAtAnyMomentLeavesAWholeInstallationThatARerunFinishes) {
    // One whole run first, to time it: the kills go where files change,
    // from OK to a little after the staged executable is deleted.
    Lay();
    const Run whole = RunUpdater();
    ASSERT_EQ(whole.watch.ending, robot::Ending::Exited);
    ASSERT_EQ(whole.watch.exit_code, 0u);
    ExpectFinished(whole);
    EndProgramsIn(folder_.Path());
    ASSERT_GT(whole.stagedGoneMs, 0u);
    const DWORD span = whole.stagedGoneMs + whole.stagedGoneMs / 4;
    std::printf("whole run: %lu ms from OK to its end, NL6.EX_ deleted at %lu ms\n",
                static_cast<unsigned long>(whole.ms), static_cast<unsigned long>(whole.stagedGoneMs));

    const std::uint32_t seed = SeedFromEnvironment();
    std::printf("kill moments from seed %lu (NL_CRASH_SEED repeats them)\n", static_cast<unsigned long>(seed));
    std::mt19937 random(seed);
    // One moment at random in each slice of the run, so that the kills cover
    // all of it; then a few moments just after each copy has started, just
    // after NL6.EXE has been replaced (before the start), and just after the
    // new version has started (before what was kept is removed).
    constexpr int kSlices = 8;
    const wchar_t* const kPartials[] = {L"ArdekoSys\\Corvane.dll.partial", L"ArdekoSys\\Lindrow.dll.partial",
                                        L"NL6.EXE.partial"};
    std::vector<Kill> kills;
    for (int i = 0; i < kSlices; ++i)
        kills.push_back({std::uniform_int_distribution<DWORD>(span * i / kSlices, span * (i + 1) / kSlices)(random)});
    for (int round = 0; round < 2; ++round) {
        for (const wchar_t* partial : kPartials)
            kills.push_back({std::uniform_int_distribution<DWORD>(0, 20)(random), partial});
        kills.push_back({std::uniform_int_distribution<DWORD>(0, 5)(random), L"NL6.EXE.partial", true});
        kills.push_back({std::uniform_int_distribution<DWORD>(0, 20)(random), L"standin.log"});
    }
    int midCopy = 0;
    for (std::size_t i = 0; i < kills.size(); ++i) {
        const DWORD at = kills[i].afterMs;
        const std::string when =
            std::to_string(at) + " ms after " +
            (kills[i].file.empty() ? std::string("OK")
                                   : robot::Utf8(kills[i].file) + (kills[i].gone ? " came and went" : " came"));
        SCOPED_TRACE("kill " + std::to_string(i) + " " + when);
        test::RemoveTree(folder_.Path());
        ASSERT_TRUE(CreateDirectoryW(folder_.Path().c_str(), nullptr)) << "the last folder could not go";
        Lay();

        const Run cut = RunUpdater(kills[i]);
        const std::vector<std::wstring> partials = ExpectWholeInstallation();
        std::string left;
        for (const auto& p : partials) left += " " + robot::Utf8(p);
        std::printf("kill %s: %s; NL6.EXE %s, NL6.EX_ %s, previous version %s; unfinished copies:%s; "
                    "running:%s\n",
                    when.c_str(), cut.killed ? "killed" : "had ended",
                    ReadText(folder_ / L"NL6.EXE") == newExe_ ? "new" : "old",
                    Exists(folder_ / L"NL6.EX_") ? "kept" : "gone",
                    Exists(folder_ / L"NL6.EXE.previous") ? "kept" : "none", left.empty() ? " none" : left.c_str(),
                    ProgramsIn(folder_.Path()).c_str());
        if (!partials.empty()) ++midCopy;

        // The user runs the updater again: it finishes the update. Any box
        // it shows is answered; which depend on where the first run died.
        const Run rerun = RunUpdater();
        EXPECT_EQ(rerun.watch.ending, robot::Ending::Exited);
        EXPECT_EQ(rerun.watch.exit_code, 0u);
        ExpectFinished(rerun);
        EndProgramsIn(folder_.Path());
        if (HasFatalFailure()) return;
    }
    // Otherwise the kills tested only the moments between copies.
    EXPECT_GT(midCopy, 0) << "no kill landed while a copy was under way";
}

}  // namespace
}  // namespace nl
