#pragma once

#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/failure.h"
#include "platform/platform.h"

namespace nl::test {

// An in-memory system for the logic's tests: windows owned by processes,
// files and folders, libraries with entries, and a transcript of every call
// that changes something or shows something.
class FakePlatform final : public Platform {
public:
    static constexpr wchar_t kFolder[] = L"C:\\Apps\\Nova";

    // What a process does once asked to close: end; stay and keep answering
    // (asks the user, or refuses); stay and stop answering (hung); or close
    // its windows but go on running (still saving, say).
    enum class OnClose { Exit, Ignore, Hang, DropWindows };

    struct Process {
        OnClose onClose = OnClose::Exit;
        bool survivesTerminate = false;
        bool canWait = true;  // may be opened to wait for
        bool canEnd = true;   // may be ended (not, e.g., when it runs with higher rights)
        // Its program file's folder can be read. Not that of another user's
        // program, to an updater elevated as an administrator's account:
        // then where it runs from cannot be told, and its windows count.
        bool canQuery = true;
        bool acceptsClose = true;  // close requests to its windows can be posted
        // The user closed it just as the request came: the post fails because
        // its windows are gone, and the process is on its way out.
        bool goneAtRequest = false;
        // Once closed, another instance with the same settings and a main
        // window takes its place, as a program that restarts itself would.
        bool restartsWhenClosed = false;
        // A platform fault: the wait for it reports it gone while it runs on.
        bool waitSaysGone = false;
        std::wstring folder = kFolder;  // where its program file is
        std::wstring file = L"NL6.EXE";  // its program file's name, which the system tells even where its folder cannot be read
        bool closeRequested = false;
        bool alive = true;
        bool answers = true;
    };

    struct File {
        std::string content;
        bool hidden = false;  // hidden or system: the file test does not see it
        // Held by a program: how many more copies or renames onto this file,
        // and second names for its replace, fail with permission denied; -1 forever.
        int lockedCopies = 0;
        // Refuses a delete (permission denied, as the system does) and a copy
        // onto it (access error, as the platform does).
        bool readOnly = false;
        // Held by a scanner that shares its removal: a delete leaves the name
        // there, delete pending, until ScannersLetGo (as Windows before 10
        // 1903, FAT and exFAT, and network shares do).
        bool scanned = false;
        // Every look at the name and every use of it is refused with
        // permission denied, as the system refuses them.
        bool deletePending = false;
    };

    // A library is a file whose content names one of these.
    struct Library {
        std::set<std::string> entries{"DllRegisterServer", "DllUnregisterServer"};
        std::uint32_t waitResult = kWaitSignalled;
        bool threadFails = false;
        // How its entries end when the wait sees them end.
        EntryEnd end{EntryEnd::Kind::Returned, 0};
        // Its load never returns (a DllMain that waits at its process attach).
        bool loadHangs = false;
        // Its entry ends the whole process with this code, past every
        // handler: abort() (3), a fail-fast (0xC0000602), an exit (0).
        std::optional<std::uint32_t> endsProcess;
    };

    struct Box {
        std::wstring title;  // "<program>" when the box has no title of its own
        std::wstring text;
        bool operator==(const Box&) const = default;
    };

    // How a platform call can fail: not at all (the user interface), by its
    // result (window, process and library calls), or by raising a failure.
    enum class Fails { Never, ByResult, ByThrowing };

    // One platform call as it was made, for choosing calls to fail and for
    // printing what a run did.
    struct TracedCall {
        std::wstring name;
        Fails fails;
        bool failed = false;
    };

    // Raised when a run makes more calls than `callBudget`: a loop that does
    // not end. Not an nl::Failure, so nothing in the product catches it.
    struct CallBudgetExceeded : std::exception {
        const char* what() const noexcept override { return "call budget exceeded"; }
    };

