// Processes: the owner of a window, waiting for it and ending it, the
// updater's own start-up settings, the start of the new version (at the
// shell's level where that is lower) and its activation.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

using detail::AsHwnd;
using detail::PollPumping;
using detail::RetryWhilePassing;
using detail::ThrowSystemError;

namespace {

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

}  // namespace

std::wstring detail::ImageFolderOf(DWORD pid) {
    UniqueHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (!process) return {};
    return ImageFolderOfProcess(process.get());
}

std::wstring detail::ImageFolderOfProcess(HANDLE process) {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        DWORD size = static_cast<DWORD>(path.size());
        if (QueryFullProcessImageNameW(process, 0, path.data(), &size)) {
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

namespace {

ULONGLONG CreationTime(HANDLE process) {
    FILETIME created{}, exited{}, kernel{}, user{};
    if (!GetProcessTimes(process, &created, &exited, &kernel, &user)) return 0;
    return (static_cast<ULONGLONG>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

// Every process of the system with its parent's id; empty when they cannot be listed.
std::vector<std::pair<DWORD, DWORD>> ListProcesses() {
    std::vector<std::pair<DWORD, DWORD>> list;
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return list;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry))
        list.emplace_back(entry.th32ProcessID, entry.th32ParentProcessID);
    return list;
}

DWORD ParentIn(const std::vector<std::pair<DWORD, DWORD>>& list, DWORD pid) {
    for (const auto& [id, parent] : list)
        if (id == pid) return parent;
    return 0;
}

}  // namespace

void StartedFamily::Reset(HANDLE process, DWORD pid, std::wstring programFolder) {
    members_.clear();
    programFolder_ = std::move(programFolder);
    Member root;
    root.process.reset(process);
    root.pid = pid;
    root.created = CreationTime(process);
    root.standing = Standing::Started;
    members_.push_back(std::move(root));
}

void StartedFamily::Refresh() {
    if (members_.empty()) return;
    std::vector<std::pair<DWORD, DWORD>> list = ListProcesses();
    // One generation a round: the processes that members started are opened
    // first, then confirmed by a fresh list, in which an id that passed to
    // another process between the two looks shows that process's parent.
    for (int round = 0; round < kGenerations && members_.size() < kMaxMembers; ++round) {
        struct Candidate {
            UniqueHandle process;
            DWORD pid;
            std::size_t parent;
        };
        std::vector<Candidate> candidates;
        for (const auto& [pid, parentId] : list) {
            if (StandingOf(pid) != Standing::None || pid == 0) continue;
            for (std::size_t i = 0; i < members_.size(); ++i) {
                if (members_[i].pid != parentId || members_[i].generation >= kGenerations) continue;
                if (UniqueHandle h{OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid)})
                    candidates.push_back({std::move(h), pid, i});
                break;
            }
        }
        if (candidates.empty()) return;
        list = ListProcesses();
        detail::FolderTest programFolder(programFolder_);
        for (Candidate& c : candidates) {
            const DWORD parentId = members_[c.parent].pid;
            const ULONGLONG created = CreationTime(c.process.get());
            // One older than its parent had that id before the parent did.
            if (ParentIn(list, c.pid) != parentId || created == 0 || created < members_[c.parent].created) continue;
            if (members_.size() >= kMaxMembers) return;
            const std::wstring folder = detail::ImageFolderOfProcess(c.process.get());
            Member member;
            member.pid = c.pid;
            member.created = created;
            member.generation = members_[c.parent].generation + 1;
            member.standing = !folder.empty() && programFolder.IsOrIsUnder(folder)
                                  ? Standing::FromProgramFolder
                                  : Standing::Other;
            member.process = std::move(c.process);
            members_.push_back(std::move(member));
        }
    }
}

StartedFamily::Standing StartedFamily::StandingOf(DWORD pid) const {
    for (const Member& m : members_)
        if (m.pid == pid) return m.standing;
    return Standing::None;
}

bool StartedFamily::AnyRunning() const {
    for (const Member& m : members_)
        if (WaitForSingleObject(m.process.get(), 0) == WAIT_TIMEOUT) return true;
    return false;
}

namespace {

// The rank of a window that may be a program's window: 0 without an owner,
// 1 with a hidden owner, 2 with a visible one; -1 when it cannot be one
// (hidden, disabled or a tool window).
int RankOf(HWND window) {
    if (!IsWindowVisible(window) || !IsWindowEnabled(window) ||
        (GetWindowLongW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW) != 0)
        return -1;
    const HWND owner = GetWindow(window, GW_OWNER);
    return owner == nullptr ? 0 : !IsWindowVisible(owner) ? 1 : 2;
}

// The window that a user would call the program's window, among the windows
// of the processes that `standing` places. Only visible top-level windows
// count, owned ones included; a tool window (a palette, a splash screen) and
// a disabled window are never it. Of the rest, in this order:
//   1. one without an owner;
//   2. one whose owner is hidden: application frameworks keep one hidden
//      window with the application title that owns the visible main window;
//   3. any other, such as a dialog over its disabled main window.
// The started process's windows come before those of the processes it
// started that run from the program folder; a window of a process from
// elsewhere (a browser on the release notes, a crash report) is never it.
// Within each, the first in z-order (the order of EnumWindows).
struct FoundWindow {
    HWND window = nullptr;
    StartedFamily::Standing standing = StartedFamily::Standing::None;
};

template <class StandingOf>
class ProgramWindowSearch {
public:
    using Standing = StartedFamily::Standing;
    explicit ProgramWindowSearch(StandingOf standing) : standingOf_(std::move(standing)) {}

    // Looks through the windows now.
    FoundWindow Run() {
        for (auto& row : found_) std::fill(std::begin(row), std::end(row), nullptr);
        EnumWindows(Visit, reinterpret_cast<LPARAM>(this));
        for (int s = 0; s < kStandings; ++s)
            for (HWND window : found_[s])
                if (window != nullptr) return {window, static_cast<Standing>(s)};
        return {};
    }

private:
    static constexpr int kStandings = 2;  // Started and FromProgramFolder: the ones that count

    static BOOL CALLBACK Visit(HWND hwnd, LPARAM lParam) {
        auto* self = reinterpret_cast<ProgramWindowSearch*>(lParam);
        // Whose window it is, first: under Wine each question about another
        // program's window is a request to the server, so only the family's
        // own windows get the further ones.
        DWORD pid = 0;
        if (GetWindowThreadProcessId(hwnd, &pid) == 0) return TRUE;
        const Standing standing = self->standingOf_(pid);
        if (standing == Standing::None || standing == Standing::Other) return TRUE;
        const int rank = RankOf(hwnd);
        if (rank < 0) return TRUE;
        HWND& slot = self->found_[static_cast<int>(standing)][rank];
        if (slot == nullptr) slot = hwnd;
        // Nothing ranks above the started process's unowned window.
        return standing == Standing::Started && rank == 0 ? FALSE : TRUE;
    }

    StandingOf standingOf_;
    HWND found_[kStandings][3] = {};
};

// The best ranked window titled `title` of a program, not the updater, that
// runs from the program folder or a folder under it: a copy of NOVA LANTERN
// that another program started. Null when there is none.
HWND FindSuccessorWindow(std::wstring_view title, detail::FolderTest& programFolder) {
    const std::wstring text(title);
    HWND best = nullptr;
    int bestRank = 3;
    for (HWND w = FindWindowExW(nullptr, nullptr, nullptr, text.c_str()); w != nullptr;
         w = FindWindowExW(nullptr, w, nullptr, text.c_str())) {
        const int rank = RankOf(w);
        if (rank < 0 || rank >= bestRank) continue;
        DWORD pid = 0;
        if (GetWindowThreadProcessId(w, &pid) == 0 || pid == GetCurrentProcessId()) continue;
        // Only a program shown to run from there: never one from elsewhere.
        const std::wstring folder = detail::ImageFolderOf(pid);
        if (folder.empty() || !programFolder.IsOrIsUnder(folder)) continue;
        best = w;
        bestRank = rank;
        if (rank == 0) break;
    }
    return best;
}

// Whether a program holds the file at `path` in a way that refuses its
// writing: a program started from it (its image), or one that opened it
// sharing only reading. Nothing is written: the file is opened and closed.
bool FileInUse(const std::wstring& path) {
    UniqueFile file(CreateFileW(detail::Long(path).c_str(), FILE_WRITE_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file) return false;
    const DWORD error = GetLastError();
    return error == ERROR_SHARING_VIOLATION || error == ERROR_LOCK_VIOLATION || error == ERROR_USER_MAPPED_FILE;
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

}  // namespace

void HardenProcess() {
    const detail::LoaderFunctions& loader = detail::Loader();
    if (loader.Present() && loader.setDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32))
        detail::g_ownLibrarySearch = LOAD_LIBRARY_SEARCH_SYSTEM32;
    // Without the loader update this is all there is: the program folder and
    // PATH stay in the search, the current folder goes.
    detail::g_emptyDllDirectory = SetDllDirectoryW(L"") != FALSE;
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
}

std::unique_ptr<OwnedProcess> Win32Platform::OpenProcessToWait(WindowId window) {
    // Waiting needs SYNCHRONIZE only. The right to end the process is not
    // asked for here: where it is refused (the program runs with higher
    // rights, say) the wait still works.
    UniqueHandle process = OpenOwner(AsHwnd(window), SYNCHRONIZE);
    if (!process) return nullptr;
    return std::make_unique<Win32Process>(std::move(process), owner_);
}

void Win32Platform::TerminateProcessOfWindow(WindowId window) {
    // The right to end it is asked for only now, with the one to see it gone.
    UniqueHandle process = OpenOwner(AsHwnd(window), PROCESS_TERMINATE | SYNCHRONIZE);
    if (process && TerminateProcess(process.get(), 0))
        (void)WaitPumping(process.get(), kTerminateWaitMs, owner_);
}

template <class Create>
DWORD Win32Platform::Launch(const std::wstring& path, const std::wstring& folder, Create create) {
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
    const DWORD error = RetryWhilePassing(
        [&] {
            // The new version starts as if started by hand: with the system's
            // default error mode and library search, not with the updater's
            // start-up settings.
            DllDirectoryWithheld withheld;
            return create(commandLine.data(), &si, &pi) ? DWORD{ERROR_SUCCESS} : GetLastError();
        },
        [](DWORD error) {
            return error == ERROR_SHARING_VIOLATION || error == ERROR_ACCESS_DENIED || error == ERROR_INTERNAL_ERROR;
        },
        owner_);
    if (error != ERROR_SUCCESS) return error;
    CloseHandle(pi.hThread);
    family_.Reset(pi.hProcess, pi.dwProcessId, folder);
    AllowSetForegroundWindow(pi.dwProcessId);
    return ERROR_SUCCESS;
}

TaskId Win32Platform::StartProgram(const std::wstring& path) {
    const std::wstring folder = ProgramFolder();
    const DWORD error = Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        return CreateProcessW(path.c_str(), commandLine, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                              folder.c_str(), si, pi);
    });
    if (error != ERROR_SUCCESS) ThrowSystemError(error);
    return static_cast<TaskId>(family_.RootId());
}

