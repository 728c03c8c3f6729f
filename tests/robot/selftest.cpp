// Checks the fixtures, the stand-in and the robot against each other under
// Wine, so that the updater's tests can rely on them.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/fixtures/fixture_log.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace {

using namespace nl::robot;
using namespace std::string_literals;

// Programs start slowly under emulated Wine.
constexpr DWORD kStartMs = 60000;

std::wstring InBin(const std::wstring& name) { return nl::test::ModuleFolder() + L"\\" + name; }

using nl::test::ReadLines;
using nl::test::TempFolder;

// Polls until the file has at least `count` lines; returns what it has then.
std::vector<std::string> WaitForLines(const std::wstring& path, std::size_t count, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        auto lines = ReadLines(path);
        if (lines.size() >= count || GetTickCount64() >= deadline) return lines;
        Sleep(50);
    }
}

void WriteFileText(const std::wstring& path, const std::string& text, bool append = false) {
    HANDLE file = CreateFileW(path.c_str(), append ? FILE_APPEND_DATA : GENERIC_WRITE, 0, nullptr,
                              append ? OPEN_ALWAYS : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << Utf8(path);
    DWORD written = 0;
    WriteFile(file, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    CloseHandle(file);
}

void CopyInto(const TempFolder& folder, const std::wstring& name, const std::wstring& as = {}) {
    ASSERT_TRUE(CopyFileW(InBin(name).c_str(), (folder / (as.empty() ? name : as)).c_str(), FALSE)) << Utf8(name);
}

std::string Tid() { return std::to_string(GetCurrentThreadId()); }

// --- Component library fixtures ----------------------------------------------

using Entry = HRESULT(__stdcall*)();

// Loads a library finding its imports only beside it and in the system folder.
HMODULE LoadBesideOnly(const std::wstring& path) {
    return LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32);
}

// An exported entry, or null.
Entry EntryOf(HMODULE module, const char* name) {
    return reinterpret_cast<Entry>(reinterpret_cast<void*>(GetProcAddress(module, name)));
}

struct EntryCase {
    const wchar_t* library;
    const char* entry;
    HRESULT result;
};

class FixtureEntry : public testing::TestWithParam<EntryCase> {};

TEST_P(FixtureEntry, ReturnsItsResultAndLogsEachCallOnTheCallersThread) {
    const EntryCase& c = GetParam();
    TempFolder folder;
    CopyInto(folder, c.library);
    CopyInto(folder, L"fixture_helper.dll");
    HMODULE module = LoadBesideOnly(folder / c.library);
    ASSERT_NE(module, nullptr) << GetLastError();
    auto entry = EntryOf(module, c.entry);
    ASSERT_NE(entry, nullptr);

    EXPECT_EQ(entry(), c.result);
    EXPECT_EQ(entry(), c.result);
    const std::string prefix = Utf8(c.library) + " " + c.entry + " thread=" + Tid() + " seq=";
    EXPECT_EQ(ReadLines(folder / L"registration.log"), (std::vector<std::string>{prefix + "1", prefix + "2"}));
    FreeLibrary(module);
}

INSTANTIATE_TEST_SUITE_P(
    All, FixtureEntry,
    testing::Values(EntryCase{L"fixture_ok.dll", "DllRegisterServer", S_OK},
                    EntryCase{L"fixture_ok.dll", "DllUnregisterServer", S_OK},
                    EntryCase{L"fixture_fails.dll", "DllRegisterServer", E_FAIL},
                    EntryCase{L"fixture_fails.dll", "DllUnregisterServer", E_FAIL},
                    EntryCase{L"fixture_needs_helper.dll", "DllRegisterServer", S_OK},
                    EntryCase{L"fixture_hangs.dll", "DllUnregisterServer", S_OK},
                    EntryCase{L"fixture_broadcast.dll", "DllUnregisterServer", S_OK}));

TEST(Fixture, LibrariesThatMustNotLoadOrRegister) {
    TempFolder folder;
    CopyInto(folder, L"not_a_library.dll");
    CopyInto(folder, L"fixture_needs_helper.dll");  // without its helper
    CopyInto(folder, L"fixture_noentry.dll");

    EXPECT_EQ(LoadLibraryW((folder / L"not_a_library.dll").c_str()), nullptr);
    // Not the plain search: it also looks in this program's folder, where the
    // build put the helper.
    EXPECT_EQ(LoadBesideOnly(folder / L"fixture_needs_helper.dll"), nullptr);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MOD_NOT_FOUND));
    CopyInto(folder, L"fixture_helper.dll");
    HMODULE withHelper = LoadBesideOnly(folder / L"fixture_needs_helper.dll");
    EXPECT_NE(withHelper, nullptr);
    if (withHelper != nullptr) FreeLibrary(withHelper);

    HMODULE module = LoadLibraryW((folder / L"fixture_noentry.dll").c_str());
    ASSERT_NE(module, nullptr);
    EXPECT_EQ(GetProcAddress(module, "DllRegisterServer"), nullptr);
    EXPECT_EQ(GetProcAddress(module, "DllUnregisterServer"), nullptr);
    FreeLibrary(module);
}