    // --- set-up ---
    int AddProcess(Process process);
    // A top-level window of process `pid`; a hidden one is found by title
    // but never brought to the front.
    WindowId AddWindow(std::wstring title, int pid, bool visible = true);
    void AddFile(const std::wstring& name, std::string content, bool hidden = false);
    void AddFolder(const std::wstring& name) { folders_.insert(Path(name)); }
    std::wstring Path(const std::wstring& name) const { return std::wstring(kFolder) + L"\\" + name; }

    std::map<std::string, Library> libraries;
    std::map<std::wstring, File> files;  // full path -> file
    std::map<int, Process> processes;
    std::vector<Box> boxes;
    std::vector<std::wstring> calls;
    // Failures to raise from StartProgram / Activate instead of succeeding.
    std::function<void()> startFailure;
    std::function<void()> activateFailure;
    // Called after each message box is recorded, with its index.
    std::function<void(std::size_t)> onMessage;
    // A failure the copy raises for the next `copyFailures` copies.
    int copyFailures = 0;
    Failure copyFailure{75, L"Path/File access error"};
    bool ended = false;

    // Program files by content: ones that are no valid program (the start
    // is refused with the system's 193), ones whose process ends before it
    // shows any window, and ones whose process runs on without showing one
    // (a slow start, or a hang).
    std::set<std::string> unstartable;
    // Ones whose start the system refuses with this code.
    std::map<std::string, std::uint32_t> refusedAtStart;
    std::set<std::string> endsAtOnce;
    std::set<std::string> showsNoWindow;
    // Ones that hand over, as a launcher does: the process started ends
    // without a window once it has started a copy of itself from the same
    // file, which then shows the program's window, ends before it shows one,
    // or runs on without one.
    enum class Successor { ShowsWindow, EndsAtOnce, ShowsNoWindow };
    std::map<std::string, Successor> handsOver;
    // Ones that hand over through a broker, a program already running
    // outside the program folder: the process started asks it to start the
    // program file it was started from and ends without a window; the
    // broker starts it this many milliseconds later, from that file as it
    // is then. That copy is no process of the started one's.
    std::map<std::string, std::uint32_t> handsOverToBroker;
    // Ones that also start the program at this path, outside the program
    // folder, which shows a window with the main window's title (a crash
    // report, say) and runs on.
    std::map<std::string, std::wstring> alsoStarts;
    // Another program starts the program file at `path` as it is now (the
    // program proper: it does not hand over again). Its task, or 0 when the
    // file is not there or is no program.
    TaskId StartElsewhere(const std::wstring& path);
    // How a program was started: by the updater itself; as the desktop's
    // user, with the shell's process as its parent or with the shell's
    // token; through the system's elevation prompt; or with a restricted
    // copy of the updater's own token.
    enum class Way { Direct, UnderShell, AsShell, ThroughPrompt, Restricted };
    // Every program started, in order: its content, and the way it went.
    struct StartedProgram {
        std::string content;
        Way way = Way::Direct;
        bool operator==(const StartedProgram&) const = default;
    };
    std::vector<StartedProgram> started;
    // The content of each version brought to the front, in order, and
    // whether the window was one of a process that the task handed over to.
    std::vector<std::string> inFront;
    std::vector<bool> inFrontHandedOver;
    // Whether a program started from this content still runs.
    bool Runs(const std::string& content) const;
    // Every program started ends, as when the user closes it.
    void EndStarted();
    // The rights of the updater and of the desktop's shell.
    bool elevated = false;
    ShellLevel shell = ShellLevel::None;
    // What the starts as the desktop's user meet, as Windows refuses them:
    // the shell's process cannot be opened as a parent, even with the debug
    // right (5); the start with it as parent is refused (5); the shell's
    // token cannot be opened (5), which leaves the start under the shell no
    // environment either; the Secondary Logon service is off (1058).
    bool shellProcessRefused = false;
    bool parentStartRefused = false;
    bool shellTokenRefused = false;
    bool secondaryLogonOff = false;
    // Program files, by content, that ask for administrator rights: started
    // at the user's level, or directly by an updater that is not elevated,
    // they are refused with 740.
    std::set<std::string> asksForAdministrator;
    // What the user answers at the elevation prompt: yes, or no (1223).
    bool promptDeclined = false;

