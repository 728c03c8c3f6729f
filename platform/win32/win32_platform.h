#pragma once

#include <windows.h>

#include <optional>
#include <string>
#include <vector>

#include "components/registration.h"
#include "platform/platform.h"
#include "platform/win32/handles.h"

namespace nl::win32 {

// Runs the window messages that are pending for this thread. A WM_QUIT met
// here is posted again so that the main loop still sees it.
void PumpPendingMessages(HWND dialog);

// Waits for `handle` at most timeout_ms (INFINITE allowed) while the thread's
// window messages keep flowing; repaints only after the first
// Win32Platform::kRepaintLaterMs of the wait. Returns WAIT_OBJECT_0,
// WAIT_TIMEOUT or WAIT_FAILED.
DWORD WaitPumping(HANDLE handle, DWORD timeout_ms, HWND dialog);

// The updater's start-up settings, made before anything can load a library:
// its libraries come from the system folder only, never from the program
// folder or the current one (a registration child widens its search to the
// component's folder and the program folder), and the system shows no
// critical-error boxes of its own. They are the updater's alone: StartProgram
// keeps them from the programs it starts. Without the loader functions (see
// LookUpLoaderFunctions) only the current folder is taken out.
void HardenProcess();

// Ends this process at once with `code`. No library's detach code runs: in
// a registration child, a component whose entry crashed or was cut off may
// wait there for ever. The updater holds no open file and writes no log, so
// nothing is lost.
[[noreturn]] void EndProcessAtOnce(UINT code);

// A looked-up function as the type it has.
template <class Function>
Function FunctionCast(FARPROC function) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(function));
}

// A function of a system library that is always loaded (kernel32, user32)
// and that older systems lack: looked up at run time, so that the updater
// still starts there. Null where it is missing.
template <class Function>
Function SystemFunction(const wchar_t* library, const char* name) {
    const HMODULE module = GetModuleHandleW(library);
    return module != nullptr ? FunctionCast<Function>(GetProcAddress(module, name)) : nullptr;
}

// The processes of the program started last: its own, and those it started
// and theirs, a few generations down, as a launcher hands over to the program
// proper. Each is held open once found, so that its id cannot pass to
// another process while it counts; a process counts as started by a member
// only when the system names that member its parent and it began after it.
class StartedFamily {
public:
    // Where a process stands, in the order in which its windows count.
    enum class Standing { Started, FromProgramFolder, Other, None };
    static constexpr int kGenerations = 3;  // below the started one
    static constexpr std::size_t kMaxMembers = 32;

    // The program just started from `programFolder`; takes its handle.
    void Reset(HANDLE process, DWORD pid, std::wstring programFolder);
    [[nodiscard]] DWORD RootId() const { return members_.empty() ? 0 : members_.front().pid; }
    [[nodiscard]] HANDLE Root() const { return members_.empty() ? nullptr : members_.front().process.get(); }
    // Takes in the processes that members started since the last look.
    void Refresh();
    [[nodiscard]] Standing StandingOf(DWORD pid) const;
    // Whether any member still runs.
    [[nodiscard]] bool AnyRunning() const;
    // The folder it was started from.
    [[nodiscard]] const std::wstring& ProgramFolder() const { return programFolder_; }

private:
    struct Member {
        UniqueHandle process;
        DWORD pid = 0;
        ULONGLONG created = 0;  // FILETIME units
        int generation = 0;
        Standing standing = Standing::Other;
    };
    std::vector<Member> members_;
    std::wstring programFolder_;  // where a process must run from to stand before others
};

// Finds one of the loader functions that narrow the library search
// (SetDefaultDllDirectories, AddDllDirectory, RemoveDllDirectory) by name;
// null when the system has none of that name.
using LoaderLookup = FARPROC (*)(const char* name);

// Those functions came with Windows 8, and with Windows 7 only through its
// 2011 loader update: imported, they would keep the updater from starting on
// a Windows 7 without it. They are looked up in kernel32 when first needed;
// this looks them up again with `lookup` (null: kernel32 again). For tests,
// a lookup that finds none stands for such a Windows 7. Before HardenProcess,
// in a process that has not narrowed its search yet.
void LookUpLoaderFunctions(LoaderLookup lookup);

// --- registration in a process of its own ---
// The request that the updater handed this start of its program, when it is
// a registration child: read from the inherited pipe of its standard input
// without waiting. Nothing for any other start (a user's, with or without
// arguments or a redirection of their own): it shows the update window.
std::optional<RegistrationRequest> TakeRegistrationRequest();
// The child's settings for the rest of its process: the system's error boxes
// off, the component's library search (its folder, the program folder, the
// system folder), OLE loaded.
void PrepareRegistrationChild(const RegistrationRequest& request);
// Runs the registration as the child: no window and no box of its own, the
// system's error boxes off, the component's library search; reports each
// stage to the parent and ends the process.
[[noreturn]] void RunRegistrationChild(const RegistrationRequest& request, std::wstring programTitle);

