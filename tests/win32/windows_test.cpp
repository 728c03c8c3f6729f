// The window services on a real Windows API (Wine): the search by title in
// the program folder, the close request, the wait for a window to go and
// the probe whether a program still answers.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <utility>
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

using ::testing::HasSubstr;
using test::Exists;
using test::ReadLines;
using test::ReadText;
using test::StartStandIn;
using test::TestPlatform;
using test::WinTest;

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

// Run elevated as an administrator's account, the updater may not query the
// signed-in user's programs, or open them at all: where NOVA LANTERN runs
// from cannot be told, and its windows, of both titles, count as their
// titles say.
TEST_F(WinTest, WindowSearchTakesTheWindowsOfAProgramThatCannotBeQueried) {
    for (const wchar_t* deny : {L"query", L"open"}) {
        SCOPED_TRACE(robot::Utf8(deny));
        const std::wstring record = Path(std::wstring(deny) + L".log");
        robot::Process app = StartStandIn(bin, folder, std::wstring(L"--layout owned --deny ") + deny +
                                                           L" --record " + robot::QuoteArgument(record));
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
        ASSERT_THAT(ReadText(record), HasSubstr("deny ok"));
        ASSERT_EQ(win32::UniqueHandle(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, app.Id())), nullptr)
            << "the system lets anyone query it: this shows nothing";

        for (const wchar_t* title : {L"Ardeko's NOVA LANTERN ", L"Ardeko's NOVA LANTERN"}) {
            const WindowId window = platform->FindWindowByTitle(title);
            EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(window)), app.Id()) << robot::Utf8(title);
        }
        app.Terminate();
        ASSERT_TRUE(app.WaitForExit(10000));
    }
}

// The updater knows its folder by one path, NOVA LANTERN runs from it by
// another: the search goes by what the folders are, not by how they are written.
TEST(SecondDriveTest, WindowSearchKnowsTheProgramFolderHoweverItsPathIsWritten) {
    const test::SecondDrive drive = test::SecondDriveFromEnvironment();
    if (drive.letter.empty()) GTEST_SKIP() << "needs a second drive letter: the ctest entry runs second_drive.sh";
    const std::wstring bin = test::ModuleFolder();
    // A long name, so that the file system has a short one for it.
    const std::wstring name = L"NOVA LANTERN program folder";
    const std::wstring folder = drive.root + L"\\" + name, sibling = folder + L"2", sub = folder + L"\\sub";
    for (const std::wstring& f : {folder, sibling, sub}) ASSERT_TRUE(CreateDirectoryW(f.c_str(), nullptr)) << GetLastError();
    struct Cleanup {
        std::wstring folder, sibling;
        ~Cleanup() {
            test::RemoveTree(folder);
            test::RemoveTree(sibling);
        }
    } cleanup{folder, sibling};
    const std::wstring throughDrive = drive.letter + L"\\" + name;
    ASSERT_TRUE(Exists(throughDrive + L"\\sub")) << "the drive does not lead to the folder";

    std::wstring upper = folder;
    CharUpperBuffW(upper.data(), static_cast<DWORD>(upper.size()));
    wchar_t shortPath[MAX_PATH] = L"";
    const DWORD shortLength = GetShortPathNameW(folder.c_str(), shortPath, MAX_PATH);
    std::wstring shortForm(shortPath, shortLength < MAX_PATH ? shortLength : 0);
    // Only a file system that gives short names makes that case.
    if (CompareStringOrdinal(shortForm.c_str(), -1, folder.c_str(), -1, TRUE) == CSTR_EQUAL) shortForm.clear();

    struct Case {
        const char* name;
        std::wstring runsFrom;     // where NOVA LANTERN is started from
        std::wstring programFolder;  // the updater's folder as it has it
        bool found;
    };
    const Case cases[] = {
        {"the same path", folder, folder, true},
        {"another case", folder, upper, true},
        {"the short form", folder, shortForm, true},
        {"the updater through the second drive letter", folder, throughDrive, true},
        {"NOVA LANTERN through the second drive letter", throughDrive, folder, true},
        {"a sibling whose name begins with the folder's", sibling, folder, false},
        {"the sibling through the second drive letter", drive.letter + L"\\" + name + L"2", folder, false},
        {"a folder inside it", sub, folder, false},
        {"the folder around the updater's", folder, sub, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.programFolder.empty()) {
            std::printf("no short name for %s: case left out\n", robot::Utf8(folder).c_str());
            continue;
        }
        robot::Process app = StartStandIn(bin, c.runsFrom, L"");
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));

        TestPlatform platform(c.programFolder);
        const WindowId window = platform.FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        EXPECT_EQ(window != 0, c.found);
        if (window != 0) EXPECT_EQ(robot::ProcessOfWindow(reinterpret_cast<HWND>(window)), app.Id());
        app.Terminate();
        ASSERT_TRUE(app.WaitForExit(10000));
    }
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

