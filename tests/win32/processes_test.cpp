// The process services on a real Windows API (Wine): waiting for and ending
// the owner of a window, the start of the new version with its settings and
// rights, and its activation.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/update_sequence.h"
#include "components/component_installer.h"
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "tests/robot/robot.h"
#include "tests/win32/platform_test_support.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using test::CurrentDllDirectory;
using test::Exists;
using test::ImportPatch;
using test::ReadLines;
using test::ReadText;
using test::StartStandIn;
using test::TestPlatform;
using test::WinTest;
using test::WriteText;

constexpr wchar_t kMainTitle[] = L"Ardeko's NOVA LANTERN ";

// What a program started by CreateProcessW takes over from its parent: the
// error mode unless CREATE_DEFAULT_ERROR_MODE is given, and the DLL directory
// set at that moment. Wine passes on neither, so besides the started program's
// own report the test reads both where they are handed over.
struct ProcessStart {
    DWORD flags;
    std::wstring dllDirectory;
};
std::vector<ProcessStart> g_starts;
ImportPatch* g_createProcessPatch = nullptr;

BOOL WINAPI RecordingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                   LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                   LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                   LPPROCESS_INFORMATION info) {
    g_starts.push_back({flags, CurrentDllDirectory()});
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

TEST_F(WinTest, StartedProgramTakesNoneOfTheUpdatersStartupSettings) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    // The updater's own settings; a DLL directory with a name stands in for
    // its empty one, which reads back like none.
    constexpr UINT kOwnMode = SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX;
    const UINT savedMode = SetErrorMode(kOwnMode);
    const std::wstring libraries = Path(L"libraries");
    ASSERT_TRUE(CreateDirectoryW(libraries.c_str(), nullptr));
    ASSERT_TRUE(SetDllDirectoryW(libraries.c_str()));
    // The updater's own environment, which a direct start hands down.
    ASSERT_TRUE(SetEnvironmentVariableW(L"NL_STANDIN_MARK", L"updater"));
    win32::ScopeExit restore([savedMode] {
        SetErrorMode(savedMode);
        SetDllDirectoryW(nullptr);
        SetEnvironmentVariableW(L"NL_STANDIN_MARK", nullptr);
    });

    g_starts.clear();
    TaskId task = 0;
    {
        ImportPatch patch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RecordingCreateProcess));
        ASSERT_TRUE(patch.Applied());
        g_createProcessPatch = &patch;
        task = platform->StartProgram(Path(L"NL6.EXE"));
        g_createProcessPatch = nullptr;
    }
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));

    ASSERT_EQ(g_starts.size(), 1u);
    EXPECT_NE(g_starts[0].flags & CREATE_DEFAULT_ERROR_MODE, 0u) << "started with the updater's error mode";
    EXPECT_EQ(robot::Utf8(g_starts[0].dllDirectory), "") << "started with the updater's DLL directory";
    // The updater keeps its own settings for whatever it still does.
    EXPECT_EQ(GetErrorMode(), kOwnMode);
    EXPECT_EQ(robot::Utf8(CurrentDllDirectory()), robot::Utf8(libraries));

    ASSERT_TRUE(robot::WaitForWindow(started, L"Ardeko's NOVA LANTERN ", 60000));
    const auto log = ReadLines(Path(L"standin.log"));
    ASSERT_FALSE(log.empty());
    EXPECT_THAT(log[0], HasSubstr(" errormode=0"));
    EXPECT_THAT(log[0], HasSubstr(" marked=yes")) << "the direct start took another environment than the updater's";
    started.Terminate();
}

// A start refused `g_refusals` times with `g_refusal`, as by a scanner that
// holds the new program file a moment, then passed on.
int g_refusals = 0;
DWORD g_refusal = 0;
int g_startCalls = 0;

BOOL WINAPI RefusingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                  LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION info) {
    if (g_startCalls++ < g_refusals) {
        SetLastError(g_refusal);
        return FALSE;
    }
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

TEST_F(WinTest, StartWaitsOutAPassingRefusalAndReportsALastingOne) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    struct Case {
        const char* name;
        DWORD error;
        int refusals;  // INT_MAX: every call
        bool started;
        bool retried;
    };
    const Case cases[] = {
        {"Wine's passing Internal error", ERROR_INTERNAL_ERROR, 1, true, true},
        {"a scanner reads the new file for a moment", ERROR_SHARING_VIOLATION, 3, true, true},
        {"a reader holds it longer than the wait", ERROR_ACCESS_DENIED, INT_MAX, false, true},
        {"not a program at all", ERROR_BAD_EXE_FORMAT, INT_MAX, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_refusal = c.error;
        g_refusals = c.refusals;
        g_startCalls = 0;
        TaskId task = 0;
        std::int32_t number = 0;
        std::uint32_t systemCode = 0;
        const ULONGLONG began = GetTickCount64();
        {
            ImportPatch patch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RefusingCreateProcess));
            ASSERT_TRUE(patch.Applied());
            g_createProcessPatch = &patch;
            try {
                task = platform->StartProgram(Path(L"NL6.EXE"));
            } catch (const Failure& f) {
                number = f.Number();
                systemCode = f.SystemCode();
            }
            g_createProcessPatch = nullptr;
        }
        const ULONGLONG took = GetTickCount64() - began;
        EXPECT_EQ(task != 0, c.started) << "failure " << number;
        // The sequence tells a file that is no program from a refusal by its code.
        if (!c.started) EXPECT_EQ(systemCode, c.error);
        EXPECT_EQ(number != 0, !c.started);
        EXPECT_EQ(g_startCalls > 1, c.retried) << g_startCalls << " starts tried";
        if (c.started) EXPECT_EQ(g_startCalls, c.refusals + 1);
        // A lasting refusal is waited out for about a second, then reaches the caller.
        if (c.retried && !c.started) EXPECT_GE(took, 950u);
        EXPECT_LT(took, 4000u);
        if (task != 0) {
            robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
            EXPECT_TRUE(robot::WaitForWindow(started, L"Ardeko's NOVA LANTERN ", 60000));
            started.Terminate();
        }
    }
}