namespace {

// The process that shows the desktop's shell window; 0 when there is none.
DWORD ShellProcessId() {
    HWND shell = GetShellWindow();
    DWORD pid = 0;
    if (shell == nullptr || GetWindowThreadProcessId(shell, &pid) == 0) return 0;
    return pid;
}

// The shell's process opened with `access`, or null with the reason in
// GetLastError.
UniqueHandle OpenShellProcess(DWORD access) {
    const DWORD pid = ShellProcessId();
    if (pid == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return nullptr;
    }
    return UniqueHandle(OpenProcess(access, FALSE, pid));
}

// The token of `process` opened with `access`, or null with the reason in
// GetLastError.
UniqueHandle TokenOf(HANDLE process, DWORD access) {
    HANDLE token = nullptr;
    if (!OpenProcessToken(process, access, &token)) return nullptr;
    return UniqueHandle(token);
}

// The token of the process that shows the desktop's shell window, opened
// with `access`; null when there is no such window or it cannot be opened,
// with the reason in GetLastError.
UniqueHandle ShellToken(DWORD access) {
    UniqueHandle process = OpenShellProcess(PROCESS_QUERY_LIMITED_INFORMATION);
    if (!process) return nullptr;
    UniqueHandle token = TokenOf(process.get(), access);
    const DWORD error = GetLastError();
    process.reset();
    SetLastError(error);
    return token;
}

// The user a token names, as its SID's bytes; empty when it cannot be read.
std::vector<unsigned char> TokenUserOf(HANDLE token) {
    DWORD size = 0;
    (void)GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token, TokenUser, buffer.data(), size, &size)) return {};
    const PSID sid = reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid;
    if (!IsValidSid(sid)) return {};
    const auto* bytes = static_cast<const unsigned char*>(sid);
    return {bytes, bytes + GetLengthSid(sid)};
}

