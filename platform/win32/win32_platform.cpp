#include "platform/win32/win32_platform.h"

#include <algorithm>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/handles.h"

namespace nl::win32 {
namespace {

[[noreturn]] void ThrowSystemError(DWORD error) { throw FailureFromSystemError(error); }
[[noreturn]] void ThrowLastError() { ThrowSystemError(GetLastError()); }

HWND AsHwnd(WindowId window) { return reinterpret_cast<HWND>(window); }

// How often the waits on another program's window look again.
constexpr DWORD kPollMs = 100;

// Errors that only say "there is nothing of that name".
bool IsMissing(DWORD error) {
    switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
        return true;
    default:
        return false;
    }
}

// The form of `path` that file calls take at any length. A program folder
// close to MAX_PATH still starts the updater, but the names made in it (the
// shared folder, a copy under way) can pass the limit.
std::wstring Long(const std::wstring& path) {
    if (path.size() < MAX_PATH - 12 || path.rfind(L"\\\\?\\", 0) == 0) return path;
    if (path.rfind(L"\\\\", 0) == 0) return L"\\\\?\\UNC\\" + path.substr(2);
    return L"\\\\?\\" + path;
}

// Attributes of `path`, or INVALID_FILE_ATTRIBUTES when nothing is there.
DWORD AttributesOf(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(Long(path).c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = GetLastError();
        if (!IsMissing(error)) ThrowSystemError(error);
    }
    return attributes;
}

class Win32Process final : public OwnedProcess {
public:
    Win32Process(UniqueHandle process, HWND dialog) : process_(std::move(process)), dialog_(dialog) {}

    bool WaitForExit(std::uint32_t timeout_ms) override {
        return WaitPumping(process_.get(), timeout_ms, dialog_) == WAIT_OBJECT_0;
    }

private:
    UniqueHandle process_;
    HWND dialog_;
};

// The process that owns `window`, opened with `access`; null when it cannot
// be opened. Never the updater itself.
UniqueHandle OpenOwner(HWND window, DWORD access) {
    DWORD pid = 0;
    if (GetWindowThreadProcessId(window, &pid) == 0 || pid == 0 || pid == GetCurrentProcessId()) return nullptr;
    UniqueHandle process(OpenProcess(access, FALSE, pid));
    if (!process) return nullptr;
    // The window may have gone and its id been reused between the two calls:
    // only a process that still owns the window is the one meant.
    DWORD owner = 0;
    if (!::IsWindow(window) || GetWindowThreadProcessId(window, &owner) == 0 || owner != pid) return nullptr;
    return process;
}

// The folder of the program file that process `pid` runs, without a
// trailing separator; empty when the process cannot be queried.
std::wstring ImageFolderOf(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process.get(), 0, path.data(), &size)) {
            path.resize(size);
            break;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || path.size() >= 32768) return {};
        path.resize(path.size() * 2);
    }
    const std::size_t slash = path.find_last_of(L'\\');
    if (slash == std::wstring::npos) return {};
    path.resize(slash);
    return path;
}