TEST_F(WinTest, WaitsEndAtTheirLimitAndTerminateEndsTheProcess) {
    robot::Process app = StartStandIn(bin, folder, L"--title \"Ardeko's NOVA LANTERN\" --on-close ignore");
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN", 60000));
    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN");
    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process);

    EXPECT_TRUE(platform->PostCloseRequest(window));
    DWORD start = GetTickCount();
    EXPECT_FALSE(process->WaitForExit(1500));
    EXPECT_GE(GetTickCount() - start, 1400u);
    start = GetTickCount();
    EXPECT_FALSE(platform->WaitForWindowGone(window, 1500));
    EXPECT_GE(GetTickCount() - start, 1400u);

    platform->TerminateProcessOfWindow(window);
    EXPECT_FALSE(platform->IsWindow(window)) << "gone by the time Terminate returns";
    EXPECT_EQ(app.ExitCode(), std::optional<DWORD>(0));
    EXPECT_TRUE(process->WaitForExit(0));
}

// Programs that refuse the updater some rights (tests/fixtures/standin.cpp
// --deny): one with higher rights may be waited on and queried, not ended;
// one of another user, to an updater elevated as an administrator's account,
// may not be queried, or not opened at all. Each is waited for as far as it
// lets itself be: through its process, or through its window.
TEST_F(WinTest, ProcessThatRefusesTheUpdaterIsWaitedForAsFarAsItAllows) {
    struct Case {
        const wchar_t* deny;
        bool queried;  // its image can be queried
        bool opened;   // it can be opened to wait for
    };
    for (const Case& c : {Case{L"end", true, true}, Case{L"query", false, true}, Case{L"open", false, false}}) {
        SCOPED_TRACE(robot::Utf8(c.deny));
        const std::wstring record = Path(std::wstring(c.deny) + L".log");
        robot::Process app = StartStandIn(bin, folder, std::wstring(L"--deny ") + c.deny +
                                                           L" --on-close delay:1000 --record " +
                                                           robot::QuoteArgument(record));
        const HWND hwnd = robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000);
        ASSERT_NE(hwnd, nullptr);
        ASSERT_THAT(ReadText(record), HasSubstr("deny ok"));
        // What the system itself refuses, or these rows would show nothing.
        const auto opens = [&](DWORD access) { return !!win32::UniqueHandle(OpenProcess(access, FALSE, app.Id())); };
        ASSERT_FALSE(opens(PROCESS_TERMINATE));
        ASSERT_EQ(opens(PROCESS_QUERY_LIMITED_INFORMATION), c.queried);
        ASSERT_EQ(opens(SYNCHRONIZE), c.opened);

        const WindowId window = reinterpret_cast<WindowId>(hwnd);
        platform->TerminateProcessOfWindow(window);
        EXPECT_TRUE(app.Running());

        auto process = platform->OpenProcessToWait(window);
        EXPECT_EQ(process != nullptr, c.opened) << "waiting must not need the right to end it or to query it";
        EXPECT_TRUE(platform->PostCloseRequest(window));
        EXPECT_TRUE(process ? process->WaitForExit(30000) : platform->WaitForWindowGone(window, 30000));
        EXPECT_TRUE(app.WaitForExit(10000));
        EXPECT_THAT(ReadLines(record), ::testing::Contains("exit"));
    }
}

TEST_F(WinTest, StartedProgramIsBroughtToTheFront) {
    const TaskId task = StartMainExecutable();
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));

    platform->Activate(task, kMainTitle);

    HWND front = GetForegroundWindow();
    EXPECT_EQ(robot::ProcessOfWindow(front), static_cast<DWORD>(task));
    EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
    started.Terminate();
}

TEST_F(WinTest, ActivationWaitsForAWindowShownAfterTheProgramTakesInput) {
    // As a program that shows a splash or asks for a login first: it takes
    // input well before its main window is up.
    const TaskId task = StartMainExecutable(L"--show-after 1500");
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
    const ULONGLONG began = GetTickCount64();

    platform->Activate(task, kMainTitle);

    EXPECT_GE(GetTickCount64() - began, 1000u) << "activation returned before the window was shown";
    HWND front = GetForegroundWindow();
    EXPECT_EQ(robot::ProcessOfWindow(front), static_cast<DWORD>(task));
    EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
    started.Terminate();
}