// The debug right of the updater's own token, enabled for as long as this
// lives where the token holds it (an elevated administrator's does), then
// put back as it was. It lets an administrator open another user's process.
class DebugRightForAMoment {
public:
    DebugRightForAMoment() {
        HANDLE raw = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY, &raw)) return;
        token_.reset(raw);
        TOKEN_PRIVILEGES wanted{};
        wanted.PrivilegeCount = 1;
        wanted.Privileges[0].Attributes = SE_PRIVILEGE_ENABLED;
        if (!LookupPrivilegeValueW(nullptr, SE_DEBUG_NAME, &wanted.Privileges[0].Luid)) return;
        DWORD size = sizeof previous_;
        // Succeeds without enabling anything where the token lacks the right.
        enabled_ = AdjustTokenPrivileges(token_.get(), FALSE, &wanted, sizeof previous_, &previous_, &size) &&
                   GetLastError() == ERROR_SUCCESS;
    }
    ~DebugRightForAMoment() {
        if (enabled_) (void)AdjustTokenPrivileges(token_.get(), FALSE, &previous_, 0, nullptr, nullptr);
    }
    DebugRightForAMoment(const DebugRightForAMoment&) = delete;
    DebugRightForAMoment& operator=(const DebugRightForAMoment&) = delete;

    [[nodiscard]] bool Enabled() const { return enabled_; }