TEST(Fixture, LibrariesInOneFolderShareOneOrderedLog) {
    TempFolder folder;
    CopyInto(folder, L"fixture_ok.dll");
    CopyInto(folder, L"fixture_fails.dll");
    HMODULE ok = LoadLibraryW((folder / L"fixture_ok.dll").c_str());
    HMODULE fails = LoadLibraryW((folder / L"fixture_fails.dll").c_str());
    ASSERT_TRUE(ok && fails);
    auto okEntry = EntryOf(ok, "DllRegisterServer");
    auto failsEntry = EntryOf(fails, "DllRegisterServer");

    okEntry();
    std::string otherThread;
    std::thread([&] {
        failsEntry();
        otherThread = Tid();
    }).join();
    okEntry();

    ASSERT_NE(otherThread, Tid());
    EXPECT_EQ(ReadLines(folder / L"registration.log"),
              (std::vector<std::string>{"fixture_ok.dll DllRegisterServer thread=" + Tid() + " seq=1",
                                        "fixture_fails.dll DllRegisterServer thread=" + otherThread + " seq=2",
                                        "fixture_ok.dll DllRegisterServer thread=" + Tid() + " seq=3"}));
    FreeLibrary(ok);
    FreeLibrary(fails);
}

// Its full hang (past the ten-second limit) is what the platform test of the
// registration time-out meets; here it is let go as soon as it is seen waiting.
TEST(Fixture, HangingEntryLogsStartThenWaitsUntilReleased) {
    TempFolder folder;
    CopyInto(folder, L"fixture_hangs.dll");
    HMODULE module = LoadLibraryW((folder / L"fixture_hangs.dll").c_str());
    ASSERT_NE(module, nullptr);
    auto entry = EntryOf(module, "DllRegisterServer");
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, FixtureReleaseEventName().c_str());
    ASSERT_NE(release, nullptr);
    std::atomic<HRESULT> result{E_PENDING};
    std::string thread;
    const ULONGLONG start = GetTickCount64();
    std::thread worker([&] {
        thread = Tid();
        result = entry();
    });

    const auto started = WaitForLines(folder / L"registration.log", 1, 10000);
    EXPECT_EQ(result.load(), E_PENDING) << "returned without being released";
    SetEvent(release);
    worker.join();
    CloseHandle(release);
    EXPECT_LT(GetTickCount64() - start, 10000u) << "the release did not let it go";
    EXPECT_EQ(result.load(), S_OK);
    EXPECT_EQ(ReadLines(folder / L"registration.log"),
              (std::vector<std::string>{"fixture_hangs.dll DllRegisterServer thread=" + thread + " seq=1 step=start",
                                        "fixture_hangs.dll DllRegisterServer thread=" + thread + " seq=2 step=end"}));
    EXPECT_EQ(started.size(), 1u);
    FreeLibrary(module);
}

std::wstring g_settingSeen;

LRESULT CALLBACK SettingWatcher(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == WM_SETTINGCHANGE && lParam != 0) g_settingSeen = reinterpret_cast<const wchar_t*>(lParam);
    return DefWindowProcW(hwnd, msg, wParam, lParam);
}

