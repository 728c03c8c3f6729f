#pragma once

// Small helpers shared by the Windows tests.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace nl::test {

// What the end-to-end tests wait for: a program to show its window, and one
// press of OK to end or stop. Each test's own waits stay well under its ctest
// time-out (300 s), so that a wait that runs out fails with a message and
// cleans up instead of being killed. Where 32-bit code is emulated a program
// starts more slowly, and far more slowly on a busy machine:
// NL_PROGRAM_START_MS sets the start-up wait there, in ctest entries that
// allow for it.
DWORD ProgramStartMsFromEnvironment();
inline const DWORD kProgramStartMs = ProgramStartMsFromEnvironment();
inline const DWORD kRunLimitMs = kProgramStartMs + 120000;
// How long the updater's window may stay up without a box before a run
// counts as stopped, where an exit is expected: longer than the wait for a
// main application to close (30 s) with the probe whether it still answers,
// and than the activation of the new version (10 s), which keep it up without
// a box. An exit ends the wait at once anyway.
inline constexpr DWORD kQuietBeforeExitMs = 50000;
// Where the run is expected to stop, nothing is pending after its last box.
inline constexpr DWORD kQuietBeforeStopMs = 4000;
inline const std::wstring kUpdaterTitle = L"NOVA LANTERN Update";
inline const std::wstring kMainWindowTitle = L"Ardeko's NOVA LANTERN ";  // trailing blank

// The folder of the running test program, where the build puts the fixtures.
std::wstring ModuleFolder();
void RemoveTree(const std::wstring& path);
bool WriteText(const std::wstring& path, const std::string& content);
// The whole file, or "<missing>".
std::string ReadText(const std::wstring& path);
// Whole lines (ending in LF) of the file; none when it is missing.
std::vector<std::string> ReadLines(const std::wstring& path);
bool Exists(const std::wstring& path);

// A top-level window titled exactly `title` whose program runs from
// `folder`, waited for up to timeout_ms; null when none came. Windows of
// programs elsewhere, other tests' among them, are not looked at.
HWND WaitForWindowIn(const std::wstring& folder, const std::wstring& title, DWORD timeout_ms);

// Looks every 20 ms until `condition` holds; false when timeout_ms passed first.
bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms);
// The window in front once it belongs to process `pid`, waited for up to
// timeout_ms; whatever is in front then otherwise. The activation only asks
// for the front (the other program raises its window when it next takes its
// messages), so a look right after it may see the change still under way.
HWND ForegroundOf(DWORD pid, DWORD timeout_ms = 5000);
// Waits for a whole line of the file that contains `text`.
bool WaitForLine(const std::wstring& path, const std::string& text, DWORD timeout_ms);
// Returns once the thread of `button`, a push button of another program, has
// handled every message posted to it before this call: posted messages are
// handled in order, and the button's pushed look, set by one more posted
// message and then taken back, marks the end. False when the button went
// away first or timeout_ms passed.
bool WaitForPostedMessages(HWND button, DWORD timeout_ms);

// A drive letter that maps onto a folder that the test may fill, as a mapped
// or substituted drive does: NL_SECOND_DRIVE ("Y:") and NL_SECOND_DRIVE_ROOT
// (the same folder through Z:), given by second_drive.sh. Empty without it.
struct SecondDrive {
    std::wstring letter;
    std::wstring root;
};
SecondDrive SecondDriveFromEnvironment();

// The arguments that the stand-in main application takes when it is started
// without any, as the updater starts NL6.EXE: NL_STANDIN_ARGS in this
// program's environment, which every program it starts inherits, while this
// lives. Null sets none.
class StandInArgs {
public:
    explicit StandInArgs(const wchar_t* args);
    ~StandInArgs();
    StandInArgs(const StandInArgs&) = delete;
    StandInArgs& operator=(const StandInArgs&) = delete;
    // Whether the environment took them.
    bool Set() const { return set_; }

private:
    bool set_ = false;
};

// This program's current folder and PATH as they were when it was made, put
// back when it goes (or by Restore): for tests that change where a library
// loaded by name could be found. Programs started meanwhile inherit the
// changed PATH.
class KeepSearchPlaces {
public:
    KeepSearchPlaces();
    ~KeepSearchPlaces() { Restore(); }
    KeepSearchPlaces(const KeepSearchPlaces&) = delete;
    KeepSearchPlaces& operator=(const KeepSearchPlaces&) = delete;
    // PATH: `folder`, then the PATH kept.
    bool PutFirstOnPath(const std::wstring& folder) const;
    void Restore() const;

private:
    std::wstring folder_, path_;
};

// A new folder under the temporary folder, removed with everything in it.
class TempFolder {
public:
    explicit TempFolder(const std::wstring& suffix = L"");
    ~TempFolder() { RemoveTree(path_); }
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;
    const std::wstring& Path() const { return path_; }
    std::wstring operator/(const std::wstring& name) const { return path_ + L"\\" + name; }

private:
    std::wstring path_;
};

}  // namespace nl::test