private:
    UniqueHandle token_;
    TOKEN_PRIVILEGES previous_{};
    bool enabled_ = false;
};

// The environment that the user a token names gets at logon (profile,
// APPDATA, TEMP), built by userenv, which is looked up at run time: the
// updater needs it only for this start. Null when it cannot be had, with
// the reason in GetLastError.
class UserEnvironment {
public:
    explicit UserEnvironment(HANDLE token) {
        const HMODULE userenv = detail::LoadSystemLibrary(L"userenv.dll");
        if (userenv == nullptr) return;
        const auto create = FunctionCast<BOOL(WINAPI*)(LPVOID*, HANDLE, BOOL)>(
            GetProcAddress(userenv, "CreateEnvironmentBlock"));
        destroy_ = FunctionCast<BOOL(WINAPI*)(LPVOID)>(GetProcAddress(userenv, "DestroyEnvironmentBlock"));
        if (create == nullptr || destroy_ == nullptr) {
            SetLastError(ERROR_PROC_NOT_FOUND);
            return;
        }
        if (!create(&block_, token, FALSE)) block_ = nullptr;
    }
    ~UserEnvironment() {
        if (block_ != nullptr) destroy_(block_);
    }
    UserEnvironment(const UserEnvironment&) = delete;
    UserEnvironment& operator=(const UserEnvironment&) = delete;