    // Fault injection. Every platform call, including those of an opened
    // process and an entry thread, passes through Enter: it is traced with its
    // index and, when `faults` names that index, fails once. A call that fails
    // by its result takes any value here; one that raises gets that number.
    std::map<std::size_t, std::int32_t> faults;
    // The next calls traced under that name fail, one for each number, in turn.
    std::map<std::wstring, std::deque<std::int32_t>> failNext;
    std::vector<TracedCall> trace;
    std::size_t callBudget = 100000;
    // True when the call is to return its failure result; raises the
    // scheduled failure itself for Fails::ByThrowing.
    bool Enter(Fails fails, std::wstring name);

    // The scanners let go: names whose delete was pending are gone.
    void ScannersLetGo();

    // The clock: it goes forward only while the updater pauses and while an
    // activation waits for a window, as each would on the system. `event`
    // happens once the clock has reached `ms`.
    std::uint64_t clock = 0;
    void At(std::uint64_t ms, std::function<void()> event) { events_.emplace(ms, std::move(event)); }

    bool HasFile(const std::wstring& name) const { return files.count(Path(name)) != 0; }
    bool HasFolder(const std::wstring& name) const { return folders_.count(Path(name)) != 0; }
    const std::string& Content(const std::wstring& name) const { return files.at(Path(name)).content; }
    std::vector<std::wstring> CallsStartingWith(const std::wstring& prefix) const;

    // Whether process `pid` has a window that a search by title can find.
    bool HasWindow(int pid) const;
    // Brings about whatever the close request to `pid` leads to.
    void Settle(int pid);
    bool Shown(WindowId window) const;

    // --- the registration child ---
    // Its steps run against this fake when it starts; what they report
    // reaches the updater once the clock has passed its start, and its end
    // follows its last report unless an entry or a load still runs.
    struct Child {
        bool startRefused = false;
        std::uint64_t startMs = 0;  // from its start to its report that it is ready
        // After that report, it sends bytes that are no report.
        bool malformed = false;
        // After that report, its process ends with this code, reporting nothing more.
        std::optional<std::uint32_t> endsAfterReady;
    };
    Child child;
    // Children started and not yet seen to end or ended.
    int childrenRunning = 0;
    // Libraries that the last child had loaded when it ended, by path.
    std::multiset<std::wstring> childLoaded;

    // --- Platform ---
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
    TaskId StartProgramThroughPrompt(const std::wstring& path) override;
    LibraryId LoadLibraryByPath(const std::wstring& path) override;
    EntryId GetEntry(LibraryId library, const char* name) override;
    std::unique_ptr<EntryThread> StartEntryThread(EntryId entry) override;
    void FreeLibrary(LibraryId library) override;
    std::wstring DescribeStatus(std::uint32_t status) override;
    // --- registration in a process of its own ---
    std::unique_ptr<RegistrationChild> StartRegistration(const std::wstring& path,
                                                         RegistrationCommand command) override;
    // --- run-time services ---
    std::wstring ProgramFolder() override;
    bool FileExists(const std::wstring& path) override;
    bool FolderExists(const std::wstring& path) override;
    bool AnyFileExists(const std::wstring& path) override;
    void MakeDirectory(const std::wstring& path) override;
    void CopyFileOver(const std::wstring& source, const std::wstring& destination) override;
    void RemoveFile(const std::wstring& path) override;
    TaskId StartProgram(const std::wstring& path) override;
    void Activate(TaskId task, std::wstring_view successorTitle) override;
    bool NovaLanternRuns(std::wstring_view mainTitle) override;
    std::uint64_t NowMs() override { return clock; }
    void Pause(std::uint32_t ms) override;
    void ClearReadOnly(const std::wstring& path) override;
    void KeepCopy(const std::wstring& source, const std::wstring& copy) override;
    void MoveFileOver(const std::wstring& source, const std::wstring& destination) override;
    bool SameContent(const std::wstring& a, const std::wstring& b) override;
    void EndProcess() override;
    void RunPendingEvents() override;
    void ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) override;

