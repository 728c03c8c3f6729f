#pragma once

// What the Windows platform tests share: the services with a program folder
// of the test's choosing, a fresh program folder for each test, the stand-in
// main application started from a folder, and a way to step into this
// program's own calls of the system.
#include <windows.h>

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"
#include "platform/win32/win32_platform.h"
#include "tests/robot/robot.h"
#include "tests/win32/test_support.h"

namespace nl::test {

// The Windows services with a program folder of the test's choosing and
// message boxes recorded instead of shown.
class TestPlatform : public win32::Win32Platform {
public:
    explicit TestPlatform(std::wstring folder, bool shellTakenAsUserLevel = false)
        : Win32Platform(L"Test", shellTakenAsUserLevel), folder_(std::move(folder)) {
        // Never this test program: a registration is refused until the
        // updater is put in place (WinTest::UpdaterIn).
        SetRegistrationProgram(folder_ + L"\\NL6Update.exe");
    }
    std::wstring ProgramFolder() override { return folder_; }
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view>) override {
        messages.emplace_back(text);
    }
    // The end of an update ends the test instead.
    void EndProcess() override { ended = true; }
    // Wine reports every token elevated: a test takes the updater as run by
    // a user whose token is not.
    bool RunsElevated() override { return !notElevated && Win32Platform::RunsElevated(); }
    std::vector<std::wstring> messages;
    bool ended = false;
    bool notElevated = false;

private:
    std::wstring folder_;
};

// Replaces this program's own import of one system function while it lives,
// to see what the platform hands to the system, or to step in just before
// the system acts.
class ImportPatch {
public:
    ImportPatch(const char* dll, const char* function, void* replacement);
    ~ImportPatch();
    ImportPatch(const ImportPatch&) = delete;
    ImportPatch& operator=(const ImportPatch&) = delete;

    bool Applied() const { return !slots_.empty(); }
    template <class F>
    F Original() const {
        return reinterpret_cast<F>(original_);
    }

private:
    void Write(void* value);
    std::vector<void**> slots_;
    void* original_ = nullptr;
};

std::wstring CurrentDllDirectory();

// A stand-in main application run from `folder`, as the real one runs from
// the program folder.
robot::Process StartStandIn(const std::wstring& bin, const std::wstring& folder, const std::wstring& args);

// The process ids that the fixture libraries in `componentFolder` ran in,
// one line each: "<library> <entry> pid=<id>".
inline std::vector<std::string> ProcessLog(const std::wstring& componentFolder) {
    return ReadLines(componentFolder + L"\\processes.log");
}

// A fresh program folder for each test, removed afterwards.
class WinTest : public ::testing::Test {
protected:
    void SetUp() override;
    virtual std::wstring FolderSuffix() const { return L""; }

    std::wstring Path(const std::wstring& name) const { return folder + L"\\" + name; }
    void CopyFixture(const wchar_t* fixture, const std::wstring& as);
    // The updater put in `programFolder` (made if missing) as the program that
    // runs each registration, whose child loads components only from that
    // folder's ArdekoSys; returns that folder, made.
    std::wstring UpdaterIn(const std::wstring& programFolder);
    // Lines of registration.log in `subfolder` of the program folder.
    std::vector<std::string> Log(const std::wstring& subfolder) const {
        return ReadLines(Path(subfolder + L"\\registration.log"));
    }
    // The stand-in as NL6.EXE of the program folder, started by the platform
    // as the update starts the new version, with `standinArgs`; its task,
    // 0 when it could not be put in place or started.
    TaskId StartMainExecutable(const wchar_t* standinArgs = nullptr);

    const std::wstring bin = ModuleFolder();
    std::unique_ptr<TempFolder> temp;
    std::wstring folder;
    std::unique_ptr<TestPlatform> platform;
};

}  // namespace nl::test