TEST(Fixture, BroadcastReachesTopLevelWindowsBeforeItReturns) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = SettingWatcher;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NovaLanternSettingWatcher";
    RegisterClassW(&wc);
    HWND watcher = CreateWindowExW(0, wc.lpszClassName, L"watcher", WS_OVERLAPPEDWINDOW, 0, 0, 10, 10, nullptr, nullptr,
                                   wc.hInstance, nullptr);
    ASSERT_NE(watcher, nullptr);

    TempFolder folder;
    CopyInto(folder, L"fixture_broadcast.dll");
    HMODULE module = LoadLibraryW((folder / L"fixture_broadcast.dll").c_str());
    ASSERT_NE(module, nullptr);
    g_settingSeen.clear();
    EXPECT_EQ(EntryOf(module, "DllRegisterServer")(), S_OK);
    EXPECT_EQ(g_settingSeen, L"NovaLanternTest");
    const std::string prefix = "fixture_broadcast.dll DllRegisterServer thread=" + Tid();
    EXPECT_EQ(ReadLines(folder / L"registration.log"),
              (std::vector<std::string>{prefix + " seq=1 step=before", prefix + " seq=2 step=after"}));
    FreeLibrary(module);
    DestroyWindow(watcher);
}

// --- Stand-in main application -----------------------------------------------

struct CloseCase {
    const wchar_t* onClose;
    DWORD minMsToExit;  // after the close is recorded; MAXDWORD: never
};

class StandInClose : public testing::TestWithParam<CloseCase> {};

TEST_P(StandInClose, RecordsTheCloseAndReactsAsTold) {
    const CloseCase& c = GetParam();
    TempFolder folder;
    CopyInto(folder, L"standin.exe");
    const std::wstring record = folder / L"record.txt";
    Process standIn = Process::Start(QuoteArgument(folder / L"standin.exe") + L" --title " +
                                         QuoteArgument(L"Stand In Close Test ") + L" --on-close " + c.onClose +
                                         L" --record " + QuoteArgument(record),
                                     folder.Path());
    HWND window = WaitForWindow(standIn, L"Stand In Close Test ", kStartMs);
    ASSERT_NE(window, nullptr);
    ASSERT_TRUE(PostClose(window, 1, 1));

    auto lines = WaitForLines(record, 2, 20000);
    const ULONGLONG closed = GetTickCount64();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[0], "started exe=" + Utf8(folder / L"standin.exe") + " tag=none errormode=0 staged=no marked=no");
    EXPECT_EQ(lines[1], "close msg=16 wparam=1 lparam=1");

    if (c.minMsToExit == MAXDWORD) {
        EXPECT_FALSE(standIn.WaitForExit(3000));
        EXPECT_NE(FindWindowOf(standIn.Id(), L"Stand In Close Test "), nullptr);
        standIn.Terminate();
        EXPECT_EQ(ReadLines(record).size(), 2u);
        return;
    }
    ASSERT_TRUE(standIn.WaitForExit(30000));
    EXPECT_GE(GetTickCount64() - closed + 200, c.minMsToExit);
    EXPECT_EQ(standIn.ExitCode(), 0u);
    lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], "exit");
}

INSTANTIATE_TEST_SUITE_P(All, StandInClose,
                         testing::Values(CloseCase{L"close", 0}, CloseCase{L"delay:4000", 3500},
                                         CloseCase{L"ignore", MAXDWORD}));

TEST(StandIn, TagIsTheTextAfterTheLastMarkerInItsOwnFile) {
    TempFolder folder;
    CopyInto(folder, L"standin.exe", L"NL6.EXE");
    WriteFileText(folder / L"NL6.EXE", "NLTAG:old\r\nNLTAG:new\r\n", true);
    const std::wstring record = folder / L"record.txt";
    Process standIn = Process::Start(QuoteArgument(folder / L"NL6.EXE") + L" --title TagTest --exit-after 10 --record " +
                                         QuoteArgument(record),
                                     folder.Path());
    ASSERT_TRUE(standIn.WaitForExit(kStartMs));
    EXPECT_EQ(ReadLines(record),
              (std::vector<std::string>{"started exe=" + Utf8(folder / L"NL6.EXE") + " tag=new errormode=0 staged=no marked=no", "exit"}));
}

// 0 when the file can be opened for writing, else why not.
DWORD WriteOpenError(const std::wstring& path) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return GetLastError();
    CloseHandle(file);
    return 0;
}

