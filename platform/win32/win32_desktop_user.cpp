// The start as the desktop's user: the shell, its token and environment,
// the debug right that opens another user's shell, and the start through
// the elevation prompt.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

using detail::ThrowSystemError;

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
        detail::DllDirectoryWithheld withheld;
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

}  // namespace nl::win32