// Whole and without regard to case, as Windows compares names.
bool SameText(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

struct TitleSearch {
    std::wstring_view title;
    std::wstring_view folder;
    std::vector<wchar_t> text;  // room for the title and one character more
    HWND found = nullptr;
};

BOOL CALLBACK FindTitledWindowOfFolder(HWND hwnd, LPARAM lParam) {
    auto* search = reinterpret_cast<TitleSearch*>(lParam);
    try {
        // InternalGetWindowText reads the title the system keeps and never
        // sends the window a message, so no window, hung or not, can hold
        // the search. Titles compare as FindWindow compares them: whole,
        // case aside.
        const int n = InternalGetWindowText(hwnd, search->text.data(), static_cast<int>(search->text.size()));
        if (n <= 0 || !SameText({search->text.data(), static_cast<std::size_t>(n)}, search->title)) return TRUE;
        DWORD pid = 0;
        if (GetWindowThreadProcessId(hwnd, &pid) == 0 || pid == GetCurrentProcessId()) return TRUE;
        // A process that cannot be queried (of another user, or with higher
        // rights) cannot be shown to run NOVA LANTERN: its window is not
        // NOVA LANTERN's and is left alone. Another program that shows the
        // same title, a file manager showing a folder of that name say, runs
        // from another folder.
        const std::wstring folder = ImageFolderOf(pid);
        if (folder.empty() || !SameText(folder, search->folder)) return TRUE;
        search->found = hwnd;
        return FALSE;
    } catch (...) {
        return TRUE;  // no exception may unwind through the system
    }
}

// Self-registration entries take no argument; a thread routine takes one and
// is stdcall, so calling the entry directly as the routine would leave the
// stack four bytes off. This routine calls it properly.
DWORD WINAPI RunEntry(LPVOID parameter) {
    using Entry = HRESULT(WINAPI*)();
    return static_cast<DWORD>(reinterpret_cast<Entry>(parameter)());
}

class Win32EntryThread final : public EntryThread {
public:
    Win32EntryThread(UniqueHandle thread, HWND dialog) : thread_(std::move(thread)), dialog_(dialog) {}

    std::uint32_t Wait(std::uint32_t timeout_ms) override {
        return WaitPumping(thread_.get(), timeout_ms, dialog_);
    }

private:
    UniqueHandle thread_;
    HWND dialog_;
};

struct WindowOfProcess {
    DWORD pid;
    HWND found;
};

// An empty DLL directory (the current folder kept out of the library search)
// reads back like none at all, so the updater remembers that it set one.
bool g_emptyDllDirectory = false;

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
        } else if (g_emptyDllDirectory) {
            SetDllDirectoryW(L"");
        }
    }
    DllDirectoryWithheld(const DllDirectoryWithheld&) = delete;
    DllDirectoryWithheld& operator=(const DllDirectoryWithheld&) = delete;

private:
    std::wstring saved_;
};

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
void PausePumping(DWORD ms, HWND dialog) { (void)PollPumping([] { return false; }, ms, dialog, ms); }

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

// Renames `from` over `to`. Security software opens a file just written to
// scan it, and while it reads, the rename is refused as if a program held the
// file; such a moment is waited out quietly. A lock that outlasts the wait is
// reported as before. Returns ERROR_SUCCESS or the error of the last attempt.
DWORD MoveOverWaitingForReaders(const std::wstring& from, const std::wstring& to, HWND dialog) {
    return RetryWhilePassing(
        [&] {
            return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)
                       ? DWORD{ERROR_SUCCESS}
                       : GetLastError();
        },
        [](DWORD error) { return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED; }, dialog);
}

