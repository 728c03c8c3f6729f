#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace nl {

// Opaque identifiers handed out by the platform. 0 always means "none".
using WindowId = std::uintptr_t;
using LibraryId = std::uintptr_t;
using EntryId = std::uintptr_t;
using TaskId = std::int32_t;

inline constexpr std::uint32_t kWaitSignalled = 0;
inline constexpr std::uint32_t kWaitTimedOut = 258;
inline constexpr std::uint32_t kWaitFailed = 0xFFFFFFFFu;
inline constexpr std::uint32_t kWaitForever = 0xFFFFFFFFu;

// How long the activation waits for a just-started program to show its window.
inline constexpr std::uint32_t kActivateLimitMs = 10000;

// The desktop's shell, the program that runs as the user signed in, next to
// the updater: none when no shell window is known; Elevated when it runs at
// no lower level than the updater; User when it is the updater's own account
// at the user's level below an elevated updater; OtherAccount when it runs as
// another user (an administrator's name and password were given at the
// prompt), whatever its level.
enum class ShellLevel { None, Elevated, User, OtherAccount };

// A process that was opened while one of its windows was known, so it cannot
// be confused with a later process that reuses its id. Opened only to wait
// for it: the right to end it is asked for separately, when it is needed.
class OwnedProcess {
public:
    virtual ~OwnedProcess() = default;
    // Waits at most timeout_ms for the process to end; window messages keep
    // flowing meanwhile. True when it has ended.
    virtual bool WaitForExit(std::uint32_t timeout_ms) = 0;
};

// How a self-registration entry's thread ended.
struct EntryEnd {
    enum class Kind {
        Returned,  // the entry returned `code`, its status
        Crashed,   // an exception, `code`, reached the top of the thread and ended it
        Unknown,   // the end could not be read
    };
    Kind kind = Kind::Unknown;
    std::uint32_t code = 0;
};

// A worker thread running one self-registration entry.
class EntryThread {
public:
    virtual ~EntryThread() = default;  // closes the handle; the thread runs on
    // Waits at most timeout_ms, keeping window messages flowing. Returns
    // kWaitSignalled when the thread has ended, kWaitTimedOut or kWaitFailed.
    virtual std::uint32_t Wait(std::uint32_t timeout_ms) = 0;
    // How the thread ended; only after Wait has returned kWaitSignalled.
    virtual EntryEnd End() = 0;
};

// --- registration in a process of its own ---
// A component's registration runs in a second start of the updater, the
// registration child, so that nothing a component does (a load that never
// returns, abort(), a fail-fast, an end of its process) can take the update
// down. These are the child's reports, in the order in which it gets there.
enum class RegistrationStage : std::uint32_t {
    Ready = 1,       // started and set up; the load comes next
    LoadFailed,      // the library could not be loaded, or is none it may load
    UnknownCommand,  // loaded; the command names no entry
    NoEntry,         // loaded; no entry, or its thread could not be created
    EntryReturned,   // the entry returned `code`, its status
    EntryCrashed,    // an exception, `code`, reached the top of the entry's thread
    EntryUnknown,    // the entry's thread ended, but how could not be told
};
inline constexpr std::uint32_t kLastRegistrationStage = static_cast<std::uint32_t>(RegistrationStage::EntryUnknown);

// The command that chooses the entry: "" registers, "U" or "u" unregisters.
enum class RegistrationCommand : std::uint32_t { Register = 0, Unregister = 1, Unknown = 2 };

// What the updater saw of its registration child in one wait.
struct RegistrationEvent {
    enum class Kind {
        Report,      // the child reported `stage` and `code`
        Ended,       // the child's process ended with exit code `code`
        TimedOut,    // neither came within the wait's limit
        WaitFailed,  // the wait itself failed
        Malformed,   // the child sent something that is no report
    };
    Kind kind = Kind::WaitFailed;
    RegistrationStage stage = RegistrationStage::Ready;
    std::uint32_t code = 0;
};

// The updater's side of one registration child.
class RegistrationChild {
public:
    // Ends the child if it still runs and waits for it to be gone.
    virtual ~RegistrationChild() = default;
    // Waits at most timeout_ms, window messages flowing, for the child's
    // next report or its end. Reports that the child sent before it ended
    // come first.
    virtual RegistrationEvent Next(std::uint32_t timeout_ms) = 0;
    // Ends the child and waits a few seconds for it to be gone. Processes
    // that the component itself started are not ended.
    virtual void End() = 0;
};

// The child's side: where it sends its reports.
class RegistrationReports {
public:
    virtual ~RegistrationReports() = default;
    virtual void Report(RegistrationStage stage, std::uint32_t code) = 0;
};

// Every service the updater's logic needs from the system.
//
// The window, process and library calls report through their results only.
// The run-time services (files, start, activate) throw nl::Failure.
class Platform {
public:
    virtual ~Platform() = default;