    [[nodiscard]] void* Block() const { return block_; }

private:
    BOOL(WINAPI* destroy_)(LPVOID) = nullptr;
    void* block_ = nullptr;
};

// COM on the calling thread for as long as this lives, as the shell's
// program start wants it (a handler it calls may use COM). ole32 is looked
// up at run time, as the updater's start needs none of it; where it cannot
// be had, the start goes on without.
class ComForTheShell {
public:
    ComForTheShell() {
        const HMODULE ole32 = detail::LoadSystemLibrary(L"ole32.dll");
        if (ole32 == nullptr) return;
        const auto initialize =
            FunctionCast<HRESULT(WINAPI*)(LPVOID, DWORD)>(GetProcAddress(ole32, "CoInitializeEx"));
        uninitialize_ = FunctionCast<void(WINAPI*)()>(GetProcAddress(ole32, "CoUninitialize"));
        if (initialize == nullptr || uninitialize_ == nullptr) return;
        // S_FALSE too: then it was initialised already, and is taken down once more.
        initialized_ = SUCCEEDED(initialize(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE));
    }
    ~ComForTheShell() {
        if (initialized_) uninitialize_();
    }
    ComForTheShell(const ComForTheShell&) = delete;
    ComForTheShell& operator=(const ComForTheShell&) = delete;

private:
    void(WINAPI* uninitialize_)() = nullptr;
    bool initialized_ = false;
};

}  // namespace

bool Win32Platform::IsRunning(TaskId task) {
    if (task == 0 || static_cast<DWORD>(task) != family_.RootId()) return false;
    family_.Refresh();
    return family_.AnyRunning();
}

bool Win32Platform::RunsElevated() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return false;
    UniqueHandle token(raw);
    TOKEN_ELEVATION_TYPE type = TokenElevationTypeDefault;
    DWORD size = 0;
    return GetTokenInformation(token.get(), TokenElevationType, &type, sizeof type, &size) &&
           type == TokenElevationTypeFull;
}

ShellLevel Win32Platform::DesktopShellLevel() {
    if (ShellProcessId() == 0) return ShellLevel::None;
    // A process and token of the updater's own account grant that account
    // every right: one refused to it belongs to another user.
    UniqueHandle token = ShellToken(TOKEN_QUERY);
    if (!token) return GetLastError() == ERROR_ACCESS_DENIED ? ShellLevel::OtherAccount : ShellLevel::None;
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return ShellLevel::None;
    UniqueHandle own(raw);
    const std::vector<unsigned char> shellUser = TokenUserOf(token.get());
    const std::vector<unsigned char> ownUser = TokenUserOf(own.get());
    if (shellUser.empty() || ownUser.empty()) return ShellLevel::None;
    if (shellUser != ownUser) return ShellLevel::OtherAccount;
    if (shellTakenAsUserLevel_) return ShellLevel::User;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    if (!GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size)) return ShellLevel::None;
    return elevation.TokenIsElevated ? ShellLevel::Elevated : ShellLevel::User;
}

TaskId Win32Platform::StartProgramUnderShell(const std::wstring& path) {
    constexpr DWORD kAccess = PROCESS_CREATE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION;
    UniqueHandle shell = OpenShellProcess(kAccess);
    if (!shell && GetLastError() == ERROR_ACCESS_DENIED) {
        // Another user's shell: an administrator opens it with the debug
        // right, enabled for this open only.
        DWORD error = ERROR_ACCESS_DENIED;
        {
            DebugRightForAMoment debug;
            if (debug.Enabled()) {
                shell = OpenShellProcess(kAccess);
                if (!shell) error = GetLastError();
            }
        }
        if (!shell) ThrowSystemError(error);
    }
    if (!shell) detail::ThrowLastError();
    // The environment of the shell's user, not the updater's: otherwise an
    // elevated administrator's profile, APPDATA and TEMP would come with it.
    UniqueHandle token = TokenOf(shell.get(), TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_IMPERSONATE);
    if (!token) detail::ThrowLastError();
    const UserEnvironment environment(token.get());
    if (environment.Block() == nullptr) detail::ThrowLastError();

    SIZE_T size = 0;
    (void)InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    std::vector<unsigned char> buffer(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(buffer.data());
    if (!InitializeProcThreadAttributeList(attributes, 1, 0, &size)) detail::ThrowLastError();
    ScopeExit deleteList([attributes] { DeleteProcThreadAttributeList(attributes); });
    HANDLE parent = shell.get();
    if (!UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_PARENT_PROCESS, &parent, sizeof parent,
                                   nullptr, nullptr))
        detail::ThrowLastError();

    const std::wstring folder = ProgramFolder();
    const DWORD error = Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = *si;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        return CreateProcessW(path.c_str(), commandLine, nullptr, nullptr, FALSE,
                              CREATE_DEFAULT_ERROR_MODE | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                              environment.Block(), folder.c_str(), &extended.StartupInfo, pi);
    });
    if (error != ERROR_SUCCESS) ThrowSystemError(error);
    return static_cast<TaskId>(family_.RootId());
}