    // --- the desktop's user where no shell tells it ---
    // Who is signed in to the session, as the updater's query reads it: the
    // updater's own account, another, or the query fails.
    enum class SessionUser { Updaters, Another, QueryFails };
    SessionUser sessionUser = SessionUser::Updaters;
    // Called at each look for the shell's window once it is answered: a
    // case lets the shell go (shell = None) or come back here.
    std::function<void()> onShellLook;
    // The start with the restricted token is refused (5).
    bool restrictedRefused = false;
    bool ShellWindowPresent() override;
    bool SessionUserIsUpdaters() override;
    TaskId StartProgramRestricted(const std::wstring& path) override;

    // Processes handed out by OpenProcessToWait, and their ids.
    std::size_t processesOpened = 0;
    std::set<int> opened;

    // Libraries loaded and not freed in the updater's own process, by path:
    // a component load there is a fault of its own.
    std::multiset<std::wstring> loaded;

    // Lets the clock go forward by `ms`, the events on the way happening.
    void Advance(std::uint64_t ms);

private:
    struct Window {
        std::wstring title;
        int pid;
        bool visible = true;
        bool gone = false;
    };
    struct Entry {
        std::wstring library;
        std::string name;
    };

    std::wstring Short(const std::wstring& path) const;
    // Starts the program file at `path`, or throws what a start meets;
    // `fullRights`: with administrator rights, as an elevated updater's or
    // the prompt's start has them.
    TaskId Launch(const std::wstring& path, Way way, bool fullRights);
    std::wstring Parent(const std::wstring& path) const;

    std::map<WindowId, Window> windows_;
    std::set<std::wstring> folders_{kFolder};
    std::map<LibraryId, std::wstring> handles_;
    std::vector<Entry> entries_;
    bool inChild_ = false;  // the registration child's steps are running
    int nextPid_ = 100;
    WindowId nextWindow_ = 0x10;
    LibraryId nextLibrary_ = 0x1000;
    TaskId nextTask_ = 4000;
    // A program started from a file: by the updater, by one of those (a
    // launcher hands over), or by another program. Its process, in
    // `processes`, shows the main window's title when it shows a window;
    // it ends as any other process ends.
    struct Task {
        std::string content;  // of the program file it was started from
        std::wstring path;    // that file
        int pid = 0;
        TaskId parent = 0;  // the task that started it; 0 for the updater or another program
    };
    std::map<TaskId, Task> tasks_;
    TaskId AddTask(std::string content, const std::wstring& path, TaskId parent, bool showsWindow, bool runs,
                   const std::wstring& title = L"Ardeko's NOVA LANTERN ");
    bool TaskRuns(TaskId task) const;
    // Whether `task` is `root` or was started by a member of its family.
    bool InFamily(TaskId task, TaskId root) const;
    // Whether process `pid` shows a window that could be brought to the
    // front, titled `title` when that is given.
    bool ShowsWindow(int pid, std::wstring_view title = {}) const;
    // Whether `folder` is the program folder or a folder under it.
    bool UnderProgramFolder(const std::wstring& folder) const;
    std::multimap<std::uint64_t, std::function<void()>> events_;
    // Whether a started program that still runs was started from `path`:
    // as on Windows, that file cannot be replaced, renamed over or deleted.
    bool RunsFrom(const std::wstring& path) const;
    // Permission denied, as on Windows, for the replace of a file that a
    // running program was started from or that a program holds (lockedCopies,
    // one refusal counted off).
    void RefuseWhileHeld(const std::wstring& path);
    // Permission denied for any use of a name whose delete is pending.
    void RefuseIfPending(const std::wstring& path) const;
};

}  // namespace nl::test
