// The Windows platform services and the component registration on a real
// Windows API (Wine): files and folders, the atomic copy, window search,
// process start and activation, and the self-registration of libraries.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "components/component_installer.h"
#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_platform.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using test::Exists;
using test::ReadLines;
using test::ReadText;
using test::WriteText;

// The Windows services with a program folder of the test's choosing and
// message boxes recorded instead of shown.
class TestPlatform : public win32::Win32Platform {
public:
    explicit TestPlatform(std::wstring folder) : Win32Platform(L"Test"), folder_(std::move(folder)) {}
    std::wstring ProgramFolder() override { return folder_; }
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view>) override {
        messages.emplace_back(text);
    }
    std::vector<std::wstring> messages;

private:
    std::wstring folder_;
};

// A fresh program folder for each test, removed afterwards.
class WinTest : public ::testing::Test {
protected:
    void SetUp() override {
        temp = std::make_unique<test::TempFolder>(FolderSuffix());
        folder = temp->Path();
        ASSERT_TRUE(Exists(folder)) << robot::Utf8(folder);
        platform = std::make_unique<TestPlatform>(folder);
    }
    virtual std::wstring FolderSuffix() const { return L""; }

    std::wstring Path(const std::wstring& name) const { return folder + L"\\" + name; }
    void CopyFixture(const wchar_t* fixture, const std::wstring& as) {
        ASSERT_TRUE(::CopyFileW((bin + L"\\" + fixture).c_str(), Path(as).c_str(), FALSE))
            << robot::Utf8(fixture) << " error " << GetLastError();
    }
    // Lines of registration.log in `subfolder` of the program folder.
    std::vector<std::string> Log(const std::wstring& subfolder) const {
        return ReadLines(Path(subfolder + L"\\registration.log"));
    }

    const std::wstring bin = test::ModuleFolder();
    std::unique_ptr<test::TempFolder> temp;
    std::wstring folder;
    std::unique_ptr<TestPlatform> platform;
};

TEST_F(WinTest, FileAndFolderTestsSeeOnlyWhatTheyShould) {
    struct Case {
        const wchar_t* name;
        bool directory;
        DWORD attributes;
        bool fileTest;
        bool folderTest;
    };
    const Case cases[] = {
        {L"plain.dll", false, FILE_ATTRIBUTE_NORMAL, true, true},
        {L"readonly.dll", false, FILE_ATTRIBUTE_READONLY, true, true},
        {L"hidden.dll", false, FILE_ATTRIBUTE_HIDDEN, false, false},
        {L"system.dll", false, FILE_ATTRIBUTE_SYSTEM, false, false},
        {L"folder", true, FILE_ATTRIBUTE_DIRECTORY, false, true},
        {L"hiddenfolder", true, FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.name));
        const std::wstring path = Path(c.name);
        if (c.directory) {
            ASSERT_TRUE(CreateDirectoryW(path.c_str(), nullptr));
        } else {
            WriteText(path, "x");
        }
        ASSERT_TRUE(SetFileAttributesW(path.c_str(), c.attributes));
        EXPECT_EQ(platform->FileExists(path), c.fileTest);
        EXPECT_EQ(platform->FolderExists(path), c.folderTest);
    }
    for (const std::wstring& missing : {Path(L"missing.dll"), Path(L"no\\such\\file.dll")}) {
        EXPECT_FALSE(platform->FileExists(missing));
        EXPECT_FALSE(platform->FolderExists(missing));
    }
}

TEST_F(WinTest, CopyReplacesDestinationAndLeavesNoTemporary) {
    WriteText(Path(L"NL6.EX_"), std::string(3 * 1024 * 1024 + 17, 'n'));
    WriteText(Path(L"NL6.EXE"), "old");

    platform->CopyFileOver(Path(L"NL6.EX_"), Path(L"NL6.EXE"));

    EXPECT_EQ(ReadText(Path(L"NL6.EXE")), std::string(3 * 1024 * 1024 + 17, 'n'));
    EXPECT_TRUE(Exists(Path(L"NL6.EX_"))) << "the source stays";
    EXPECT_FALSE(Exists(Path(L"NL6.EXE") + win32::kPartialSuffix));

    // An empty file copies too.
    WriteText(Path(L"empty"), "");
    platform->CopyFileOver(Path(L"empty"), Path(L"NL6.EXE"));
    EXPECT_EQ(ReadText(Path(L"NL6.EXE")), "");
}

