// The start as the desktop's user: the shell, its token and environment,
// the debug right that opens another user's shell, the session's user, the
// restricted copy of the updater's own token, and the start through the
// elevation prompt.
#include <windows.h>
#include <objbase.h>
#include <shellapi.h>
#include <wtsapi32.h>

#include <optional>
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
        token_ = TokenOf(GetCurrentProcess(), TOKEN_ADJUST_PRIVILEGES | TOKEN_QUERY);
        if (!token_) return;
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

// The shell's process and its token, opened for a start as the desktop's
// user; null handles when either cannot be opened, with the reason in
// GetLastError.
struct OpenedShell {
    UniqueHandle process;
    UniqueHandle token;
};

// Opens the shell's process with `processAccess` (which holds
// PROCESS_QUERY_LIMITED_INFORMATION, as OpenProcessToken needs) and its token
// with `tokenAccess`. Another user's shell refuses both to an administrator:
// then both are opened again within one scope of the debug right, which
// OpenProcessToken needs for a process of another account. The token's own
// DACL may still refuse the token.
OpenedShell OpenShell(DWORD processAccess, DWORD tokenAccess) {
    const DWORD pid = ShellProcessId();
    if (pid == 0) {
        SetLastError(ERROR_INVALID_WINDOW_HANDLE);
        return {};
    }
    DWORD error = ERROR_SUCCESS;
    const auto open = [&] {
        OpenedShell shell;
        shell.process.reset(OpenProcess(processAccess, FALSE, pid));
        if (shell.process) shell.token = TokenOf(shell.process.get(), tokenAccess);
        error = shell.token ? DWORD{ERROR_SUCCESS} : GetLastError();
        if (!shell.token) shell.process.reset();
        return shell;
    };
    OpenedShell shell = open();
    if (!shell.token && error == ERROR_ACCESS_DENIED) {
        DebugRightForAMoment debug;
        if (debug.Enabled()) shell = open();
    }
    SetLastError(error);
    return shell;
}

// The account that `sid` names, as "domain\name"; empty when it cannot be read.
std::wstring AccountOf(PSID sid) {
    DWORD nameSize = 0, domainSize = 0;
    SID_NAME_USE use{};
    (void)LookupAccountSidW(nullptr, sid, nullptr, &nameSize, nullptr, &domainSize, &use);
    if (nameSize == 0 || domainSize == 0) return {};
    std::wstring name(nameSize, L'\0'), domain(domainSize, L'\0');
    if (!LookupAccountSidW(nullptr, sid, name.data(), &nameSize, domain.data(), &domainSize, &use)) return {};
    name.resize(nameSize);
    domain.resize(domainSize);
    return domain + L"\\" + name;
}

// The user signed in to the updater's session, as "domain\name"; empty
// when it cannot be read. wtsapi32 is looked up at run time: the updater
// needs it only where no shell tells whose desktop it is.
std::wstring SessionAccount() {
    const HMODULE wtsapi = detail::LoadSystemLibrary(L"wtsapi32.dll");
    if (wtsapi == nullptr) return {};
    const auto query = FunctionCast<BOOL(WINAPI*)(HANDLE, DWORD, WTS_INFO_CLASS, LPWSTR*, DWORD*)>(
        GetProcAddress(wtsapi, "WTSQuerySessionInformationW"));
    const auto release = FunctionCast<void(WINAPI*)(PVOID)>(GetProcAddress(wtsapi, "WTSFreeMemory"));
    if (query == nullptr || release == nullptr) return {};
    const auto read = [&](WTS_INFO_CLASS what) -> std::optional<std::wstring> {
        LPWSTR text = nullptr;
        DWORD bytes = 0;
        if (!query(WTS_CURRENT_SERVER_HANDLE, WTS_CURRENT_SESSION, what, &text, &bytes) || text == nullptr)
            return std::nullopt;
        std::wstring value(text);
        release(text);
        return value;
    };
    const std::optional<std::wstring> name = read(WTSUserName);
    const std::optional<std::wstring> domain = read(WTSDomainName);
    if (!name || !domain || name->empty()) return {};
    return *domain + L"\\" + *name;
}

// A well-known SID, or null where it cannot be made.
using UniqueSid = std::unique_ptr<void, decltype(&FreeSid)>;
UniqueSid MakeSid(SID_IDENTIFIER_AUTHORITY authority, BYTE count, DWORD first, DWORD second = 0) {
    PSID sid = nullptr;
    if (!AllocateAndInitializeSid(&authority, count, first, second, 0, 0, 0, 0, 0, 0, &sid)) sid = nullptr;
    return UniqueSid(sid, &FreeSid);
}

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
    const UniqueHandle token = TokenOf(GetCurrentProcess(), TOKEN_QUERY);
    if (!token) return false;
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
    const UniqueHandle own = TokenOf(GetCurrentProcess(), TOKEN_QUERY);
    if (!own) return ShellLevel::None;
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
    // The parent attribute needs PROCESS_CREATE_PROCESS; CreateEnvironmentBlock
    // needs TOKEN_QUERY and TOKEN_DUPLICATE of a primary token.
    OpenedShell shellOpened =
        OpenShell(PROCESS_CREATE_PROCESS | PROCESS_QUERY_LIMITED_INFORMATION, TOKEN_QUERY | TOKEN_DUPLICATE);
    if (!shellOpened.token) detail::ThrowLastError();
    const UniqueHandle& shell = shellOpened.process;
    // The environment of the shell's user, not the updater's: otherwise an
    // elevated administrator's profile, APPDATA and TEMP would come with it.
    const UserEnvironment environment(shellOpened.token.get());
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
    return Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        STARTUPINFOEXW extended{};
        extended.StartupInfo = *si;
        extended.StartupInfo.cb = sizeof extended;
        extended.lpAttributeList = attributes;
        return CreateProcessW(path.c_str(), commandLine, nullptr, nullptr, FALSE,
                              CREATE_DEFAULT_ERROR_MODE | EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT,
                              environment.Block(), folder.c_str(), &extended.StartupInfo, pi);
    });
}

