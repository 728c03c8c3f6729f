#pragma once

// Helpers that the files of the Windows platform share. Not for app/.

#include <windows.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>

#include "platform/failure.h"
#include "platform/platform.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32::detail {

[[noreturn]] inline void ThrowSystemError(DWORD error) { throw FailureFromSystemError(error); }
[[noreturn]] inline void ThrowLastError() { ThrowSystemError(GetLastError()); }

inline HWND AsHwnd(WindowId window) { return reinterpret_cast<HWND>(window); }

// How often the waits on another program's window look again.
inline constexpr DWORD kPollMs = 100;

// The default library search that HardenProcess gave the updater's own loads
// (LOAD_LIBRARY_SEARCH_* flags); 0 while the process keeps the system's
// standard search. Set once at start-up, before any other thread runs.
inline DWORD g_ownLibrarySearch = 0;

// Whether HardenProcess set an empty DLL directory (the current folder kept
// out of the search): one reads back like none at all.
inline bool g_emptyDllDirectory = false;

// The loader functions of Windows 8 and of Windows 7's loader update, as
// looked up (LookUpLoaderFunctions). The same update lets LoadLibraryExW take
// the LOAD_LIBRARY_SEARCH_* flags: a loader without it refuses them.
struct LoaderFunctions {
    BOOL(WINAPI* setDefaultDllDirectories)(DWORD) = nullptr;
    DLL_DIRECTORY_COOKIE(WINAPI* addDllDirectory)(PCWSTR) = nullptr;
    BOOL(WINAPI* removeDllDirectory)(DLL_DIRECTORY_COOKIE) = nullptr;

    // The update brought all three; a system with only some of them is not
    // one that it describes.
    bool Present() const {
        return setDefaultDllDirectories != nullptr && addDllDirectory != nullptr && removeDllDirectory != nullptr;
    }
};
const LoaderFunctions& Loader();

// Loads what a registration entry's thread needs (OLE, and what OLE loads on
// its first use), once: the child does it before it widens its library
// search and before it reports that the load comes next.
void PrepareEntryThreads();

// A system library loaded from the system folder, whatever the loader: for
// the libraries the updater needs only now and then.
HMODULE LoadSystemLibrary(const wchar_t* name);

// The form of `path` that file calls take at any length. A program folder
// close to MAX_PATH still starts the updater, but the names made in it (the
// shared folder, a copy under way) can pass the limit.
std::wstring Long(const std::wstring& path);

// The folder of the program file that process `pid` runs, without a
// trailing separator; empty when the process cannot be queried.
std::wstring ImageFolderOf(DWORD pid);
// The same for a process opened with PROCESS_QUERY_LIMITED_INFORMATION.
std::wstring ImageFolderOfProcess(HANDLE process);

// Whether `a` names the folder `b`, however each is written (another drive
// letter, a junction, a short name, other case); where `b` cannot be opened,
// the paths are compared as text.
bool SameFolder(const std::wstring& a, const std::wstring& b);

// Tells of folders whether each is `folder` or a folder under it, however
// the paths are written (another drive letter, a junction, a short name,
// other case). Where `folder` cannot be opened, the paths are compared as
// text. Each folder asked about is looked at once.
class FolderTest {
public:
    explicit FolderTest(std::wstring folder);
    ~FolderTest();
    FolderTest(const FolderTest&) = delete;
    FolderTest& operator=(const FolderTest&) = delete;
    bool IsOrIsUnder(const std::wstring& candidate);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// The file that `module` (null: the updater itself) was loaded from; empty
// when that cannot be told, with the reason in GetLastError.
std::wstring ModulePath(HMODULE module);

// The folder of the file that `module` (null: the updater itself) was loaded
// from, without a trailing separator; empty when that cannot be told, with
// the reason in GetLastError.
std::wstring ModuleFolder(HMODULE module);

// Checks `done` every poll_ms, at most timeout_ms, while the thread's window
// messages keep running. True as soon as `done` holds.
template <class Done>
bool PollPumping(Done done, DWORD timeout_ms, HWND dialog, DWORD poll_ms = kPollMs) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        if (done()) return true;
        const ULONGLONG elapsed = GetTickCount64() - start;
        if (elapsed >= timeout_ms) return false;
        const DWORD remaining = static_cast<DWORD>(timeout_ms - elapsed);
        MsgWaitForMultipleObjectsEx(0, nullptr, std::min(remaining, poll_ms), QS_ALLINPUT,
                                    MWMO_INPUTAVAILABLE);
        PumpPendingMessages(dialog);
    }
}