// The number of the failure that the activation of `task` raised; 0 when it
// brought a window to the front.
std::int32_t ActivationFailure(Platform& platform, TaskId task) {
    try {
        platform.Activate(task, kMainTitle);
        return 0;
    } catch (const Failure& f) {
        return f.Number();
    }
}

// The starts that reach the system, by the way they go.
int g_tokenStarts = 0;
int g_directStarts = 0;
ImportPatch* g_tokenStartPatch = nullptr;

BOOL WINAPI CountingCreateProcessWithToken(HANDLE token, DWORD logonFlags, LPCWSTR application, LPWSTR commandLine,
                                           DWORD flags, LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                           LPPROCESS_INFORMATION info) {
    ++g_tokenStarts;
    return g_tokenStartPatch->Original<decltype(&CreateProcessWithTokenW)>()(
        token, logonFlags, application, commandLine, flags, environment, folder, startup, info);
}

int g_parentStarts = 0;  // CreateProcessW given a parent process

BOOL WINAPI CountingCreateProcess(LPCWSTR application, LPWSTR commandLine, LPSECURITY_ATTRIBUTES processAttributes,
                                  LPSECURITY_ATTRIBUTES threadAttributes, BOOL inheritHandles, DWORD flags,
                                  LPVOID environment, LPCWSTR folder, LPSTARTUPINFOW startup,
                                  LPPROCESS_INFORMATION info) {
    ++((flags & EXTENDED_STARTUPINFO_PRESENT) != 0 ? g_parentStarts : g_directStarts);
    return g_createProcessPatch->Original<decltype(&CreateProcessW)>()(
        application, commandLine, processAttributes, threadAttributes, inheritHandles, flags, environment, folder,
        startup, info);
}

// The parent that the system names for process `pid`; 0 when it is not listed.
DWORD ParentOf(DWORD pid) {
    win32::UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        if (entry.th32ProcessID == pid) return entry.th32ParentProcessID;
    return 0;
}

// A stand-in for the desktop's shell: its window registered as the shell
// window, as the shell registers its own; `deny` as the stand-in takes it.
robot::Process StartStandInShell(const std::wstring& bin, const std::wstring& folder, const std::wstring& deny) {
    const std::wstring shellFolder = folder + L"\\shell";
    CreateDirectoryW(shellFolder.c_str(), nullptr);
    const std::wstring shellLog = shellFolder + L"\\shell.log";
    robot::Process shell = StartStandIn(bin, shellFolder,
                                        L"--title \"Stand-in shell\" --shell yes --record " +
                                            robot::QuoteArgument(shellLog) + (deny.empty() ? L"" : L" --deny " + deny));
    EXPECT_TRUE(test::WaitForLine(shellLog, "shell ok", 60000)) << ReadText(shellLog);
    if (!deny.empty()) EXPECT_TRUE(test::WaitForLine(shellLog, "deny ok", 60000)) << ReadText(shellLog);
    return shell;
}

// An elevated updater starts the new version as the desktop's user, with
// the shell's process as its parent and the environment of the shell's
// user. Wine reports every token elevated, the shell's too, so there the
// platform is told to take the shell as running at the user's level; and it
// applies no token: the calls are the ones made on Windows, the level they
// give is not seen here. The whole update runs in this process, beside a
// stand-in shell.
TEST_F(WinTest, ElevatedUpdateStartsTheNewVersionUnderTheShell) {
    ASSERT_TRUE(platform->RunsElevated()) << "Wine's token no longer reports UAC's elevated one: this shows nothing";
    EXPECT_EQ(platform->DesktopShellLevel(), ShellLevel::None) << "a shell window before the stand-in registered one";
    robot::Process shell = StartStandInShell(bin, folder, L"");
    win32::ScopeExit endShell([&] { shell.Terminate(); });
    // As Wine reports it: elevated, so an updater without the test's setting starts directly.
    EXPECT_EQ(platform->DesktopShellLevel(), ShellLevel::Elevated);

    const std::string standIn = ReadText(bin + L"\\standin.exe");
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), standIn + "NLTAG:old"));
    ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), standIn + "NLTAG:new"));
    TestPlatform elevated(folder, true);
    ASSERT_EQ(elevated.DesktopShellLevel(), ShellLevel::User);
    // The updater's own environment, which the new version must not get.
    ASSERT_TRUE(SetEnvironmentVariableW(L"NL_STANDIN_MARK", L"updater"));
    win32::ScopeExit unmark([] { SetEnvironmentVariableW(L"NL_STANDIN_MARK", nullptr); });
    g_tokenStarts = g_directStarts = g_parentStarts = 0;
    RunOutcome outcome;
    {
        ImportPatch tokenPatch("advapi32.dll", "CreateProcessWithTokenW",
                               reinterpret_cast<void*>(&CountingCreateProcessWithToken));
        ImportPatch directPatch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&CountingCreateProcess));
        ASSERT_TRUE(tokenPatch.Applied());
        ASSERT_TRUE(directPatch.Applied());
        g_tokenStartPatch = &tokenPatch;
        g_createProcessPatch = &directPatch;
        UpdateSequence sequence(elevated);
        outcome = sequence.Run();
        g_tokenStartPatch = nullptr;
        g_createProcessPatch = nullptr;
    }

    EXPECT_EQ(outcome, RunOutcome::Ended);
    EXPECT_TRUE(elevated.ended);
    EXPECT_THAT(elevated.messages, ElementsAre(HasSubstr(L"Old version of NOVA LANTERN successfully closed.")));
    EXPECT_EQ(g_parentStarts, 1) << "not started with the shell's process as parent";
    EXPECT_EQ(g_tokenStarts, 0) << "started with the shell's token as well";
    EXPECT_EQ(g_directStarts, 0) << "started directly as well";
    // It runs from the program folder, with it as working folder (its record
    // lands there), as the shell's child, in the environment of the shell's
    // user. And it is in front.
    HWND started = test::WaitForWindowIn(folder, L"Ardeko's NOVA LANTERN ", 60000);
    ASSERT_NE(started, nullptr) << "the new version was not started";
    robot::Process newVersion = robot::Process::Attach(robot::ProcessOfWindow(started));
    EXPECT_EQ(ParentOf(newVersion.Id()), shell.Id()) << "the shell is not its parent";
    const auto log = ReadLines(Path(L"standin.log"));
    EXPECT_THAT(log, ::testing::Contains(HasSubstr("exe=" + robot::Utf8(Path(L"NL6.EXE")) + " tag=new")));
    EXPECT_THAT(log, ::testing::Contains(::testing::AllOf(HasSubstr(" tag=new"), HasSubstr(" marked=no"))))
        << "started with the updater's environment";
    EXPECT_EQ(robot::ProcessOfWindow(GetForegroundWindow()), newVersion.Id());
    EXPECT_FALSE(Exists(Path(L"NL6.EX_")));
    EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
    newVersion.Terminate();
}