// The platform services on Windows.
class Win32Platform : public Platform {
public:
    // How long a just-started program may take to show its window.
    static constexpr DWORD kActivateWaitMs = kActivateLimitMs;
    // Looks for the started program's window this often: each step is time
    // between its window appearing and the window being brought to the front.
    static constexpr DWORD kActivatePollMs = 10;
    // Looks for processes that it started this often while none of its
    // program's windows is up: each look lists every process of the system.
    static constexpr DWORD kFamilyPollMs = 100;
    // While the started program is still starting, the update window answers
    // at least this often.
    static constexpr DWORD kStartingSliceMs = 20;
    // How long a process that was ended may take to be gone.
    static constexpr DWORD kTerminateWaitMs = 5000;
    // How long the replace of a file, and the start of the program just put
    // in place, wait out a reader that holds the new file (a security
    // scanner, say), and the first pause; pauses double.
    static constexpr DWORD kReplaceWaitMs = 1000;
    static constexpr DWORD kReplaceFirstPauseMs = 20;
    // How long a window may take to answer before it counts as hung: the
    // time after which Windows itself calls a window not responding.
    static constexpr DWORD kAnswerWaitMs = 5000;
    // How long a wait for a worker leaves the update window's repaint for
    // later (WaitPumping): well below what a user notices.
    static constexpr DWORD kRepaintLaterMs = 50;

    // `shellTakenAsUserLevel`: for tests only. Wine reports every token
    // elevated, the shell's too, which would always keep the start at the
    // shell's level from being tried there.
    explicit Win32Platform(std::wstring programTitle, bool shellTakenAsUserLevel = false)
        : programTitle_(std::move(programTitle)), shellTakenAsUserLevel_(shellTakenAsUserLevel) {}

    // The update window: message boxes are modal to it and its dialog keys
    // keep working while the platform pumps messages.
    void SetOwner(HWND owner) noexcept { owner_ = owner; }

    WindowId FindWindowByTitle(std::wstring_view title) override;
    bool IsWindow(WindowId window) override;
    bool PostCloseRequest(WindowId window) override;
    std::unique_ptr<OwnedProcess> OpenProcessToWait(WindowId window) override;
    bool WaitForWindowGone(WindowId window, std::uint32_t timeout_ms) override;
    bool WindowAnswers(WindowId window) override;
    void TerminateProcessOfWindow(WindowId window) override;
    bool IsRunning(TaskId task) override;
    bool RunsElevated() override;
    ShellLevel DesktopShellLevel() override;
    TaskId StartProgramUnderShell(const std::wstring& path) override;
    TaskId StartProgramAsShell(const std::wstring& path) override;
    bool NovaLanternRuns(std::wstring_view mainTitle) override;
    std::uint64_t NowMs() override;
    void Pause(std::uint32_t ms) override;
    TaskId StartProgramThroughPrompt(const std::wstring& path) override;
    LibraryId LoadLibraryByPath(const std::wstring& path) override;
    EntryId GetEntry(LibraryId library, const char* name) override;
    std::unique_ptr<EntryThread> StartEntryThread(EntryId entry) override;
    void FreeLibrary(LibraryId library) override;
    std::wstring DescribeStatus(std::uint32_t status) override;
    std::wstring ProgramFolder() override;
    bool FileExists(const std::wstring& path) override;
    bool FolderExists(const std::wstring& path) override;
    bool AnyFileExists(const std::wstring& path) override;
    void MakeDirectory(const std::wstring& path) override;
    void CopyFileOver(const std::wstring& source, const std::wstring& destination) override;
    void RemoveFile(const std::wstring& path) override;
    TaskId StartProgram(const std::wstring& path) override;
    void Activate(TaskId task, std::wstring_view successorTitle) override;
    void ClearReadOnly(const std::wstring& path) override;
    void KeepCopy(const std::wstring& source, const std::wstring& copy) override;
    void MoveFileOver(const std::wstring& source, const std::wstring& destination) override;
    bool SameContent(const std::wstring& a, const std::wstring& b) override;
    void EndProcess() override;
    void RunPendingEvents() override;
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) override;

    // The desktop's user where no shell tells it.
    bool ShellWindowPresent() override;
    bool SessionUserIsUpdaters() override;
    TaskId StartProgramRestricted(const std::wstring& path) override;

    // --- registration in a process of its own ---
    std::unique_ptr<RegistrationChild> StartRegistration(const std::wstring& path,
                                                         RegistrationCommand command) override;
    // The program that runs as the registration child: the updater's own
    // program file unless set. For tests, whose own program is another.
    void SetRegistrationProgram(std::wstring path) { registrationProgram_ = std::move(path); }

private:
    // Starts the program at `path` by `create` (a CreateProcess call given
    // the command line, start-up information and a place for the result),
    // waiting out a passing refusal; keeps its process as the one started
    // from `folder` and returns it. Throws nl::Failure with the error met.
    template <class Create>
    TaskId Launch(const std::wstring& path, const std::wstring& folder, Create create);

    std::wstring programTitle_;
    bool shellTakenAsUserLevel_ = false;
    HWND owner_ = nullptr;
    // The program started last, kept to wait for it to take input, and the
    // processes it started.
    StartedFamily family_;
    std::wstring registrationProgram_;
};

// The suffix of the temporary file that a copy writes beside its destination.
inline constexpr wchar_t kPartialSuffix[] = L".partial";

}  // namespace nl::win32