    // --- windows and processes (never throw) ---
    // The first top-level window, hidden ones too, whose whole title is
    // `title` and whose process runs a program file from ProgramFolder(),
    // that folder however its path is written (another drive letter, a short
    // name, other case); 0 when there is none. Windows of other programs, of
    // programs in a folder inside it, and of the updater itself never count.
    // A process whose program file cannot be told (one the updater may not
    // query) is not shown to run elsewhere: its windows count.
    virtual WindowId FindWindowByTitle(std::wstring_view title) = 0;
    virtual bool IsWindow(WindowId window) = 0;
    // Queues WM_CLOSE with wParam 1 and lParam 1; does not wait. False when
    // the request could not be queued, e.g. refused to a program with higher
    // rights than the updater.
    [[nodiscard]] virtual bool PostCloseRequest(WindowId window) = 0;
    // Opens the process that owns `window` for waiting only; null when it
    // cannot be opened.
    virtual std::unique_ptr<OwnedProcess> OpenProcessToWait(WindowId window) = 0;
    // Waits at most timeout_ms, window messages flowing, for `window` to be
    // gone. True when it is.
    virtual bool WaitForWindowGone(WindowId window, std::uint32_t timeout_ms) = 0;
    // Whether the program that owns `window` still handles window messages.
    // Judged while the updater's own messages keep flowing; false only when
    // it was asked and did not answer in time.
    virtual bool WindowAnswers(WindowId window) = 0;
    // Ends the process that owns `window` with exit code 0 and waits a few
    // seconds for it to be gone. Reports nothing: the caller looks for the
    // window again.
    virtual void TerminateProcessOfWindow(WindowId window) = 0;
    // Whether the program started as `task` still runs: its own process, or
    // one that it started (and those processes' own, for a few generations),
    // as a launcher hands over to the program proper. False once all of them
    // have ended.
    virtual bool IsRunning(TaskId task) = 0;
    // Whether the updater runs with UAC's elevated token, the one that an
    // administrator's consent gives. False when UAC is off.
    virtual bool RunsElevated() = 0;
    // The level of the desktop's shell, the process of its shell window.
    virtual ShellLevel DesktopShellLevel() = 0;

    // Whether anything of NOVA LANTERN runs from the program folder now: a
    // process other than the updater whose program file is in the program
    // folder or a folder under it, of every process of the system (one whose
    // folder cannot be read counts when its file is named NL6.EXE); NL6.EXE
    // in use by any program; a window titled `mainTitle` whose program runs
    // from there. True when that cannot be told.
    virtual bool NovaLanternRuns(std::wstring_view mainTitle) = 0;

    // --- time (never throw) ---
    // A clock that only goes forward, in milliseconds.
    virtual std::uint64_t NowMs() = 0;
    // Lets `ms` milliseconds pass while the updater's window messages keep flowing.
    virtual void Pause(std::uint32_t ms) = 0;

    // --- libraries and threads (never throw) ---
    // Only the registration child calls these: the updater's own process
    // never loads a component.
    // Loads by full path. Its dependencies are looked for in the library's
    // own folder, the program folder and the system folder, never in the
    // current folder or PATH. 0 on failure.
    virtual LibraryId LoadLibraryByPath(const std::wstring& path) = 0;
    virtual EntryId GetEntry(LibraryId library, const char* name) = 0;
    // Starts a thread that calls the argument-less entry, with OLE. Null on
    // failure. A library that the entry loads by name is looked for as
    // LoadLibraryByPath looks for dependencies.
    virtual std::unique_ptr<EntryThread> StartEntryThread(EntryId entry) = 0;
    virtual void FreeLibrary(LibraryId library) = 0;
    // A registration entry's failure status in words: the system's text for
    // it where it has one, otherwise the status in hex (HexCode).
    virtual std::wstring DescribeStatus(std::uint32_t status) = 0;

    // --- registration in a process of its own (never throw) ---
    // Starts the registration child for the library at `path` with
    // `command`: a second start of the updater's own program file, handed
    // the request over an inherited channel, never on its command line. Null
    // when the start is refused.
    virtual std::unique_ptr<RegistrationChild> StartRegistration(const std::wstring& path,
                                                                 RegistrationCommand command) = 0;