// Another user's shell, to an updater elevated as an administrator's
// account: its process refuses the updater (the stand-in's --deny open), so
// the shell counts as another account's, and the start under it opens it
// again with the debug right, enabled for that open only.
struct ProcessOpen {
    DWORD access;
    bool debugRight;  // enabled in the updater's token at that moment
};
std::vector<ProcessOpen> g_opens;
ImportPatch* g_openProcessPatch = nullptr;

bool DebugRightEnabled() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    win32::UniqueHandle token(raw);
    PRIVILEGE_SET wanted{};
    wanted.PrivilegeCount = 1;
    wanted.Control = PRIVILEGE_SET_ALL_NECESSARY;
    if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privilege[0].Luid)) return false;
    BOOL held = FALSE;
    return PrivilegeCheck(token.get(), &wanted, &held) && held;
}

HANDLE WINAPI RecordingOpenProcess(DWORD access, BOOL inherit, DWORD pid) {
    g_opens.push_back({access, DebugRightEnabled()});
    return g_openProcessPatch->Original<decltype(&OpenProcess)>()(access, inherit, pid);
}

TEST_F(WinTest, AnotherAccountsShellIsOpenedWithTheDebugRightForThatOpenOnly) {
    robot::Process shell = StartStandInShell(bin, folder, L"open");
    win32::ScopeExit endShell([&] { shell.Terminate(); });
    CopyFixture(L"standin.exe", L"NL6.EXE");
    EXPECT_EQ(platform->DesktopShellLevel(), ShellLevel::OtherAccount);
    ASSERT_FALSE(DebugRightEnabled()) << "the debug right is on before the start";

    g_opens.clear();
    std::optional<Failure> refused;
    TaskId task = 0;
    {
        ImportPatch patch("kernel32.dll", "OpenProcess", reinterpret_cast<void*>(&RecordingOpenProcess));
        ASSERT_TRUE(patch.Applied());
        g_openProcessPatch = &patch;
        try {
            task = platform->StartProgramUnderShell(Path(L"NL6.EXE"));
        } catch (const Failure& f) {
            refused = f;
        }
        g_openProcessPatch = nullptr;
    }

    // Wine lets no right past the stand-in's empty DACL: the start is refused.
    ASSERT_TRUE(refused.has_value()) << "started under a shell that refuses every open, task " << task;
    EXPECT_EQ(refused->SystemCode(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    std::vector<bool> debugAtShellOpens;
    for (const ProcessOpen& open : g_opens)
        if ((open.access & PROCESS_CREATE_PROCESS) != 0) debugAtShellOpens.push_back(open.debugRight);
    EXPECT_THAT(debugAtShellOpens, ElementsAre(false, true)) << "opened once as it is, then with the debug right";
    EXPECT_FALSE(DebugRightEnabled()) << "the debug right was left on";
}

// A new version that asks for administrator rights, from an updater that is
// not elevated: the start that the shell makes of such a program, through
// the system's elevation prompt. Wine has neither the refusal (740) nor the
// prompt: the test refuses the direct start with 740 and sees what the
// updater hands to ShellExecuteExW, and the program it starts.
struct PromptStart {
    bool verbGiven;
    ULONG mask;
    HWND owner;
    std::wstring file;
    std::wstring folder;
    int show;
    bool comInitialised;  // on the calling thread, at that moment
};
std::vector<PromptStart> g_promptStarts;
DWORD g_promptAnswer = ERROR_SUCCESS;  // ERROR_CANCELLED: the user declines
ImportPatch* g_shellExecutePatch = nullptr;

BOOL WINAPI RecordingShellExecuteEx(SHELLEXECUTEINFOW* info) {
    // Initialising again answers S_FALSE where the thread already has COM.
    const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
    if (SUCCEEDED(com)) CoUninitialize();
    g_promptStarts.push_back({info->lpVerb != nullptr, info->fMask, info->hwnd, info->lpFile ? info->lpFile : L"",
                              info->lpDirectory ? info->lpDirectory : L"", info->nShow, com == S_FALSE});
    if (g_promptAnswer != ERROR_SUCCESS) {
        SetLastError(g_promptAnswer);
        return FALSE;
    }
    return g_shellExecutePatch->Original<decltype(&ShellExecuteExW)>()(info);
}

BOOL WINAPI RefusingForElevation(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID,
                                 LPCWSTR, LPSTARTUPINFOW, LPPROCESS_INFORMATION) {
    ++g_directStarts;
    SetLastError(system_code::kElevationRequired);
    return FALSE;
}

// What follows the last "NLTAG:" in a file; "-" when it is missing.
std::string TagOfFile(const std::wstring& path) {
    if (!Exists(path)) return "-";
    const std::string content = ReadText(path);
    const auto at = content.rfind("NLTAG:");
    return at == std::string::npos ? "" : content.substr(at + 6);
}

// The whole update, not elevated, with the direct start refused for
// elevation and the prompt answered `answer`; the new version's window when
// it came up.
struct PromptRun {
    RunOutcome outcome = RunOutcome::Busy;
    std::vector<std::wstring> messages;
    bool ended = false;
};
PromptRun RunWithPrompt(const std::wstring& folder, HWND owner, DWORD answer) {
    TestPlatform notElevated(folder);
    notElevated.notElevated = true;
    notElevated.SetOwner(owner);
    g_promptStarts.clear();
    g_promptAnswer = answer;
    g_directStarts = 0;
    PromptRun run;
    {
        ImportPatch shellPatch("shell32.dll", "ShellExecuteExW", reinterpret_cast<void*>(&RecordingShellExecuteEx));
        ImportPatch directPatch("kernel32.dll", "CreateProcessW", reinterpret_cast<void*>(&RefusingForElevation));
        EXPECT_TRUE(shellPatch.Applied());
        EXPECT_TRUE(directPatch.Applied());
        g_shellExecutePatch = &shellPatch;
        UpdateSequence sequence(notElevated);
        run.outcome = sequence.Run();
        g_shellExecutePatch = nullptr;
    }
    g_promptAnswer = ERROR_SUCCESS;
    run.messages = notElevated.messages;
    run.ended = notElevated.ended;
    return run;
}

TEST_F(WinTest, NewVersionThatAsksForAdministratorStartsThroughThePromptInFrontOfTheUpdate) {
    const std::string standIn = ReadText(bin + L"\\standin.exe");
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), standIn + "NLTAG:old"));
    ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), standIn + "NLTAG:new"));
    HWND window = CreateWindowExW(0, L"STATIC", L"Update window", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100, nullptr,
                                  nullptr, nullptr, nullptr);
    ASSERT_NE(window, nullptr);
    win32::ScopeExit destroy([window] { DestroyWindow(window); });

    const PromptRun run = RunWithPrompt(folder, window, ERROR_SUCCESS);

    EXPECT_EQ(run.outcome, RunOutcome::Ended);
    EXPECT_THAT(run.messages, ElementsAre(HasSubstr(L"Old version of NOVA LANTERN successfully closed.")));
    EXPECT_EQ(g_directStarts, 1) << "the direct start, refused for elevation, comes first and once";
    ASSERT_EQ(g_promptStarts.size(), 1u) << "one prompt";
    const PromptStart& p = g_promptStarts[0];
    EXPECT_FALSE(p.verbGiven) << "not the default verb";
    EXPECT_EQ(p.mask & (SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI),
              static_cast<ULONG>(SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI));
    EXPECT_EQ(p.owner, window) << "the prompt would not come up in front of the update window";
    EXPECT_EQ(robot::Utf8(p.file), robot::Utf8(Path(L"NL6.EXE")));
    EXPECT_EQ(robot::Utf8(p.folder), robot::Utf8(folder));
    EXPECT_EQ(p.show, SW_SHOWNORMAL);
    EXPECT_TRUE(p.comInitialised) << "COM not initialised on the thread for the call";
    // The program it started is the task, brought to the front; nothing of
    // the update is left.
    HWND started = test::WaitForWindowIn(folder, L"Ardeko's NOVA LANTERN ", 60000);
    ASSERT_NE(started, nullptr) << "the new version was not started";
    robot::Process newVersion = robot::Process::Attach(robot::ProcessOfWindow(started));
    EXPECT_EQ(robot::ProcessOfWindow(GetForegroundWindow()), newVersion.Id());
    EXPECT_THAT(ReadLines(Path(L"standin.log")), ::testing::Contains(HasSubstr(" tag=new")));
    EXPECT_FALSE(Exists(Path(L"NL6.EX_")));
    EXPECT_FALSE(Exists(Path(L"NL6.EXE.previous")));
    newVersion.Terminate();
}