TEST(StandIn, HoldsItsLockUntilTheReleaseFileAppears) {
    TempFolder folder;
    CopyInto(folder, L"standin.exe");
    WriteFileText(folder / L"NL6.EXE", "old");
    const std::wstring record = folder / L"record.txt";
    ASSERT_EQ(WriteOpenError(folder / L"NL6.EXE"), 0u);
    Process standIn = Process::Start(QuoteArgument(folder / L"standin.exe") + L" --title LockTest --lock until:go" +
                                         L" --record " + QuoteArgument(record),
                                     folder.Path());
    ASSERT_NE(WaitForWindow(standIn, L"LockTest", kStartMs), nullptr);

    EXPECT_EQ(WriteOpenError(folder / L"NL6.EXE"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    // Still held after a few of its 100 ms looks for the release file.
    Sleep(300);
    EXPECT_EQ(WriteOpenError(folder / L"NL6.EXE"), static_cast<DWORD>(ERROR_SHARING_VIOLATION));

    WriteFileText(folder / L"go", "");
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (WriteOpenError(folder / L"NL6.EXE") != 0 && GetTickCount64() < deadline) Sleep(50);
    EXPECT_EQ(WriteOpenError(folder / L"NL6.EXE"), 0u);
    const auto lines = ReadLines(record);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[1], "lock path=NL6.EXE ok");
    EXPECT_EQ(lines[2], "unlock");
}

// --- The robot against a probe of known behaviour ----------------------------

std::wstring Probe(const std::wstring& arguments) { return QuoteArgument(InBin(L"robot_probe.exe")) + L" " + arguments; }

TEST(Robot, ReadsEachBoxOnceInOrderAndSeesTheExitCode) {
    const std::wstring first = L"Old version closed.\r\n\r\nThe new \"one\" now.";
    const std::wstring second = L"Step 1.\rStep 2 \\ done.";
    Process probe = Process::Start(Probe(L"--box \"NOVA LANTERN\" " + QuoteArgument(first) +
                                         L" --box \"NOVA LANTERN Update\" " + QuoteArgument(second) +
                                         L" --then exit:7"));
    std::vector<std::wstring> seen;
    WatchOptions options;
    options.timeout_ms = 120000;
    options.on_box = [&](std::size_t index, const std::wstring& title, const std::wstring& text) {
        EXPECT_EQ(index, seen.size());
        seen.push_back(title + L"|" + text);
    };
    const WatchResult result = WatchMessageBoxes(probe, options);

    EXPECT_EQ(result.ending, Ending::Exited);
    EXPECT_EQ(result.exit_code, 7u);
    ASSERT_EQ(result.boxes.size(), 2u);
    EXPECT_EQ(result.boxes[0].title, L"NOVA LANTERN");
    EXPECT_EQ(result.boxes[0].text, first);
    EXPECT_EQ(result.boxes[1].title, L"NOVA LANTERN Update");
    EXPECT_EQ(result.boxes[1].text, second);
    EXPECT_EQ(seen, (std::vector<std::wstring>{L"NOVA LANTERN|" + first, L"NOVA LANTERN Update|" + second}));
}

enum class Press { Click, Enter, Space };

class RobotPress : public testing::TestWithParam<Press> {};

TEST_P(RobotPress, StartsTheProgramFromItsWindowThenSeesItStop) {
    Process probe = Process::Start(Probe(L"--window \"Probe Window\" --box Title Text --then stay"));
    HWND window = WaitForWindow(probe, L"Probe Window", kStartMs);
    ASSERT_NE(window, nullptr);
    // The probe moves the focus to its button just after showing itself.
    HWND button = FindControl(window, IDOK);
    const ULONGLONG deadline = GetTickCount64() + 10000;
    while (FocusedControl(window) != button && GetTickCount64() < deadline) Sleep(50);
    ASSERT_EQ(FocusedControl(window), button);
    switch (GetParam()) {
    case Press::Click: ASSERT_TRUE(ClickButton(window, IDOK)); break;
    case Press::Enter: ASSERT_TRUE(PressKey(window, Key::Enter)); break;
    case Press::Space: ASSERT_TRUE(PressKey(window, Key::Space)); break;
    }
    WatchOptions options;
    options.main_title = L"Probe Window";
    options.quiet_ms = 1000;
    options.timeout_ms = 120000;
    const WatchResult result = WatchMessageBoxes(probe, options);
    EXPECT_EQ(result.ending, Ending::Stopped);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.boxes[0].title, L"Title");
    EXPECT_EQ(result.boxes[0].text, L"Text");
    EXPECT_TRUE(probe.Running());
}

INSTANTIATE_TEST_SUITE_P(All, RobotPress, testing::Values(Press::Click, Press::Enter, Press::Space));