// Sends to `target` from another thread shortly after it starts.
struct Sender {
    HWND target;
    bool answered = false;
};

DWORD WINAPI SendSoon(LPVOID parameter) {
    auto* sender = static_cast<Sender*>(parameter);
    Sleep(200);
    DWORD_PTR result = 0;
    sender->answered = SendMessageTimeoutW(sender->target, WM_NULL, 0, 0, SMTO_NORMAL, 2000, &result) != 0;
    return 0;
}

// A window of this thread that notes what reaches it, for the waits below.
struct NotingWindow {
    static constexpr UINT kPosted = WM_APP;
    static constexpr UINT kSent = WM_APP + 1;
    HWND hwnd = nullptr;
    LONG paints = 0;
    LONG posted = 0;

    static LRESULT CALLBACK Proc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
        auto* self = reinterpret_cast<NotingWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
        if (self != nullptr) {
            switch (message) {
            case WM_PAINT: {
                PAINTSTRUCT paint;
                BeginPaint(hwnd, &paint);
                EndPaint(hwnd, &paint);
                InterlockedIncrement(&self->paints);
                return 0;
            }
            case kPosted:
                InterlockedIncrement(&self->posted);
                return 0;
            case kSent:
                return 42;
            default:
                break;
            }
        }
        return DefWindowProcW(hwnd, message, wParam, lParam);
    }
};

// The other side of a wait: asks the waiting thread's window, posts to it and
// ends only once its message was handled and it has repainted.
struct Asker {
    NotingWindow* window;
    bool answered = false;
    bool postHandled = false;
    bool repainted = false;
};

DWORD WINAPI AskThenEnd(LPVOID parameter) {
    auto* asker = static_cast<Asker*>(parameter);
    DWORD_PTR result = 0;
    asker->answered = SendMessageTimeoutW(asker->window->hwnd, NotingWindow::kSent, 0, 0, SMTO_NORMAL, 10000,
                                          &result) != 0 &&
                      result == 42;
    PostMessageW(asker->window->hwnd, NotingWindow::kPosted, 0, 0);
    asker->postHandled = test::WaitUntil([&] { return InterlockedCompareExchange(&asker->window->posted, 0, 0) > 0; },
                                         10000);
    asker->repainted = test::WaitUntil([&] { return InterlockedCompareExchange(&asker->window->paints, 0, 0) > 0; },
                                       10000);
    return 0;
}

// While the updater waits for a registration or a program, its window
// answers what is sent to it, handles what is posted to it, and repaints what
// needs it, though a repaint may come a moment later than the rest.
TEST_F(WinTest, WaitPumpingAnswersHandlesAndRepaintsTheWindowMeanwhile) {
    WNDCLASSEXW wc{};
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = NotingWindow::Proc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"NlNotingWindow";
    ASSERT_NE(RegisterClassExW(&wc), 0);
    win32::ScopeExit unregister([&] { UnregisterClassW(wc.lpszClassName, wc.hInstance); });
    NotingWindow window;
    window.hwnd = CreateWindowExW(0, wc.lpszClassName, L"nl-test", WS_OVERLAPPEDWINDOW, 10, 10, 200, 100, nullptr,
                                  nullptr, wc.hInstance, nullptr);
    ASSERT_NE(window.hwnd, nullptr);
    win32::ScopeExit destroy([&] { DestroyWindow(window.hwnd); });
    SetWindowLongPtrW(window.hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(&window));
    ShowWindow(window.hwnd, SW_SHOWNOACTIVATE);
    UpdateWindow(window.hwnd);
    window.paints = 0;
    // A part of it to repaint, as a message box leaves when it closes.
    ASSERT_TRUE(InvalidateRect(window.hwnd, nullptr, TRUE));

    Asker asker{&window};
    win32::UniqueHandle thread(CreateThread(nullptr, 0, AskThenEnd, &asker, 0, nullptr));
    ASSERT_TRUE(thread);
    EXPECT_EQ(win32::WaitPumping(thread.get(), 30000, nullptr), WAIT_OBJECT_0);
    EXPECT_TRUE(asker.answered) << "a message sent to the window waited for the end of the wait";
    EXPECT_TRUE(asker.postHandled) << "a message posted to the window waited for the end of the wait";
    EXPECT_TRUE(asker.repainted) << "the window was not repainted during a wait that lasted";
}