// The user declines the prompt: the declined start is told, then the
// activation's failure; nothing runs and nothing is put back: NL6.EXE is
// the new version, NL6.EXE.previous the one it replaced.
TEST_F(WinTest, DeclinedPromptIsToldAndNothingIsPutBack) {
    const std::string standIn = ReadText(bin + L"\\standin.exe");
    ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), standIn + "NLTAG:old"));
    ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), standIn + "NLTAG:new"));

    const PromptRun run = RunWithPrompt(folder, nullptr, ERROR_CANCELLED);

    EXPECT_EQ(run.outcome, RunOutcome::Ended);
    EXPECT_TRUE(run.ended);
    EXPECT_THAT(run.messages,
                ElementsAre(HasSubstr(L"Old version of NOVA LANTERN successfully closed."),
                            L"Update NOVA LANTERN Error: Start declined at the elevation prompt Error Number: 32755",
                            L"Update NOVA LANTERN Error: Invalid procedure call or argument Error Number: 5"));
    EXPECT_EQ(g_promptStarts.size(), 1u) << "asked again after a decline";
    EXPECT_EQ(g_directStarts, 1);
    EXPECT_FALSE(Exists(Path(L"standin.log"))) << "a version was started";
    EXPECT_EQ(TagOfFile(Path(L"NL6.EXE")), "new");
    EXPECT_EQ(TagOfFile(Path(L"NL6.EXE.previous")), "old");
    EXPECT_FALSE(Exists(Path(L"NL6.EX_")));
}