TEST_F(WinTest, FailedCopyLeavesDestinationUntouched) {
    struct Case {
        const char* name;
        std::wstring source;
        std::wstring destination;
        std::int32_t number;
        const wchar_t* description;
        bool lockDestination;
    };
    const Case cases[] = {
        {"destination held open by another program", L"NL6.EX_", L"NL6.EXE", 70, L"Permission denied", true},
        {"missing source", L"missing", L"NL6.EXE", 53, L"File not found", false},
        {"destination folder missing", L"NL6.EX_", L"nofolder\\NL6.EXE", 76, L"Path not found", false},
        {"source is a folder", L"folder", L"NL6.EXE", 75, L"Path/File access error", false},
    };
    CreateDirectoryW(Path(L"folder").c_str(), nullptr);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteText(Path(L"NL6.EX_"), "new"));
        ASSERT_TRUE(WriteText(Path(L"NL6.EXE"), "old"));
        // Held the way a running program holds a file: reading shared only.
        win32::UniqueFile lock;
        if (c.lockDestination) {
            lock.reset(CreateFileW(Path(L"NL6.EXE").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0,
                                   nullptr));
            ASSERT_TRUE(lock);
        }
        try {
            platform->CopyFileOver(Path(c.source), Path(c.destination));
            ADD_FAILURE() << "copy succeeded";
        } catch (const Failure& f) {
            EXPECT_EQ(f.Number(), c.number);
            EXPECT_EQ(f.Description(), c.description);
        }
        lock.reset();
        EXPECT_EQ(ReadText(Path(L"NL6.EXE")), "old");
        EXPECT_FALSE(Exists(Path(c.destination) + win32::kPartialSuffix));
    }
}

TEST_F(WinTest, FileOperationsRaiseTheirFailures) {
    WriteText(Path(L"held"), "x");
    win32::UniqueFile lock(
        CreateFileW(Path(L"held").c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    const auto number = [](auto&& op) {
        try {
            op();
        } catch (const Failure& f) {
            return f.Number();
        }
        return 0;
    };
    EXPECT_EQ(number([&] { platform->RemoveFile(Path(L"held")); }), 70);
    EXPECT_EQ(number([&] { platform->RemoveFile(Path(L"missing")); }), 53);
    EXPECT_EQ(number([&] { platform->MakeDirectory(Path(L"a\\b")); }), 76);
    platform->MakeDirectory(Path(L"ArdekoSys"));
    EXPECT_EQ(number([&] { platform->MakeDirectory(Path(L"ArdekoSys")); }), 58);
    lock.reset();
    platform->RemoveFile(Path(L"held"));
    EXPECT_FALSE(Exists(Path(L"held")));
}

// A program folder whose name no ANSI code page holds.
class NonLatinFolderTest : public WinTest {
protected:
    std::wstring FolderSuffix() const override { return L"-\u041d\u043e\u0432\u0430-\u65b0\u7248-\u039b"; }
};

TEST_F(NonLatinFolderTest, ComponentInstallsAndRegistersThere) {
    CopyFixture(L"fixture_ok.dll", L"Corvane.dll");
    ComponentInstaller installer(*platform);

    EXPECT_TRUE(installer.RegisterOCX_Dll(L"Corvane.dll"));

    EXPECT_THAT(platform->messages, IsEmpty());
    EXPECT_TRUE(Exists(Path(L"ArdekoSys\\Corvane.dll")));
    EXPECT_FALSE(Exists(Path(L"Corvane.dll")));
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 1u);
    EXPECT_THAT(log[0], HasSubstr("Corvane.dll DllRegisterServer"));
}

TEST_F(WinTest, RegistrationRunsTheChosenEntryOnItsOwnThread) {
    CreateDirectoryW(Path(L"ArdekoSys").c_str(), nullptr);
    CopyFixture(L"fixture_ok.dll", L"ArdekoSys\\Corvane.dll");
    ComponentInstaller installer(*platform);
    const std::wstring dll = Path(L"ArdekoSys\\Corvane.dll");

    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L""));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"u"));
    EXPECT_TRUE(installer.gRegisterOcxDll(dll, L"U"));
    EXPECT_FALSE(installer.gRegisterOcxDll(dll, L"x"));

    EXPECT_THAT(platform->messages, ElementsAre(L"Unknown command handle"));
    // Loaded again for the unknown command, and left loaded as documented.
    EXPECT_NE(GetModuleHandleW(dll.c_str()), nullptr);
    const auto log = Log(L"ArdekoSys");
    ASSERT_EQ(log.size(), 3u);
    EXPECT_THAT(log[0], HasSubstr("DllRegisterServer"));
    EXPECT_THAT(log[1], HasSubstr("DllUnregisterServer"));
    EXPECT_THAT(log[2], HasSubstr("DllUnregisterServer"));
    const std::string ownThread = "thread=" + std::to_string(GetCurrentThreadId()) + " ";
    for (const auto& line : log) EXPECT_THAT(line, ::testing::Not(HasSubstr(ownThread)));
}