BOOL CALLBACK FindVisibleWindowOf(HWND hwnd, LPARAM lParam) {
    auto* search = reinterpret_cast<WindowOfProcess*>(lParam);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    if (pid == search->pid && IsWindowVisible(hwnd) && GetWindow(hwnd, GW_OWNER) == nullptr) {
        search->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void HardenProcess() {
    SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
    g_emptyDllDirectory = SetDllDirectoryW(L"") != FALSE;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

void PumpPendingMessages(HWND dialog) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (dialog != nullptr && IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

DWORD WaitPumping(HANDLE handle, DWORD timeout_ms, HWND dialog) {
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        DWORD remaining = INFINITE;
        if (timeout_ms != INFINITE) {
            const ULONGLONG elapsed = GetTickCount64() - start;
            remaining = elapsed >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - elapsed);
        }
        const DWORD r = MsgWaitForMultipleObjectsEx(1, &handle, remaining, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0 || r == WAIT_TIMEOUT) return r;
        if (r != WAIT_OBJECT_0 + 1) return WAIT_FAILED;
        PumpPendingMessages(dialog);
    }
}

WindowId Win32Platform::FindWindowByTitle(std::wstring_view title) {
    // Top-level windows, hidden ones too, as FindWindow sees them, in the
    // same order: the first of NOVA LANTERN's counts.
    TitleSearch search{title, {}, std::vector<wchar_t>(title.size() + 2), nullptr};
    std::wstring folder;
    try {
        folder = ProgramFolder();
    } catch (const Failure&) {
        return 0;
    }
    search.folder = folder;
    EnumWindows(FindTitledWindowOfFolder, reinterpret_cast<LPARAM>(&search));
    return reinterpret_cast<WindowId>(search.found);
}

bool Win32Platform::IsWindow(WindowId window) { return window != 0 && ::IsWindow(AsHwnd(window)); }

bool Win32Platform::PostCloseRequest(WindowId window) {
    return PostMessageW(AsHwnd(window), WM_CLOSE, 1, 1) != FALSE;
}

std::unique_ptr<OwnedProcess> Win32Platform::OpenProcessToWait(WindowId window) {
    // Waiting needs SYNCHRONIZE only. The right to end the process is not
    // asked for here: where it is refused (the program runs with higher
    // rights, say) the wait still works.
    UniqueHandle process = OpenOwner(AsHwnd(window), SYNCHRONIZE);
    if (!process) return nullptr;
    return std::make_unique<Win32Process>(std::move(process), owner_);
}

bool Win32Platform::WaitForWindowGone(WindowId window, std::uint32_t timeout_ms) {
    return PollPumping([&] { return !::IsWindow(AsHwnd(window)); }, timeout_ms, owner_);
}

namespace {

// Probes are told apart by number: an answer can come after its probe has
// given up, when nothing on that probe's stack is left to write to.
ULONG_PTR g_lastProbe = 0;
ULONG_PTR g_lastAnswer = 0;

VOID CALLBACK OnProbeAnswered(HWND, UINT, ULONG_PTR probe, LRESULT) { g_lastAnswer = probe; }

}  // namespace

bool Win32Platform::WindowAnswers(WindowId window) {
    // WM_NULL sent with SendMessageCallback: the answer comes back as a
    // callback that runs while this thread pumps its own messages, so the
    // update window keeps answering while the other program is judged.
    // Windows and Wine both deliver it. SendMessageTimeout would hold this
    // thread for the whole wait, and Wine judges IsHungAppWindow by a rule
    // of its own.
    const ULONG_PTR probe = ++g_lastProbe;
    // Not even asked (refused, or the window went meanwhile): nothing shows
    // that it hangs, so it is not taken for hung.
    if (!SendMessageCallbackW(AsHwnd(window), WM_NULL, 0, 0, OnProbeAnswered, probe)) return true;
    // A window that goes away was not hung either.
    return PollPumping([&] { return g_lastAnswer == probe || !::IsWindow(AsHwnd(window)); }, kAnswerWaitMs,
                       owner_);
}

void Win32Platform::TerminateProcessOfWindow(WindowId window) {
    // The right to end it is asked for only now, with the one to see it gone.
    UniqueHandle process = OpenOwner(AsHwnd(window), PROCESS_TERMINATE | SYNCHRONIZE);
    if (process && TerminateProcess(process.get(), 0))
        (void)WaitPumping(process.get(), kTerminateWaitMs, owner_);
}

LibraryId Win32Platform::LoadLibraryByPath(const std::wstring& path) {
    // The library's own folder is searched for its dependencies, then the
    // system folder; never the updater's folder or the current one.
    return reinterpret_cast<LibraryId>(
        LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_SYSTEM32));
}

EntryId Win32Platform::GetEntry(LibraryId library, const char* name) {
    return reinterpret_cast<EntryId>(GetProcAddress(reinterpret_cast<HMODULE>(library), name));
}

std::unique_ptr<EntryThread> Win32Platform::StartEntryThread(EntryId entry) {
    DWORD threadId = 0;
    UniqueHandle thread(CreateThread(nullptr, 0, RunEntry, reinterpret_cast<LPVOID>(entry), 0, &threadId));
    if (!thread) return nullptr;
    return std::make_unique<Win32EntryThread>(std::move(thread), owner_);
}

void Win32Platform::FreeLibrary(LibraryId library) { ::FreeLibrary(reinterpret_cast<HMODULE>(library)); }

std::wstring Win32Platform::ProgramFolder() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n == 0) ThrowLastError();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    path.resize(path.find_last_of(L'\\'));
    return path;
}