TEST(Robot, CallbackMayEndTheProgramWhileItsBoxIsUp) {
    Process probe = Process::Start(Probe(L"--box A a --box B b --then exit:0"));
    WatchOptions options;
    options.timeout_ms = 120000;
    options.on_box = [&](std::size_t index, const std::wstring&, const std::wstring&) {
        if (index == 0) probe.Terminate(55);
    };
    const WatchResult result = WatchMessageBoxes(probe, options);
    EXPECT_EQ(result.ending, Ending::Exited);
    EXPECT_EQ(result.exit_code, 55u);
    ASSERT_EQ(result.boxes.size(), 1u);
    EXPECT_EQ(result.boxes[0].text, L"a");
}

TEST(Robot, TimesOutWhenThereIsNeitherBoxNorWindowNorExit) {
    Process probe = Process::Start(Probe(L"--then stay"));
    WatchOptions options;
    options.timeout_ms = 3000;
    options.quiet_ms = 1000;
    const ULONGLONG start = GetTickCount64();
    const WatchResult result = WatchMessageBoxes(probe, options);
    EXPECT_EQ(result.ending, Ending::Timeout);
    EXPECT_GE(GetTickCount64() - start, 3000u);
    EXPECT_TRUE(result.boxes.empty());
    EXPECT_TRUE(probe.Running());
}

TEST(Robot, QuotedArgumentsComeBackUnchanged) {
    const std::vector<std::wstring> arguments = {L"plain", L"two words", L"", L"trailing\\", L"a\\\"b",
                                                 L"C:\\dir with space\\", L"tab\there", L"\"quoted\""};
    std::wstring line = L"program.exe";
    for (const auto& a : arguments) line += L" " + QuoteArgument(a);
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    std::vector<std::wstring> back(argv + 1, argv + argc);
    LocalFree(argv);
    EXPECT_EQ(back, arguments);
}

// Runs a console program and returns what it printed.
std::string RunCapturing(const std::wstring& command_line, DWORD timeout_ms, DWORD& exit_code) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr, write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0)) return {};
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = write;
    startup.hStdError = write;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION info{};
    std::wstring line = command_line;
    std::string output;
    if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                       &info)) {
        CloseHandle(write);
        write = nullptr;
        std::thread reader([&] {
            char buffer[4096];
            DWORD got = 0;
            while (ReadFile(read, buffer, sizeof buffer, &got, nullptr) && got > 0) output.append(buffer, got);
        });
        if (WaitForSingleObject(info.hProcess, timeout_ms) != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 99);
        WaitForSingleObject(info.hProcess, INFINITE);
        reader.join();
        GetExitCodeProcess(info.hProcess, &exit_code);
        CloseHandle(info.hProcess);
        CloseHandle(info.hThread);
    }
    if (write != nullptr) CloseHandle(write);
    CloseHandle(read);
    return output;
}

struct CliCase {
    const wchar_t* robotOptions;
    const wchar_t* probeArguments;
    const char* output;
    DWORD exitCode;
};

class RobotCli : public testing::TestWithParam<CliCase> {};

TEST_P(RobotCli, PrintsEachBoxAndHowTheRunEnded) {
    const CliCase& c = GetParam();
    DWORD exitCode = 12345;
    const std::string output =
        RunCapturing(QuoteArgument(InBin(L"robot.exe")) + L" --run " + QuoteArgument(InBin(L"robot_probe.exe")) +
                         L" " + c.robotOptions + L" -- " + c.probeArguments,
                     180000, exitCode);
    EXPECT_EQ(output, c.output);
    EXPECT_EQ(exitCode, c.exitCode);
}

INSTANTIATE_TEST_SUITE_P(
    All, RobotCli,
    testing::Values(CliCase{L"--timeout-ms 120000", L"--box \"NOVA LANTERN\" \"a\r\n\\\"b\\\"\" --then exit:3",
                            "box 1 title=\"NOVA LANTERN\" text=\"a\\r\\n\\\"b\\\"\"\nexit code=3\n", 0},
                    CliCase{L"--click-ok --window \"Probe Window\" --quiet-ms 3000 --timeout-ms 120000",
                            L"--window \"Probe Window\" --box T X --then stay",
                            "box 1 title=\"T\" text=\"X\"\nstopped\n", 0},
                    CliCase{L"--timeout-ms 5000", L"--then stay", "timeout\n", 1}));

}  // namespace