TEST_F(WinTest, RegistrationReleasesLibraryOnSuccess) {
    CopyFixture(L"fixture_ok.dll", L"Corvane.dll");
    ComponentInstaller installer(*platform);
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"Corvane.dll"), L""));
    EXPECT_EQ(GetModuleHandleW(Path(L"Corvane.dll").c_str()), nullptr);
    EXPECT_TRUE(DeleteFileW(Path(L"Corvane.dll").c_str()));
}

TEST_F(WinTest, RegistrationOutcomesOfTheFixtureLibraries) {
    struct Case {
        const wchar_t* fixture;
        bool withHelper;  // the helper library beside it
        bool result;
        const wchar_t* message;  // nullptr: none
    };
    const Case cases[] = {
        {L"fixture_fails.dll", false, true, nullptr},  // a failure status still counts as finished
        {L"fixture_noentry.dll", false, false, L"Process failed in obtaining entry point or creating thread."},
        {L"not_a_library.dll", false, false, L"Failure loading control DLL"},
        {L"fixture_needs_helper.dll", true, true, nullptr},
        {L"fixture_needs_helper.dll", false, false, L"Failure loading control DLL"},
        {L"fixture_broadcast.dll", false, true, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.fixture) + (c.withHelper ? " with helper" : ""));
        const std::wstring sub = L"case" + std::to_wstring(&c - cases);
        ASSERT_TRUE(CreateDirectoryW(Path(sub).c_str(), nullptr));
        CopyFixture(c.fixture, sub + L"\\Component.dll");
        if (c.withHelper) CopyFixture(L"fixture_helper.dll", sub + L"\\fixture_helper.dll");
        platform->messages.clear();
        ComponentInstaller installer(*platform);
        // A top-level window of this thread: a broadcast waits for it to answer.
        HWND window = CreateWindowExW(0, L"STATIC", L"nl-test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        win32::ScopeExit destroy([window] { DestroyWindow(window); });

        const DWORD start = GetTickCount();
        EXPECT_EQ(installer.gRegisterOcxDll(Path(sub + L"\\Component.dll"), L""), c.result);
        EXPECT_LT(GetTickCount() - start, 9000u) << "ran into the time limit";

        if (c.message) {
            EXPECT_THAT(platform->messages, ElementsAre(c.message));
        } else {
            EXPECT_THAT(platform->messages, IsEmpty());
        }
    }
}

TEST_F(WinTest, RegistrationThatHangsTimesOutAfterTenSeconds) {
    CopyFixture(L"fixture_hangs.dll", L"Hangs.dll");
    ComponentInstaller installer(*platform);

    const DWORD start = GetTickCount();
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"Hangs.dll"), L""));
    const DWORD elapsed = GetTickCount() - start;

    EXPECT_GE(elapsed, 9900u);
    EXPECT_LT(elapsed, 14000u);
    EXPECT_THAT(platform->messages, ElementsAre(L"Process failed in signaled state or time-out."));
    // The entry may still run, so its library must still be loaded.
    EXPECT_NE(GetModuleHandleW(Path(L"Hangs.dll").c_str()), nullptr);
}