bool Win32Platform::FileExists(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           (a & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0;
}

bool Win32Platform::FolderExists(const std::wstring& path) {
    const DWORD a = AttributesOf(path);
    return a != INVALID_FILE_ATTRIBUTES &&
           ((a & FILE_ATTRIBUTE_DIRECTORY) != 0 || (a & (FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM)) == 0);
}

void Win32Platform::MakeDirectory(const std::wstring& path) {
    if (!CreateDirectoryW(Long(path).c_str(), nullptr)) ThrowLastError();
}

void Win32Platform::CopyFileOver(const std::wstring& source, const std::wstring& destination) {
    const DWORD sourceAttributes = AttributesOf(source);
    if (sourceAttributes == INVALID_FILE_ATTRIBUTES) ThrowSystemError(ERROR_FILE_NOT_FOUND);
    if (sourceAttributes & FILE_ATTRIBUTE_DIRECTORY) throw MakeFailure(failure_number::kPathFileAccess);

    UniqueFile in(CreateFileW(Long(source).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!in) ThrowLastError();

    // A destination held by another program would refuse the final rename;
    // find that out before copying anything. A read-only one is no program
    // still running, so it is no "Permission denied" to retry: it is reported
    // as an access error and left as it is.
    const DWORD destinationAttributes = AttributesOf(destination);
    if (destinationAttributes != INVALID_FILE_ATTRIBUTES) {
        if (destinationAttributes & FILE_ATTRIBUTE_READONLY) throw MakeFailure(failure_number::kPathFileAccess);
        UniqueFile probe(CreateFileW(Long(destination).c_str(), GENERIC_WRITE | DELETE,
                                     FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
        if (!probe) ThrowLastError();
    }

    const std::wstring partial = Long(destination + kPartialSuffix);
    UniqueFile out(CreateFileW(partial.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!out) ThrowLastError();
    ScopeExit removePartial([&] {
        out.reset();
        DeleteFileW(partial.c_str());
    });

    LARGE_INTEGER size{};
    if (!GetFileSizeEx(in.get(), &size)) ThrowLastError();
    // Reserving the whole size first runs out of space before any data is written.
    if (size.QuadPart > 0) {
        if (!SetFilePointerEx(out.get(), size, nullptr, FILE_BEGIN) || !SetEndOfFile(out.get())) ThrowLastError();
        const LARGE_INTEGER zero{};
        if (!SetFilePointerEx(out.get(), zero, nullptr, FILE_BEGIN)) ThrowLastError();
    }

    // 64 KB pieces copy a large file as fast as megabyte ones, and a buffer
    // no larger than a small file (the components, the main program) is all
    // it needs: every page of a buffer is memory held and time spent.
    constexpr LONGLONG kChunk = 64 * 1024;
    const DWORD chunk = static_cast<DWORD>(std::clamp<LONGLONG>(size.QuadPart, 1, kChunk));
    std::vector<char> buffer(chunk);
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(in.get(), buffer.data(), chunk, &got, nullptr)) ThrowLastError();
        if (got == 0) break;
        DWORD put = 0;
        if (!WriteFile(out.get(), buffer.data(), got, &put, nullptr)) ThrowLastError();
        if (put != got) ThrowSystemError(ERROR_DISK_FULL);
    }
    if (!SetEndOfFile(out.get())) ThrowLastError();

    FILETIME written{};
    if (GetFileTime(in.get(), nullptr, nullptr, &written)) SetFileTime(out.get(), nullptr, nullptr, &written);
    if (!FlushFileBuffers(out.get())) ThrowLastError();
    out.reset();
    in.reset();

    const DWORD moved = MoveOverWaitingForReaders(partial, Long(destination), owner_);
    if (moved != ERROR_SUCCESS) ThrowSystemError(moved);
    removePartial.release();
}

void Win32Platform::RemoveFile(const std::wstring& path) {
    if (!DeleteFileW(Long(path).c_str())) ThrowLastError();
}

TaskId Win32Platform::StartProgram(const std::wstring& path) {
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_SHOWNORMAL;
    PROCESS_INFORMATION pi{};
    std::wstring commandLine = L"\"" + path + L"\"";
    const std::wstring folder = ProgramFolder();
    // The file was put in place a moment ago: a scanner still reading it
    // refuses the start as it refuses a rename, and Wine now and then refuses
    // a program file just written once with "Internal error". Both pass, so
    // the start waits them out as the replace does before it is reported.
    const DWORD error = RetryWhilePassing(
        [&] {
            // The new version starts as if started by hand: with the system's
            // default error mode and library search, not with the updater's
            // start-up settings.
            DllDirectoryWithheld withheld;
            const BOOL started = CreateProcessW(path.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                                                CREATE_DEFAULT_ERROR_MODE, nullptr, folder.c_str(), &si, &pi);
            return started ? DWORD{ERROR_SUCCESS} : GetLastError();
        },
        [](DWORD error) {
            return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_INTERNAL_ERROR;
        },
        owner_);
    if (error != ERROR_SUCCESS) ThrowSystemError(error);
    CloseHandle(pi.hThread);
    started_.reset(pi.hProcess);
    startedTask_ = static_cast<TaskId>(pi.dwProcessId);
    AllowSetForegroundWindow(pi.dwProcessId);
    return startedTask_;
}

void Win32Platform::Activate(TaskId task) {
    if (task == 0) throw MakeFailure(failure_number::kInvalidArgument);
    // A starting program shows its window at the latest when it first waits
    // for input; until then, wait for that moment rather than look through
    // every window: under Wine each look is a round of requests to the same
    // server that the starting program waits on, and slows its start. Our own
    // window keeps answering meanwhile.
    const ULONGLONG began = GetTickCount64();
    const auto left = [&]() -> DWORD {
        const ULONGLONG waited = GetTickCount64() - began;
        return waited < kActivateWaitMs ? static_cast<DWORD>(kActivateWaitMs - waited) : 0;
    };
    if (started_ && task == startedTask_) {
        // The wait for input is itself the pause between two pumpings.
        (void)PollPumping(
            [&] { return WaitForInputIdle(started_.get(), std::min(kStartingSliceMs, left())) != WAIT_TIMEOUT; },
            kActivateWaitMs, owner_, 0);
    }
    // Taking input does not always mean its window is up: look for it until
    // the wait is over.
    WindowOfProcess search{static_cast<DWORD>(task), nullptr};
    const bool shown = PollPumping(
        [&] {
            EnumWindows(FindVisibleWindowOf, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        },
        left(), owner_, kActivatePollMs);
    if (!shown) throw MakeFailure(failure_number::kInvalidArgument);
    if (IsIconic(search.found)) ShowWindow(search.found, SW_RESTORE);
    SetForegroundWindow(search.found);
    BringWindowToTop(search.found);
}

void Win32Platform::EndProcess() { ExitProcess(0); }

void Win32Platform::RunPendingEvents() { PumpPendingMessages(owner_); }

void Win32Platform::ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) {
    const std::wstring body(text);
    const std::wstring caption = title ? std::wstring(*title) : programTitle_;
    HWND owner = owner_ != nullptr && ::IsWindow(owner_) ? owner_ : nullptr;
    MessageBoxW(owner, body.c_str(), caption.c_str(), MB_OK);
}

}  // namespace nl::win32