TaskId Win32Platform::StartProgramAsShell(const std::wstring& path) {
    UniqueHandle shellToken = ShellToken(TOKEN_DUPLICATE | TOKEN_QUERY);
    if (!shellToken) detail::ThrowLastError();
    HANDLE raw = nullptr;
    if (!DuplicateTokenEx(shellToken.get(),
                          TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT |
                              TOKEN_ADJUST_SESSIONID,
                          nullptr, SecurityImpersonation, TokenPrimary, &raw))
        detail::ThrowLastError();
    UniqueHandle token(raw);
    const std::wstring folder = ProgramFolder();
    // No environment given: the program gets the one of the user the token
    // names, as when started from the shell.
    const DWORD error = Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        return CreateProcessWithTokenW(token.get(), 0, path.c_str(), commandLine, CREATE_DEFAULT_ERROR_MODE, nullptr,
                                       folder.c_str(), si, pi);
    });
    if (error != ERROR_SUCCESS) ThrowSystemError(error);
    return static_cast<TaskId>(family_.RootId());
}

TaskId Win32Platform::StartProgramThroughPrompt(const std::wstring& path) {
    const std::wstring folder = ProgramFolder();
    SHELLEXECUTEINFOW info{};
    info.cbSize = sizeof info;
    // The process handle, returned only once the start is done, and no box of
    // the shell's own: a failure is told by the update.
    info.fMask = SEE_MASK_NOCLOSEPROCESS | SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
    info.hwnd = owner_;  // the prompt comes up in front of the update window
    info.lpVerb = nullptr;
    info.lpFile = path.c_str();
    info.lpDirectory = folder.c_str();
    info.nShow = SW_SHOWNORMAL;
    bool started = false;
    DWORD error = ERROR_SUCCESS;
    {
        // Tried once, not waited out as the other starts are: each try is a prompt.
        ComForTheShell com;
        DllDirectoryWithheld withheld;
        started = ShellExecuteExW(&info) != FALSE;
        if (!started) error = GetLastError();
    }
    if (!started) ThrowSystemError(error != ERROR_SUCCESS ? error : ERROR_GEN_FAILURE);
    if (info.hProcess == nullptr) ThrowSystemError(ERROR_INVALID_HANDLE);
    const DWORD pid = GetProcessId(info.hProcess);
    family_.Reset(info.hProcess, pid, folder);
    AllowSetForegroundWindow(pid);
    return static_cast<TaskId>(family_.RootId());
}

