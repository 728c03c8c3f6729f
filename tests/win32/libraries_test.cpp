// The component registration on a real Windows API (Wine): loading a
// component, running its entry on a thread of its own, the outcomes of
// the fixture libraries and where their dependencies are found.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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
using ::testing::IsEmpty;
using test::Exists;
using test::ReadText;
using test::WinTest;
using test::WriteText;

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

// One registration of a fixture library, each in a folder of its own, and
// what it should end in.
struct RegistrationCase {
    const wchar_t* fixture;
    bool withHelper;  // the helper library beside it
    bool result;
    // The message, after "Could Not register <path> Error: " when
    // `registerError`; empty: none. Several: the words differ between
    // Windows and Wine.
    std::vector<std::wstring> messages;
    bool registerError = false;
    bool leftLoaded = false;
};

void ExpectRegistrationOutcomes(test::TestPlatform& platform, const std::wstring& folder, const std::wstring& bin,
                                const std::vector<RegistrationCase>& cases) {
    for (const RegistrationCase& c : cases) {
        SCOPED_TRACE(robot::Utf8(c.fixture) + (c.withHelper ? " with helper" : ""));
        const std::wstring sub = folder + L"\\case" + std::to_wstring(&c - cases.data());
        ASSERT_TRUE(CreateDirectoryW(sub.c_str(), nullptr));
        const std::wstring library = sub + L"\\Component.dll";
        ASSERT_TRUE(CopyFileW((bin + L"\\" + c.fixture).c_str(), library.c_str(), FALSE));
        if (c.withHelper)
            ASSERT_TRUE(CopyFileW((bin + L"\\fixture_helper.dll").c_str(), (sub + L"\\fixture_helper.dll").c_str(),
                                  FALSE));
        platform.messages.clear();
        ComponentInstaller installer(platform);
        // A top-level window of this thread: a broadcast waits for it to answer.
        HWND window = CreateWindowExW(0, L"STATIC", L"nl-test", WS_OVERLAPPED, 0, 0, 10, 10, nullptr, nullptr,
                                      nullptr, nullptr);
        ASSERT_NE(window, nullptr);
        win32::ScopeExit destroy([window] { DestroyWindow(window); });

        const DWORD start = GetTickCount();
        EXPECT_EQ(installer.gRegisterOcxDll(library, L""), c.result);
        EXPECT_LT(GetTickCount() - start, 9000u) << "ran into the time limit";

        if (c.messages.empty()) {
            EXPECT_THAT(platform.messages, IsEmpty());
        } else {
            const std::wstring prefix = c.registerError ? L"Could Not register " + library + L" Error: " : L"";
            std::vector<std::wstring> expected;
            for (const std::wstring& m : c.messages) expected.push_back(prefix + m);
            ASSERT_EQ(platform.messages.size(), 1u);
            EXPECT_THAT(expected, ::testing::Contains(platform.messages[0]));
        }
        EXPECT_EQ(GetModuleHandleW(library.c_str()) != nullptr, c.leftLoaded);
    }
}

TEST_F(WinTest, RegistrationOutcomesOfTheFixtureLibraries) {
    ExpectRegistrationOutcomes(
        *platform, folder, bin,
        {
            {L"fixture_ok.dll", false, true, {}},
            {L"fixture_fails.dll", false, false, {L"Unspecified error", L"Call failed."}, true},  // E_FAIL
            {L"fixture_denied.dll", false, false, {L"Access is denied.", L"Access denied."}, true},
            {L"fixture_fails_class.dll", false, false, {L"0x80040201"}, true},  // no words for SELFREG_E_CLASS
            {L"fixture_noentry.dll", false, false, {L"Process failed in obtaining entry point or creating thread."}},
            {L"not_a_library.dll", false, false, {L"Failure loading control DLL"}},
            {L"fixture_needs_helper.dll", true, true, {}},
            // The helper is also in the folder of this program, which the load
            // searches as it searches the updater's.
            {L"fixture_needs_helper.dll", false, true, {}},
            {L"fixture_broadcast.dll", false, true, {}},
        });
}

// An exception ends the registration, not this program; what the library
// was doing is cut off, so it stays loaded. Apart from the other outcomes
// because the emulated 32-bit run leaves it out (see tests/win32/CMakeLists.txt).
TEST_F(WinTest, RegistrationThatCrashesEndsOnlyItsOwnThread) {
    ExpectRegistrationOutcomes(*platform, folder, bin,
                               {
                                   {L"fixture_crashes.dll", false, false, {L"Exception 0xC0000005"}, true, true},
                                   {L"fixture_raises.dll", false, false, {L"Exception 0xE06D7363"}, true, true},
                                   {L"fixture_overflows.dll", false, false, {L"Exception 0xC00000FD"}, true, true},
                               });
}

// A library that another library imports from the program folder (the
// folder of the program that loads it) is found; one only in the current
// folder or on PATH is not.
TEST_F(WinTest, RegistrationDependencyIsNotTakenFromTheCurrentFolderOrPath) {
    // A helper that only this test knows, so that the test program's own
    // folder, searched as the program folder, cannot hold it.
    ASSERT_TRUE(CreateDirectoryW(Path(L"component").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"current").c_str(), nullptr));
    ASSERT_TRUE(CreateDirectoryW(Path(L"onpath").c_str(), nullptr));
    const std::string helper = ReadText(bin + L"\\fixture_helper.dll");
    std::string needer = ReadText(bin + L"\\fixture_needs_helper.dll");
    // The import names the helper by a name of the same length.
    const auto at = needer.find("fixture_helper.dll");
    ASSERT_NE(at, std::string::npos);
    needer.replace(at, 18, "fixture_helpeX.dll");
    ASSERT_TRUE(WriteText(Path(L"component\\Component.dll"), needer));
    ASSERT_TRUE(WriteText(Path(L"current\\fixture_helpeX.dll"), helper));
    ASSERT_TRUE(WriteText(Path(L"onpath\\fixture_helpeX.dll"), helper));

    wchar_t savedFolder[MAX_PATH] = L"";
    GetCurrentDirectoryW(MAX_PATH, savedFolder);
    std::wstring savedPath(32767, L'\0');
    savedPath.resize(GetEnvironmentVariableW(L"PATH", savedPath.data(), static_cast<DWORD>(savedPath.size())));
    ASSERT_TRUE(SetCurrentDirectoryW(Path(L"current").c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", (Path(L"onpath") + L";" + savedPath).c_str()));
    win32::ScopeExit restore([&] {
        SetCurrentDirectoryW(savedFolder);
        SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    });

    ComponentInstaller installer(*platform);
    EXPECT_FALSE(installer.gRegisterOcxDll(Path(L"component\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, ElementsAre(L"Failure loading control DLL"));

    // The control: beside the component, the same helper is found.
    ASSERT_TRUE(WriteText(Path(L"component\\fixture_helpeX.dll"), helper));
    platform->messages.clear();
    EXPECT_TRUE(installer.gRegisterOcxDll(Path(L"component\\Component.dll"), L""));
    EXPECT_THAT(platform->messages, IsEmpty());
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

}  // namespace
}  // namespace nl
