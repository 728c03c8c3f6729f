// Processes: the owner of a window, waiting for it and ending it, the
// updater's own start-up settings, the direct start of a program, and
// whether NOVA LANTERN runs.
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

TaskId Win32Platform::StartProgram(const std::wstring& path) {
    const std::wstring folder = ProgramFolder();
    return Launch(path, folder, [&](LPWSTR commandLine, STARTUPINFOW* si, PROCESS_INFORMATION* pi) {
        return CreateProcessW(path.c_str(), commandLine, nullptr, nullptr, FALSE, CREATE_DEFAULT_ERROR_MODE, nullptr,
                              folder.c_str(), si, pi);
    });
}

bool Win32Platform::IsRunning(TaskId task) {
    if (task == 0 || static_cast<DWORD>(task) != family_.RootId()) return false;
    family_.Refresh();
    return family_.AnyRunning();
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

void EndProcessAtOnce(UINT code) {
    TerminateProcess(GetCurrentProcess(), code);
    // Not reached: the call ends this thread with the process.
    for (;;) Sleep(INFINITE);
}

void Win32Platform::EndProcess() { EndProcessAtOnce(0); }

}  // namespace nl::win32