TaskId Win32Platform::StartProgramAsShell(const std::wstring& path) {
    // What CreateProcessWithTokenW documents for its token, of the copy and
    // of the token it is made from (DuplicateTokenEx needs TOKEN_DUPLICATE).
    constexpr DWORD kTokenAccess = TOKEN_QUERY | TOKEN_DUPLICATE | TOKEN_ASSIGN_PRIMARY;
    const OpenedShell shell = OpenShell(PROCESS_QUERY_LIMITED_INFORMATION, kTokenAccess);
    if (!shell.token) detail::ThrowLastError();
    HANDLE raw = nullptr;
    if (!DuplicateTokenEx(shell.token.get(), kTokenAccess, nullptr, SecurityImpersonation, TokenPrimary, &raw))
        detail::ThrowLastError();
    UniqueHandle token(raw);
    const std::wstring folder = ProgramFolder();
    // No environment given: the program gets the one of the user the token
    // names, as when started from the shell.
    return Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        return CreateProcessWithTokenW(token.get(), 0, path.c_str(), commandLine, CREATE_DEFAULT_ERROR_MODE, nullptr,
                                       folder.c_str(), si, pi);
    });
}

bool Win32Platform::ShellWindowPresent() { return GetShellWindow() != nullptr; }

bool Win32Platform::SessionUserIsUpdaters() {
    const UniqueHandle own = TokenOf(GetCurrentProcess(), TOKEN_QUERY);
    if (!own) return false;
    std::vector<unsigned char> sid = TokenUserOf(own.get());
    if (sid.empty()) return false;
    const std::wstring updaters = AccountOf(sid.data());
    const std::wstring session = SessionAccount();
    return !updaters.empty() && !session.empty() &&
           CompareStringOrdinal(updaters.c_str(), -1, session.c_str(), -1, TRUE) == CSTR_EQUAL;
}

TaskId Win32Platform::StartProgramRestricted(const std::wstring& path) {
    // CreateRestrictedToken needs TOKEN_DUPLICATE; the copy it hands back
    // has this handle's rights, which the label (TOKEN_ADJUST_DEFAULT) and
    // CreateProcessAsUserW (TOKEN_QUERY, TOKEN_DUPLICATE, TOKEN_ASSIGN_PRIMARY)
    // need of it.
    const UniqueHandle own =
        TokenOf(GetCurrentProcess(), TOKEN_DUPLICATE | TOKEN_QUERY | TOKEN_ASSIGN_PRIMARY | TOKEN_ADJUST_DEFAULT);
    if (!own) detail::ThrowLastError();
    const UniqueSid administrators =
        MakeSid(SECURITY_NT_AUTHORITY, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS);
    const UniqueSid medium = MakeSid(SECURITY_MANDATORY_LABEL_AUTHORITY, 1, SECURITY_MANDATORY_MEDIUM_RID);
    if (!administrators || !medium) detail::ThrowLastError();
    // The Administrators group for denying only, and no privilege but the
    // one to pass through folders.
    SID_AND_ATTRIBUTES denyOnly{administrators.get(), 0};
    HANDLE raw = nullptr;
    if (!CreateRestrictedToken(own.get(), DISABLE_MAX_PRIVILEGE, 1, &denyOnly, 0, nullptr, 0, nullptr, &raw))
        detail::ThrowLastError();
    const UniqueHandle token(raw);
    // Lowering the label needs no privilege.
    TOKEN_MANDATORY_LABEL label{};
    label.Label.Sid = medium.get();
    label.Label.Attributes = SE_GROUP_INTEGRITY;
    if (!SetTokenInformation(token.get(), TokenIntegrityLevel, &label,
                             static_cast<DWORD>(sizeof label + GetLengthSid(medium.get()))))
        detail::ThrowLastError();
    const std::wstring folder = ProgramFolder();
    // A restricted copy of the caller's own token needs no
    // SE_ASSIGNPRIMARYTOKEN_NAME. The environment is the updater's, which is
    // the same account's.
    return Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        return CreateProcessAsUserW(token.get(), path.c_str(), commandLine, nullptr, nullptr, FALSE,
                                    CREATE_DEFAULT_ERROR_MODE, nullptr, folder.c_str(), si, pi);
    });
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