// A program that never shows a window within the limit: the activation
// gives up after its ten seconds with its error.
TEST_F(WinTest, ActivationOfAProgramThatShowsNoWindowInTimeFails) {
    const TaskId task = StartMainExecutable(L"--show-after 60000");
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));
    const ULONGLONG began = GetTickCount64();

    const std::int32_t number = ActivationFailure(*platform, task);

    const ULONGLONG took = GetTickCount64() - began;
    EXPECT_EQ(number, 5) << "activated a program without a window";
    EXPECT_GE(took, 9900u) << "gave up before the limit";
    EXPECT_LT(took, 14000u);
    EXPECT_TRUE(started.Running());
    EXPECT_TRUE(platform->IsRunning(task));
    started.Terminate();
    EXPECT_TRUE(test::WaitUntil([&] { return !platform->IsRunning(task); }, 10000)) << "ended, still counted as running";
}

// The id that a record line "<prefix><id>" names; 0 when there is none.
DWORD RecordedId(const std::vector<std::string>& lines, const std::string& prefix) {
    for (const std::string& line : lines)
        if (line.rfind(prefix, 0) == 0) return static_cast<DWORD>(std::stoul(line.substr(prefix.size())));
    return 0;
}

// A new version that hands over, as a launcher stub or a program that
// restarts itself does: the process started ends without a window once it
// has started a copy of itself, and that copy's window is the one brought to
// the front. A browser it opens on its release notes is not NOVA LANTERN,
// and neither is a program that it did not start, even from the same folder.
TEST_F(WinTest, ActivationFollowsTheProcessTheProgramHandsOverTo) {
    // A browser and another NOVA LANTERN, each in a folder of its own
    // outside the program folder.
    const test::TempFolder elsewhere;
    const std::wstring notesFolder = elsewhere / L"browser";
    ASSERT_TRUE(CreateDirectoryW(notesFolder.c_str(), nullptr));
    ASSERT_TRUE(::CopyFileW((bin + L"\\standin.exe").c_str(), (notesFolder + L"\\notes.exe").c_str(), FALSE));
    struct Case {
        const char* name;
        std::wstring args;
        bool comesUp;  // false: the copy ends at once, and the activation fails
    };
    const Case cases[] = {
        {"at once", L"--layout launcher", true},
        {"after a second, with its release notes open first",
         L"--layout launcher-late --also-start " + robot::QuoteArgument(notesFolder + L"\\notes.exe"), true},
        {"to a copy that ends at once", L"--layout launcher --end-at-once-if-tag none", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileW(Path(L"standin.log").c_str());
        // Another NOVA LANTERN, from elsewhere, that the new version did not start.
        robot::Process other = StartStandIn(bin, elsewhere.Path(), L"--record other.log");
        ASSERT_TRUE(robot::WaitForWindow(other, L"Ardeko's NOVA LANTERN ", test::kProgramStartMs));

        const TaskId task = StartMainExecutable(c.args.c_str());
        ASSERT_NE(task, 0);
        const ULONGLONG began = GetTickCount64();
        const std::int32_t number = ActivationFailure(*platform, task);
        const ULONGLONG took = GetTickCount64() - began;
        const HWND front = GetForegroundWindow();

        const auto log = ReadLines(Path(L"standin.log"));
        const DWORD copy = RecordedId(log, "handed over pid=");
        ASSERT_NE(copy, 0u) << "did not hand over";
        EXPECT_NE(copy, static_cast<DWORD>(task));
        std::optional<robot::Process> successor, notes;
        if (c.comesUp) successor.emplace(robot::Process::Attach(copy));
        if (const DWORD id = RecordedId(log, "also started pid=")) {
            notes.emplace(robot::Process::Attach(id));
            EXPECT_TRUE(robot::WaitForWindow(id, L"NOVA LANTERN release notes", test::kProgramStartMs))
                << "its release notes are not open";
        }
        if (c.comesUp) {
            EXPECT_EQ(number, 0);
            EXPECT_EQ(robot::ProcessOfWindow(front), copy) << robot::Utf8(robot::WindowText(front));
            EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
            EXPECT_TRUE(platform->IsRunning(task)) << "the copy it handed over to runs";
            successor->Terminate();
            // The release notes are a process that it started too.
            if (notes) {
                EXPECT_TRUE(platform->IsRunning(task));
                notes->Terminate();
            }
            EXPECT_TRUE(test::WaitUntil([&] { return !platform->IsRunning(task); }, 10000));
        } else {
            // Not the other NOVA LANTERN either, which runs from elsewhere.
            // A copy that another program starts from the program folder may
            // still come: the look goes on until the limit.
            EXPECT_EQ(number, 5) << "activated " << robot::Utf8(robot::WindowText(front));
            EXPECT_GE(took, 9900u) << "gave up before the limit";
            EXPECT_FALSE(platform->IsRunning(task));
        }
        other.Terminate();
    }
}

// A new version that hands over through a broker (tests/fixtures/broker.cpp),
// a program that already runs outside the program folder: the copy it starts
// is not a process of the new version's. Once every process of the new
// version has ended, a window with the main title of a program from the
// program folder is that copy, at once or a second and a half later.
TEST_F(WinTest, ActivationTakesTheProgramThatABrokerStartsForTheNewVersion) {
    const test::TempFolder brokerFolder;
    const std::wstring name = L"NL6 broker " + std::to_wstring(GetCurrentProcessId());
    const std::wstring brokerLog = brokerFolder / L"broker.log";
    robot::Process broker = robot::Process::Start(
        robot::QuoteArgument(bin + L"\\broker.exe") + L" --name " + robot::QuoteArgument(name) + L" --record " +
            robot::QuoteArgument(brokerLog),
        brokerFolder.Path());
    ASSERT_TRUE(test::WaitForLine(brokerLog, "ready", test::kProgramStartMs)) << ReadText(brokerLog);
    for (const DWORD afterMs : {0u, 1500u}) {
        SCOPED_TRACE(afterMs);
        DeleteFileW(Path(L"standin.log").c_str());
        DeleteFileW(brokerLog.c_str());
        const std::wstring args = L"--layout broker --broker " + robot::QuoteArgument(name) + L" --broker-after " +
                                  std::to_wstring(afterMs);
        const TaskId task = StartMainExecutable(args.c_str());
        ASSERT_NE(task, 0);
        const ULONGLONG began = GetTickCount64();
        const std::int32_t number = ActivationFailure(*platform, task);
        const ULONGLONG took = GetTickCount64() - began;
        const HWND front = GetForegroundWindow();

        EXPECT_THAT(ReadLines(Path(L"standin.log")), ::testing::Contains("asked broker"));
        const DWORD copy = RecordedId(ReadLines(brokerLog), "started pid=");
        ASSERT_NE(copy, 0u) << ReadText(brokerLog);
        robot::Process successor = robot::Process::Attach(copy);
        EXPECT_EQ(number, 0);
        EXPECT_EQ(robot::ProcessOfWindow(front), copy) << robot::Utf8(robot::WindowText(front));
        EXPECT_EQ(robot::WindowText(front), kMainTitle);
        EXPECT_FALSE(platform->IsRunning(task)) << "the copy is no process of the new version's";
        if (afterMs > 0) EXPECT_GE(took, afterMs);
        successor.Terminate();
    }
    broker.Terminate();
}

// Whether anything of NOVA LANTERN runs from the program folder: any program
// from there or from a folder under it, NL6.EXE in use, never a program from
// elsewhere with the same title.
TEST_F(WinTest, NovaLanternRunsTellsAnyProgramFromTheProgramFolder) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    const test::TempFolder elsewhere;
    ASSERT_TRUE(CreateDirectoryW(Path(L"Tools").c_str(), nullptr));
    EXPECT_FALSE(platform->NovaLanternRuns(kMainTitle)) << "nothing runs yet";
    {
        robot::Process other = StartStandIn(bin, elsewhere.Path(), L"");
        ASSERT_TRUE(robot::WaitForWindow(other, kMainTitle, test::kProgramStartMs));
        EXPECT_FALSE(platform->NovaLanternRuns(kMainTitle)) << "a program from elsewhere";
        other.Terminate();
    }
    {
        robot::Process helper = StartStandIn(bin, Path(L"Tools"), L"--title Helper");
        ASSERT_TRUE(robot::WaitForWindow(helper, L"Helper", test::kProgramStartMs));
        EXPECT_TRUE(platform->NovaLanternRuns(kMainTitle)) << "a program from a folder under it";
        helper.Terminate();
        ASSERT_TRUE(helper.WaitForExit(10000));
    }
    {
        win32::UniqueFile hold(CreateFileW(Path(L"NL6.EXE").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                           OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(hold);
        EXPECT_TRUE(platform->NovaLanternRuns(kMainTitle)) << "NL6.EXE held by a program";
    }
    EXPECT_FALSE(platform->NovaLanternRuns(kMainTitle)) << "held no more";
    {
        // A copy started from NL6.EXE by another program: its process, and
        // its image, which keeps NL6.EXE in use.
        robot::Process copy = robot::Process::Start(robot::QuoteArgument(Path(L"NL6.EXE")), folder);
        ASSERT_TRUE(robot::WaitForWindow(copy, kMainTitle, test::kProgramStartMs));
        EXPECT_TRUE(platform->NovaLanternRuns(kMainTitle));
        copy.Terminate();
        ASSERT_TRUE(copy.WaitForExit(10000));
    }
    EXPECT_FALSE(platform->NovaLanternRuns(kMainTitle)) << "ended";
}

TEST_F(WinTest, ActivationFailsWithoutATask) {
    EXPECT_EQ(ActivationFailure(*platform, 0), 5);
    EXPECT_THROW(platform->StartProgram(Path(L"missing.exe")), Failure);
}


// The forced end goes by the hidden application-title window, which owns
// the main window in the owned layout: the whole program ends.
TEST_F(WinTest, TerminateThroughTheApplicationWindowEndsAProgramOfEitherLayout) {
    for (const wchar_t* layout : {L"unowned", L"owned"}) {
        SCOPED_TRACE(robot::Utf8(layout));
        robot::Process app =
            StartStandIn(bin, folder, std::wstring(L"--on-close ignore --layout ") + layout + L" --record " +
                                          robot::QuoteArgument(Path(std::wstring(layout) + L".log")));
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
        const WindowId main = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        const WindowId application = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN");
        ASSERT_NE(application, 0u);
        EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(application)), app.Id());

        platform->TerminateProcessOfWindow(application);

        EXPECT_TRUE(app.WaitForExit(0)) << "still running when Terminate returned";
        EXPECT_EQ(app.ExitCode(), std::optional<DWORD>(0));
        EXPECT_FALSE(platform->IsWindow(application));
        EXPECT_FALSE(platform->IsWindow(main));
    }
}