// A stand-in main application run from `folder`, as the real one runs from
// the program folder.
robot::Process StartStandIn(const std::wstring& bin, const std::wstring& folder, const std::wstring& args) {
    const std::wstring exe = folder + L"\\standin.exe";
    if (!Exists(exe)) EXPECT_TRUE(::CopyFileW((bin + L"\\standin.exe").c_str(), exe.c_str(), TRUE)) << GetLastError();
    return robot::Process::Start(robot::QuoteArgument(exe) + L" " + args, folder);
}

TEST_F(WinTest, WindowSearchMatchesWholeTitleAndCloseRequestCarriesOnes) {
    const std::wstring record = Path(L"record.txt");
    robot::Process app = StartStandIn(bin, folder, L"--record " + robot::QuoteArgument(record));
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));

    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(platform->IsWindow(window));
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u) << "title without the blank";
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA"), 0u) << "a prefix of the title";

    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process);
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(process->WaitForExit(30000));
    EXPECT_FALSE(platform->IsWindow(window));
    EXPECT_FALSE(platform->PostCloseRequest(window)) << "no window to post to";
    EXPECT_THAT(ReadText(record), HasSubstr("close msg=16 wparam=1 lparam=1"));
}

// Other programs show the same titles: only a window whose process runs a
// program file from the program folder itself is NOVA LANTERN's.
TEST_F(WinTest, WindowSearchTakesOnlyWindowsOfProgramsInTheProgramFolder) {
    struct Folder {
        std::wstring path;
        ~Folder() { test::RemoveTree(path); }
    };
    const Folder sibling{folder + L"2"};  // the program folder's name is a prefix of it
    ASSERT_TRUE(CreateDirectoryW(sibling.path.c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"sub").c_str(), nullptr));
    const std::wstring main = L"--title \"Ardeko's NOVA LANTERN \"", plain = L"--title \"Ardeko's NOVA LANTERN\"";

    // Started first, so that the foreign windows come before it in the search.
    robot::Process ours = StartStandIn(bin, folder, main);
    ASSERT_TRUE(robot::WaitForWindow(ours, L"Ardeko's NOVA LANTERN ", 60000));
    std::vector<robot::Process> others;
    for (const auto& [where, args] : {std::pair{sibling.path, main}, {sibling.path, plain}, {Path(L"sub"), main},
                                      {Path(L"sub"), plain}}) {
        others.push_back(StartStandIn(bin, where, args));
        ASSERT_TRUE(robot::WaitForWindow(others.back(), args == main ? L"Ardeko's NOVA LANTERN " : L"Ardeko's NOVA LANTERN",
                                         60000));
    }
    ASSERT_NE(robot::ProcessOfWindow(FindWindowW(nullptr, L"Ardeko's NOVA LANTERN ")), ours.Id())
        << "a foreign window should come first, or this shows nothing";

    const WindowId found = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(found)), ours.Id());
    EXPECT_EQ(platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u);

    // The same folder written in other case.
    std::wstring upper = folder;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    ASSERT_NE(upper, folder);
    TestPlatform shouting(upper);
    EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(shouting.FindWindowByTitle(L"Ardeko's NOVA LANTERN "))),
              ours.Id());

    // The updater's own windows never count, whatever their title.
    HWND own = CreateWindowExW(0, L"STATIC", L"Ardeko's NOVA LANTERN", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                               nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    win32::ScopeExit destroy([own] { DestroyWindow(own); });
    TestPlatform fromTheBuild(bin);
    EXPECT_EQ(fromTheBuild.FindWindowByTitle(L"Ardeko's NOVA LANTERN"), 0u);
    for (robot::Process& p : others) EXPECT_TRUE(p.Running()) << "a foreign program was touched";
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

// As a program running with higher rights than the updater: it may be
// waited on and its image queried, but not ended.
TEST_F(WinTest, ProcessThatMayNotBeEndedIsStillFoundAndWaitedFor) {
    const std::wstring record = Path(L"record.txt");
    robot::Process app =
        StartStandIn(bin, folder, L"--deny-end yes --on-close delay:1000 --record " + robot::QuoteArgument(record));
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
    ASSERT_THAT(ReadText(record), HasSubstr("deny-end ok"));
    ASSERT_EQ(win32::UniqueHandle(OpenProcess(PROCESS_TERMINATE, FALSE, app.Id())), nullptr)
        << "the system lets anyone end it: this test would show nothing";

    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    platform->TerminateProcessOfWindow(window);
    EXPECT_TRUE(app.Running());

    auto process = platform->OpenProcessToWait(window);
    ASSERT_TRUE(process) << "waiting must not need the right to end it";
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(process->WaitForExit(30000));
    EXPECT_FALSE(app.Running());
}

TEST_F(WinTest, WaitForWindowGoneEndsWhenTheWindowCloses) {
    robot::Process app = StartStandIn(bin, folder, L"--on-close delay:500");
    ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
    const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
    ASSERT_NE(window, 0u);
    EXPECT_TRUE(platform->PostCloseRequest(window));
    EXPECT_TRUE(platform->WaitForWindowGone(window, 30000));
    EXPECT_FALSE(platform->IsWindow(window));
}

// A program asking the user something still answers; a hung one does not,
// and judging it keeps the updater's own window answering.
TEST_F(WinTest, WindowAnswersTellsAHungProgramFromOneThatAsks) {
    struct Case {
        const wchar_t* onClose;
        bool answers;
    };
    const Case cases[] = {{L"ask", true}, {L"ignore", true}, {L"hang", false}};
    // A window of this thread, as the update window is: another thread sends
    // to it while the probe runs.
    HWND own = CreateWindowExW(0, L"STATIC", L"nl-test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr, nullptr,
                               nullptr);
    ASSERT_NE(own, nullptr);
    win32::ScopeExit destroy([own] { DestroyWindow(own); });
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.onClose));
        robot::Process app = StartStandIn(bin, folder, std::wstring(L"--on-close ") + c.onClose);
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
        const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        ASSERT_TRUE(platform->PostCloseRequest(window));
        Sleep(500);  // the close request is being handled: a box is up, or it hangs
        EXPECT_TRUE(app.Running());

        struct Sender {
            HWND target;
            bool answered = false;
        } sender{own};
        win32::UniqueHandle thread(CreateThread(
            nullptr, 0,
            [](LPVOID p) -> DWORD {
                auto* s = static_cast<Sender*>(p);
                Sleep(200);
                DWORD_PTR result = 0;
                s->answered = SendMessageTimeoutW(s->target, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &result) != 0;
                return 0;
            },
            &sender, 0, nullptr));
        ASSERT_TRUE(thread);

        EXPECT_EQ(platform->WindowAnswers(window), c.answers);

        EXPECT_EQ(win32::WaitPumping(thread.get(), 10000, nullptr), WAIT_OBJECT_0);
        // The hung probe takes seconds: the send falls inside it.
        EXPECT_TRUE(sender.answered) << "the probe held this thread's window";
        EXPECT_TRUE(app.Running()) << "the probe only asks";
    }
}

TEST_F(WinTest, StartedProgramIsBroughtToTheFront) {
    CopyFixture(L"standin.exe", L"NL6.EXE");
    const TaskId task = platform->StartProgram(Path(L"NL6.EXE"));
    ASSERT_NE(task, 0);
    robot::Process started = robot::Process::Attach(static_cast<DWORD>(task));

    platform->Activate(task);

    HWND front = GetForegroundWindow();
    EXPECT_EQ(robot::ProcessOfWindow(front), static_cast<DWORD>(task));
    EXPECT_EQ(robot::WindowText(front), L"Ardeko's NOVA LANTERN ");
    started.Terminate();
}

TEST_F(WinTest, ActivationFailsWithoutATask) {
    try {
        platform->Activate(0);
        ADD_FAILURE() << "activated nothing";
    } catch (const Failure& f) {
        EXPECT_EQ(f.Number(), 5);
    }
    EXPECT_THROW(platform->StartProgram(Path(L"missing.exe")), Failure);
}

}  // namespace
}  // namespace nl
