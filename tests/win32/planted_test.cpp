// A library planted in the program folder under a system library's name must
// not be loaded by the updater. Wine is told to prefer native libraries for
// the name, as Windows takes a library from the program folder, and a
// probe program in the same folder shows that the planted library and the
// override are live, so a pass cannot come from a dead fixture.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace {

// This program doubles as the probe: copied into the program folder and
// started with "--load-library NAME", it loads NAME by its bare name, the
// way an unprotected program would, and ends before any test runs.
const bool kProbeMode = [] {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv && argc == 3 && lstrcmpW(argv[1], L"--load-library") == 0) {
        ExitProcess(LoadLibraryW(argv[2]) ? 0 : 1);
    }
    LocalFree(argv);
    return false;
}();

}  // namespace

namespace nl {
namespace {

using test::Exists;
using test::ReadLines;
using test::ReadText;


// Wine prefers native for `name` in the programs named, while this lives.
// WINEDLLOVERRIDES cannot do it: a program started by a Wine program gets the
// Unix environment Wine itself started with, not the one set here. Wine also
// reads per-program overrides from the registry when a program starts.
class NativeFirst {
public:
    NativeFirst(const std::wstring& name, const std::vector<std::wstring>& programs) {
        for (const std::wstring& program : programs) {
            const std::wstring key = L"Software\\Wine\\AppDefaults\\" + program;
            HKEY overrides = nullptr;
            if (RegCreateKeyExW(HKEY_CURRENT_USER, (key + L"\\DllOverrides").c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                                nullptr, &overrides, nullptr) != ERROR_SUCCESS) {
                ADD_FAILURE() << "cannot write " << robot::Utf8(key);
                continue;
            }
            keys_.push_back(key);
            const wchar_t order[] = L"native,builtin";
            RegSetValueExW(overrides, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(order), sizeof order);
            RegCloseKey(overrides);
        }
    }
    ~NativeFirst() {
        for (const std::wstring& key : keys_) RegDeleteTreeW(HKEY_CURRENT_USER, key.c_str());
    }
    NativeFirst(const NativeFirst&) = delete;
    NativeFirst& operator=(const NativeFirst&) = delete;

private:
    std::vector<std::wstring> keys_;
};

// The programs that loaded the planted library: lines of planted-loaded.txt
// that end in `program`.
std::vector<std::string> LoadsBy(const test::TempFolder& folder, const std::string& program) {
    std::vector<std::string> out;
    for (std::string line : ReadLines(folder / L"planted-loaded.txt")) {
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.size() >= program.size() + 1 &&
            line.compare(line.size() - program.size() - 1, std::string::npos, "\\" + program) == 0) {
            out.push_back(line);
        }
    }
    return out;
}

// System library names that Windows or Wine load into a GUI program like the
// updater, at start-up or later.
class PlantedLibrary : public ::testing::TestWithParam<const wchar_t*> {};

TEST_P(PlantedLibrary, IsNotLoadedByTheUpdaterThroughAWholeUpdate) {
    const std::wstring name = GetParam();
    const std::wstring bin = test::ModuleFolder();
    test::TempFolder folder;
    const auto copy = [&](const std::wstring& from, const std::wstring& as) {
        ASSERT_TRUE(CopyFileW((bin + L"\\" + from).c_str(), (folder / as).c_str(), FALSE))
            << robot::Utf8(from) << " error " << GetLastError();
    };
    copy(L"NL6Update.exe", L"NL6Update.exe");
    ASSERT_TRUE(test::WriteText(folder / L"NL6.EXE", ReadText(bin + L"\\standin.exe") + "NLTAG:old"));
    const std::string fresh = ReadText(bin + L"\\standin.exe") + "NLTAG:new";
    ASSERT_TRUE(test::WriteText(folder / L"NL6.EX_", fresh));
    copy(L"fixture_ok.dll", L"Corvane.dll");
    copy(L"fixture_ok.dll", L"Lindrow.dll");
    copy(L"fixture_planted.dll", name + L".dll");
    wchar_t self[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(nullptr, self, MAX_PATH), 0u);
    ASSERT_TRUE(CopyFileW(self, (folder / L"probe.exe").c_str(), FALSE));

    NativeFirst overrides(name, {L"NL6Update.exe", L"probe.exe"});

    robot::Process updater =
        robot::Process::Start(robot::QuoteArgument(folder / L"NL6Update.exe"), folder.Path());
    const HWND window = robot::WaitForWindow(updater, test::kUpdaterTitle, test::kProgramStartMs);
    ASSERT_NE(window, nullptr) << "no update window";
    ASSERT_TRUE(robot::ClickButton(window, IDOK));
    robot::WatchOptions options;
    options.main_title = test::kUpdaterTitle;
    options.quiet_ms = test::kQuietBeforeExitMs;
    options.timeout_ms = test::kRunLimitMs;
    const robot::WatchResult result = robot::WatchMessageBoxes(updater, options);

    // The new main application, started by the updater from the folder, is
    // not under test: it is ended so the folder can go.
    if (const HWND main = test::WaitForWindowIn(folder.Path(), test::kMainWindowTitle, 20000)) {
        robot::Process::Attach(robot::ProcessOfWindow(main)).Terminate();
    }

    EXPECT_EQ(LoadsBy(folder, "NL6Update.exe"), std::vector<std::string>{})
        << robot::Utf8(name) << ".dll from the program folder was loaded by the updater";
    EXPECT_EQ(result.ending, robot::Ending::Exited) << robot::EndingName(result.ending);
    EXPECT_EQ(result.exit_code, 0u);
    EXPECT_TRUE(ReadText(folder / L"NL6.EXE") == fresh) << "NL6.EXE was not replaced";
    EXPECT_FALSE(Exists(folder / L"NL6.EX_"));

    // The control: an unprotected program in the same folder, started the
    // same way, does take the planted library.
    robot::Process probe = robot::Process::Start(
        robot::QuoteArgument(folder / L"probe.exe") + L" --load-library " + name + L".dll", folder.Path());
    ASSERT_TRUE(probe.WaitForExit(test::kProgramStartMs));
    EXPECT_EQ(LoadsBy(folder, "probe.exe").size(), 1u)
        << "the planted " << robot::Utf8(name)
        << ".dll or the override is not live: " << ReadText(folder / L"planted-loaded.txt");
}

// Libraries that the updater loads by name after it has started: Windows
// and Wine look for those in the search path, which the updater narrows to
// the system folder first. uxtheme.dll is the one that the window's controls
// load under Wine; dwmapi, comctl32, oleaut32, winmm, cryptbase, profapi,
// shell32 and shlwapi were tried too, and the updater does not load them
// even unprotected, so they would prove nothing here. Names the system
// resolves while the program starts are not here: on Windows they are known
// system libraries, never taken from a program's folder; under Wine, with
// native preferred, its own libraries pull them (and version.dll, which
// Wine's user32 imports) from the program folder before any line of the
// updater runs.
INSTANTIATE_TEST_SUITE_P(SystemNames, PlantedLibrary, ::testing::Values(L"uxtheme"),
                         [](const ::testing::TestParamInfo<const wchar_t*>& info) { return robot::Utf8(info.param); });

}  // namespace
}  // namespace nl