// Which of a task's windows the activation brings to the front. The task is
// this test program, and each case lays out its windows; a tool window that
// is in front beforehand is never the one chosen.
TEST_F(WinTest, ActivationChoosesTheProgramsWindowAmongTheTasksWindows) {
    struct Window {
        const wchar_t* title;
        bool visible = true;
        bool enabled = true;
        bool tool = false;
        int owner = -1;  // index of an earlier window of the case; -1: none
    };
    struct Case {
        const char* name;
        std::vector<Window> windows;  // created in this order: a later one lies above an earlier one
        const wchar_t* expected;      // null: none, and the activation fails
    };
    const Case cases[] = {
        {"one without an owner before one that a hidden window owns, even below it",
         {{L"unowned"}, {L"application", false}, {L"owned main", true, true, false, 1}},
         L"unowned"},
        {"the main window that the hidden application window owns",
         {{L"application", false}, {L"owned main", true, true, false, 0}},
         L"owned main"},
        {"a tool window above it is not the program's window",
         {{L"application", false}, {L"owned main", true, true, false, 0}, {L"palette", true, true, true}},
         L"owned main"},
        {"a disabled main window is not; the dialog that it owns is",
         {{L"disabled main", true, false}, {L"dialog", true, true, false, 0}},
         L"dialog"},
        {"one owned by a hidden window before one owned by a visible window",
         {{L"application", false}, {L"owned main", true, true, false, 0}, {L"dialog", true, true, false, 1}},
         L"owned main"},
        {"none: a tool window and a disabled one", {{L"palette", true, true, true}, {L"disabled", true, false}},
         nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<HWND> made;
        win32::ScopeExit destroy([&made] {
            for (auto w = made.rbegin(); w != made.rend(); ++w) DestroyWindow(*w);
        });
        for (const Window& w : c.windows) {
            const HWND owner = w.owner >= 0 ? made[static_cast<std::size_t>(w.owner)] : nullptr;
            const HWND window =
                CreateWindowExW(w.tool ? WS_EX_TOOLWINDOW : 0, L"STATIC", w.title,
                                (w.owner >= 0 ? WS_POPUP | WS_CAPTION : WS_OVERLAPPEDWINDOW) |
                                    (w.enabled ? 0 : WS_DISABLED),
                                40, 40, 200, 100, owner, nullptr, nullptr, nullptr);
            ASSERT_NE(window, nullptr);
            made.push_back(window);
            ASSERT_EQ(GetWindow(window, GW_OWNER), owner);
            if (w.visible) ShowWindow(window, SW_SHOWNOACTIVATE);
        }
        // A tool window in front, so that the activation has something to change.
        const HWND before = CreateWindowExW(WS_EX_TOOLWINDOW, L"STATIC", L"in front before", WS_POPUP | WS_CAPTION, 0,
                                            0, 100, 50, nullptr, nullptr, nullptr, nullptr);
        ASSERT_NE(before, nullptr);
        made.push_back(before);
        ShowWindow(before, SW_SHOWNORMAL);
        SetForegroundWindow(before);
        ASSERT_EQ(GetForegroundWindow(), before);

        const std::int32_t number = ActivationFailure(*platform, static_cast<TaskId>(GetCurrentProcessId()));

        if (c.expected == nullptr) {
            EXPECT_EQ(number, 5) << "activated " << robot::Utf8(robot::WindowText(GetForegroundWindow()));
        } else {
            EXPECT_EQ(number, 0);
            EXPECT_EQ(robot::Utf8(robot::WindowText(GetForegroundWindow())), robot::Utf8(c.expected));
        }
    }
}

}  // namespace
}  // namespace nl