bool Win32Platform::NovaLanternRuns(std::wstring_view mainTitle) {
    std::wstring folder;
    try {
        folder = ProgramFolder();
    } catch (const Failure&) {
        return true;  // cannot be told
    }
    if (FileInUse(folder + L"\\NL6.EXE")) return true;
    UniqueFile snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
    if (!snapshot) return true;
    detail::FolderTest programFolder(folder);
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    BOOL more = Process32FirstW(snapshot.get(), &entry);
    if (!more) return true;
    for (; more; more = Process32NextW(snapshot.get(), &entry)) {
        if (entry.th32ProcessID == 0 || entry.th32ProcessID == GetCurrentProcessId()) continue;
        const std::wstring image = detail::ImageFolderOf(entry.th32ProcessID);
        if (image.empty()) {
            // Its folder cannot be read (a program of another user, say):
            // its name is all there is to go by. One that has just ended
            // cannot be opened either, and the name counts for it too.
            if (CompareStringOrdinal(entry.szExeFile, -1, L"NL6.EXE", -1, TRUE) == CSTR_EQUAL) return true;
            continue;
        }
        if (programFolder.IsOrIsUnder(image)) return true;
    }
    return FindWindowByTitle(mainTitle) != 0;
}

std::uint64_t Win32Platform::NowMs() { return GetTickCount64(); }

void Win32Platform::Pause(std::uint32_t ms) { detail::PausePumping(ms, owner_); }

void Win32Platform::Activate(TaskId task, std::wstring_view successorTitle) {
    if (task == 0) throw MakeFailure(failure_number::kInvalidArgument);
    const bool started = static_cast<DWORD>(task) == family_.RootId();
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
    if (started) {
        // The wait for input is itself the pause between two pumpings. A
        // launcher that hands over and ends ends this wait at once.
        (void)PollPumping(
            [&] { return WaitForInputIdle(family_.Root(), std::min(kStartingSliceMs, left())) != WAIT_TIMEOUT; },
            kActivateWaitMs, owner_, 0);
    }
    using Standing = StartedFamily::Standing;
    detail::FolderTest programFolder(family_.ProgramFolder());
    const auto standing = [&](DWORD pid) {
        if (started) return family_.StandingOf(pid);
        return pid == static_cast<DWORD>(task) ? Standing::Started : Standing::None;
    };
    ProgramWindowSearch search(standing);
    FoundWindow found;
    // A program whose own window comes up within the first pause between
    // looks costs no list of every process.
    ULONGLONG lookedForProcesses = GetTickCount64();
    bool startedEndSeen = false;
    // Taking input does not always mean its window is up, and a launcher
    // hands over to the program proper: look until the wait is over.
    (void)PollPumping(
        [&] {
            found = search.Run();
            if (found.window != nullptr || !started) return found.window != nullptr;
            // The processes it started are looked for now and then, and at
            // once when it ends: it may have handed over just before.
            const bool startedEnded = WaitForSingleObject(family_.Root(), 0) != WAIT_TIMEOUT;
            const ULONGLONG now = GetTickCount64();
            if (now - lookedForProcesses >= kFamilyPollMs || (startedEnded && !startedEndSeen)) {
                startedEndSeen = startedEnded;
                lookedForProcesses = now;
                family_.Refresh();
                found = search.Run();
                // While the family shows none, also a copy of NOVA LANTERN
                // that another program started for it: the shell, a broker
                // or a scheduled task may start it after the family has
                // ended, so the look goes on until the limit.
                if (found.window == nullptr) found.window = FindSuccessorWindow(successorTitle, programFolder);
            }
            return found.window != nullptr;
        },
        left(), owner_, kActivatePollMs);
    if (found.window == nullptr) throw MakeFailure(failure_number::kInvalidArgument);
    // Only asked for, never waited for: ShowWindow and BringWindowToTop on
    // another program's window wait until its thread answers, and a new
    // version busy at its start would hold the updater's end that long. It
    // restores and raises the window when it next takes its messages.
    if (IsIconic(found.window)) ShowWindowAsync(found.window, SW_RESTORE);
    SetForegroundWindow(found.window);
    SetWindowPos(found.window, HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_ASYNCWINDOWPOS);
}

void EndProcessAtOnce(UINT code) {
    TerminateProcess(GetCurrentProcess(), code);
    // Not reached: the call ends this thread with the process.
    for (;;) Sleep(INFINITE);
}

void Win32Platform::EndProcess() { EndProcessAtOnce(0); }

}  // namespace nl::win32