    // --- run-time services (throw nl::Failure) ---
    // The updater's own folder, without a trailing separator.
    virtual std::wstring ProgramFolder() = 0;
    // True for an ordinary file only: not a directory, not hidden, not system.
    virtual bool FileExists(const std::wstring& path) = 0;
    // True for a directory or an ordinary file.
    virtual bool FolderExists(const std::wstring& path) = 0;
    // True for a file of that name whatever its attributes (hidden, system,
    // read-only); false for a directory or nothing.
    virtual bool AnyFileExists(const std::wstring& path) = 0;
    virtual void MakeDirectory(const std::wstring& path) = 0;
    // Replaces `destination` in one step; on failure it is left untouched.
    virtual void CopyFileOver(const std::wstring& source, const std::wstring& destination) = 0;
    virtual void RemoveFile(const std::wstring& path) = 0;
    // Starts the program with a normal window that takes the focus, in the
    // program folder. Returns its task (process) id. A program that asks for
    // administrator rights, started from a token without them, is refused
    // with system code 740.
    virtual TaskId StartProgram(const std::wstring& path) = 0;
    // The same start as the desktop's user, with the desktop shell's process
    // as the new one's parent, so that it takes the shell's token, and with
    // that token's own environment (profile, APPDATA, TEMP). Needs no
    // Secondary Logon. Fails when the shell's process or token cannot be
    // opened, or the start is refused.
    virtual TaskId StartProgramUnderShell(const std::wstring& path) = 0;
    // The same start with a primary copy of the shell's token, through the
    // Secondary Logon service. Fails when the token cannot be opened, the
    // service is off, or the start is refused.
    virtual TaskId StartProgramAsShell(const std::wstring& path) = 0;
    // The start that the desktop's shell makes of a program that asks for
    // administrator rights: through the system's elevation prompt, in front
    // of the update window. Fails with system code 1223 when the user
    // declines. Never repeated by the platform: each try is a prompt.
    virtual TaskId StartProgramThroughPrompt(const std::wstring& path) = 0;
    // Brings the program's window of `task` to the front, waiting up to
    // kActivateLimitMs for a just-started program to show it: a visible
    // top-level window, owned or not, that is neither a tool window nor
    // disabled; one without an owner first, then one whose owner is hidden,
    // then any other. In this order: the task's own window; a window of a
    // process that it started (as IsRunning counts them) that runs from the
    // program folder or a folder under it; and, while none of those shows
    // one, also after all of them have ended, a window titled
    // `successorTitle` whose program runs from there, as a copy that another
    // program (the shell, a broker) started for it. Never a window of a
    // program from elsewhere. Fails when none comes in time.
    virtual void Activate(TaskId task, std::wstring_view successorTitle) = 0;
    // Clears the read-only attribute of `path` when it has one; does nothing
    // when there is no such file. Only for the update's own files (the staged
    // ones, the kept NL6.EXE.previous) before they are deleted: a read-only
    // NL6.EXE or installed component was protected by its owner and stays as
    // it is.
    virtual void ClearReadOnly(const std::wstring& path) = 0;
    // Gives the content of `source` a second name, `copy`, in the same
    // folder: a hard link, or a whole copy wherever the link is refused.
    // Made only when `source` could be replaced at this moment: while a
    // program holds it in a way that refuses its replace, fails with
    // permission denied and makes nothing (a second name made then could
    // not be removed until that program lets go). Fails when `copy` exists,
    // and for a read-only `source`.
    virtual void KeepCopy(const std::wstring& source, const std::wstring& copy) = 0;
    // Renames `source` to `destination`, replacing it in one step.
    virtual void MoveFileOver(const std::wstring& source, const std::wstring& destination) = 0;
    // Whether the two files hold the same bytes: false when they differ or
    // either is missing. Throws when either is there but cannot be read,
    // so that an unreadable file never passes for a different one.
    virtual bool SameContent(const std::wstring& a, const std::wstring& b) = 0;

    // --- user interface (never throw) ---
    // Ends the updater at once with exit code 0. The fake records and returns.
    virtual void EndProcess() = 0;
    // Runs the window messages that are pending for the updater.
    virtual void RunPendingEvents() = 0;
    // Modal box with an OK button. No title: the program title is shown.
    virtual void ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) = 0;

    // --- the desktop's user, where no shell tells who it is (the start throws nl::Failure, the rest never) ---
    // Whether the desktop's shell window is there now. None while Explorer
    // restarts, under a replacement shell, or in a kiosk.
    virtual bool ShellWindowPresent() = 0;
    // Whether the user signed in to the updater's session (name and domain,
    // case aside) is the account that the updater runs as. False where
    // either cannot be read: the desktop may then be another user's.
    virtual bool SessionUserIsUpdaters() = 0;
    // The start of StartProgram with a restricted copy of the updater's own
    // token: the Administrators group for denying only, every privilege off
    // but the one to pass through folders, and a medium integrity label: the
    // updater's account at the user's level. A program that asks for
    // administrator rights is refused with system code 740.
    virtual TaskId StartProgramRestricted(const std::wstring& path) = 0;
};

// Looks for `seen` until it holds or the platform's clock reaches `until`,
// pausing at most `pollMs` between looks while window messages keep flowing.
// Looks once more at the end of the last pause. True when it was seen.
template <typename Seen>
bool SeenBefore(Platform& platform, std::uint64_t until, std::uint32_t pollMs, Seen seen) {
    for (;;) {
        if (seen()) return true;
        const std::uint64_t now = platform.NowMs();
        if (now >= until) return false;
        platform.Pause(static_cast<std::uint32_t>(until - now < pollMs ? until - now : pollMs));
    }
}

}  // namespace nl