// A program asking the user something still answers; one busy for a while
// answers late, and is not hung either; a hung one does not answer, and
// judging it keeps the updater's own window answering.
TEST_F(WinTest, WindowAnswersTellsAHungProgramFromOneThatAsks) {
    struct Case {
        const wchar_t* onClose;
        const char* handling;  // the stand-in's line once it handles the request
        bool answers;
        DWORD atLeastMs;  // how long the probe must take: the busy one is still busy
    };
    const Case cases[] = {{L"ask", "close msg=16", true, 0},
                          {L"ignore", "close msg=16", true, 0},
                          {L"busy:2000", "busy", true, 1000},
                          {L"hang", "hang", false, 0}};
    // A window of this thread, as the update window is: another thread sends
    // to it while the probe runs. Message-only, so that no broadcast of
    // another test ever waits for it.
    HWND own = CreateWindowExW(0, L"STATIC", L"nl-test", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
    ASSERT_NE(own, nullptr);
    win32::ScopeExit destroy([own] { DestroyWindow(own); });
    for (const Case& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.onClose));
        const std::wstring record = Path(L"probe-" + std::to_wstring(&c - cases) + L".log");
        robot::Process app = StartStandIn(
            bin, folder, std::wstring(L"--on-close ") + c.onClose + L" --record " + robot::QuoteArgument(record));
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));
        const WindowId window = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        ASSERT_TRUE(platform->PostCloseRequest(window));
        // The close request is being handled: its box is up, or it hangs.
        ASSERT_TRUE(test::WaitForLine(record, c.handling, 30000));
        if (c.onClose == std::wstring(L"ask"))
            ASSERT_TRUE(test::WaitUntil([&] { return !robot::MessageBoxes(app.Id()).empty(); }, 30000));
        EXPECT_TRUE(app.Running());

        Sender sender{own};
        win32::UniqueHandle thread(CreateThread(nullptr, 0, SendSoon, &sender, 0, nullptr));
        ASSERT_TRUE(thread);

        const ULONGLONG probed = GetTickCount64();
        EXPECT_EQ(platform->WindowAnswers(window), c.answers);
        EXPECT_GE(GetTickCount64() - probed, c.atLeastMs) << "the probe did not wait out the busy time";

        EXPECT_EQ(win32::WaitPumping(thread.get(), 10000, nullptr), WAIT_OBJECT_0);
        // The hung probe takes seconds: the send falls inside it.
        EXPECT_TRUE(sender.answered) << "the probe held this thread's window";
        EXPECT_TRUE(app.Running()) << "the probe only asks";
    }
}


// The windows of real programs (the stand-in's layouts): the search by
// title, the close request and the answer probe take an owned main window as
// they take an unowned one.
TEST_F(WinTest, WindowSearchAndCloseRequestTakeAnOwnedMainWindowAlike) {
    for (const wchar_t* layout : {L"unowned", L"owned"}) {
        SCOPED_TRACE(robot::Utf8(layout));
        const std::wstring record = Path(std::wstring(layout) + L".log");
        robot::Process app =
            StartStandIn(bin, folder, std::wstring(L"--layout ") + layout + L" --record " +
                                          robot::QuoteArgument(record));
        ASSERT_TRUE(robot::WaitForWindow(app, L"Ardeko's NOVA LANTERN ", 60000));

        const WindowId main = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN ");
        const WindowId application = platform->FindWindowByTitle(L"Ardeko's NOVA LANTERN");
        ASSERT_NE(main, 0u);
        ASSERT_NE(application, 0u);
        const HWND mainWindow = reinterpret_cast<HWND>(main), applicationWindow = reinterpret_cast<HWND>(application);
        EXPECT_TRUE(IsWindowVisible(mainWindow));
        EXPECT_FALSE(IsWindowVisible(applicationWindow));
        EXPECT_EQ(GetWindow(mainWindow, GW_OWNER), layout == std::wstring(L"owned") ? applicationWindow : nullptr)
            << "the stand-in is not laid out as asked: this shows nothing";
        EXPECT_EQ(robot::ProcessOfWindow(mainWindow), app.Id());
        EXPECT_EQ(robot::ProcessOfWindow(applicationWindow), app.Id());
        EXPECT_TRUE(platform->WindowAnswers(main));

        auto process = platform->OpenProcessToWait(main);
        ASSERT_TRUE(process);
        EXPECT_TRUE(platform->PostCloseRequest(main));
        EXPECT_TRUE(process->WaitForExit(30000));
        EXPECT_FALSE(platform->IsWindow(main));
        EXPECT_FALSE(platform->IsWindow(application));
        const auto log = ReadLines(record);
        EXPECT_THAT(log, ::testing::Contains("close msg=16 wparam=1 lparam=1"));
        EXPECT_THAT(log, ::testing::Contains("exit")) << "it did not end by itself";
    }
}

}  // namespace
}  // namespace nl