// Lets the thread's window messages run for `ms` milliseconds.
inline void PausePumping(DWORD ms, HWND dialog) { (void)PollPumping([] { return false; }, ms, dialog, ms); }

// Runs `attempt` (which returns ERROR_SUCCESS or the error it met) until it
// succeeds, meets an error that `passing` does not call passing, or the wait
// for a reader of a new file is over: short growing pauses, with the window
// answering. Returns what the last attempt returned.
template <class Attempt, class Passing>
DWORD RetryWhilePassing(Attempt attempt, Passing passing, HWND dialog) {
    const ULONGLONG start = GetTickCount64();
    DWORD pause = Win32Platform::kReplaceFirstPauseMs;
    for (;;) {
        const DWORD error = attempt();
        if (error == ERROR_SUCCESS || !passing(error)) return error;
        const ULONGLONG waited = GetTickCount64() - start;
        if (waited >= Win32Platform::kReplaceWaitMs) return error;
        PausePumping(static_cast<DWORD>(std::min<ULONGLONG>(pause, Win32Platform::kReplaceWaitMs - waited)), dialog);
        pause *= 2;
    }
}

// A DLL directory is handed down to the programs a process starts. The
// updater's own libraries are found through its default directories, which
// leave the DLL directory out, so clearing it for the moment of a start takes
// nothing from the updater's library search.
class DllDirectoryWithheld {
public:
    DllDirectoryWithheld() {
        std::wstring saved(MAX_PATH, L'\0');
        for (;;) {
            const DWORD n = GetDllDirectoryW(static_cast<DWORD>(saved.size()), saved.data());
            if (n < saved.size()) {
                saved.resize(n);
                break;
            }
            saved.resize(n);
        }
        saved_ = std::move(saved);
        SetDllDirectoryW(nullptr);
    }
    ~DllDirectoryWithheld() {
        if (!saved_.empty()) {
            SetDllDirectoryW(saved_.c_str());
        } else if (detail::g_emptyDllDirectory) {
            SetDllDirectoryW(L"");
        }
    }
    DllDirectoryWithheld(const DllDirectoryWithheld&) = delete;
    DllDirectoryWithheld& operator=(const DllDirectoryWithheld&) = delete;

private:
    std::wstring saved_;
};

}  // namespace nl::win32::detail

namespace nl::win32 {

template <class Create>
TaskId Win32Platform::Launch(const std::wstring& path, const std::wstring& folder, Create create) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + path + L"\"";
    // The file was put in place a moment ago: a scanner still reading it
    // refuses the start as it refuses a rename, and Wine now and then refuses
    // a program file just written once with "Internal error". Both pass, so
    // the start waits them out as the replace does before it is reported.
    const DWORD error = detail::RetryWhilePassing(
        [&] {
            // The new version starts as if started by hand: with the system's
            // default error mode and library search, not with the updater's
            // start-up settings.
            detail::DllDirectoryWithheld withheld;
            return create(commandLine.data(), &si, &pi) ? DWORD{ERROR_SUCCESS} : GetLastError();
        },
        [](DWORD error) {
            return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_INTERNAL_ERROR;
        },
        owner_);
    if (error != ERROR_SUCCESS) detail::ThrowSystemError(error);
    CloseHandle(pi.hThread);
    family_.Reset(pi.hProcess, pi.dwProcessId, folder);
    AllowSetForegroundWindow(pi.dwProcessId);
    return static_cast<TaskId>(family_.RootId());
}

}  // namespace nl::win32
