#include "tests/native/fake_platform.h"

#include <algorithm>
#include <cwctype>

#include <gtest/gtest.h>

#include "components/registration.h"

namespace nl::test {
namespace {

std::wstring Widen(const std::string& s) { return {s.begin(), s.end()}; }

// The system's codes for what the fake's starts meet.
constexpr std::uint32_t kSystemAccessDenied = 5;
constexpr std::uint32_t kSystemServiceDisabled = 1058;
constexpr std::uint32_t kSystemInvalidWindowHandle = 1400;

class FakeProcess final : public OwnedProcess {
public:
    FakeProcess(FakePlatform& platform, int pid) : platform_(platform), pid_(pid) {}

    bool WaitForExit(std::uint32_t timeout_ms) override {
        const std::wstring call = L"wait " + std::to_wstring(pid_) + L" " + std::to_wstring(timeout_ms);
        platform_.calls.push_back(call);
        if (platform_.Enter(FakePlatform::Fails::ByResult, call)) return !platform_.processes.at(pid_).alive;
        platform_.Settle(pid_);
        return !platform_.processes.at(pid_).alive || platform_.processes.at(pid_).waitSaysGone;
    }

private:
    FakePlatform& platform_;
    int pid_;
};

// Folders compare as Windows compares them: whole, case aside.
bool SameFolder(const std::wstring& a, const std::wstring& b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(x) == std::towlower(y);
           });
}

class FakeThread final : public EntryThread {
public:
    FakeThread(FakePlatform& platform, std::uint32_t result, EntryEnd end)
        : platform_(platform), result_(result), end_(end) {}
    // The limit goes into the transcript, so that a wrong one shows as a
    // difference there rather than as an unexplained failed wait.
    std::uint32_t Wait(std::uint32_t timeout_ms) override {
        platform_.calls.push_back(L"wait entry " + std::to_wstring(timeout_ms));
        if (platform_.Enter(FakePlatform::Fails::ByResult, platform_.calls.back())) return kWaitFailed;
        waited_ = result_;
        return result_;
    }
    EntryEnd End() override {
        if (platform_.Enter(FakePlatform::Fails::ByResult, L"entry end")) return {};
        // Asked before the wait saw the thread end, the real one cannot tell either.
        if (waited_ != kWaitSignalled) {
            ADD_FAILURE() << "End() before a wait that saw the thread end";
            return {};
        }
        return end_;
    }

private:
    FakePlatform& platform_;
    std::uint32_t result_;
    EntryEnd end_;
    std::uint32_t waited_ = kWaitFailed;
};

// What the child's steps do that ends them early: a load that never
// returns (nothing more), or an end of its process (with this code).
struct ChildStops {
    std::optional<std::uint32_t> exitCode;
};

struct TimedEvent {
    std::uint64_t at;
    RegistrationEvent event;
};

class FakeReports final : public RegistrationReports {
public:
    FakeReports(std::vector<TimedEvent>& events, std::uint64_t first) : events_(events), next_(first) {}
    void Report(RegistrationStage stage, std::uint32_t code) override {
        events_.push_back({next_, {RegistrationEvent::Kind::Report, stage, code}});
    }
    std::uint64_t Next() const { return next_; }

private:
    std::vector<TimedEvent>& events_;
    std::uint64_t next_;
};

class FakeChild final : public RegistrationChild {
public:
    FakeChild(FakePlatform& platform, std::vector<TimedEvent> events, std::multiset<std::wstring> loaded)
        : platform_(platform), events_(std::move(events)), loaded_(std::move(loaded)) {}
    ~FakeChild() override {
        if (running_) End();
    }
    RegistrationEvent Next(std::uint32_t timeout_ms) override {
        if (!running_) ADD_FAILURE() << "a wait for a child that has ended";
        platform_.calls.push_back(L"wait child " + std::to_wstring(timeout_ms));
        if (platform_.Enter(FakePlatform::Fails::ByResult, L"wait child")) return {RegistrationEvent::Kind::WaitFailed};
        if (next_ < events_.size() && events_[next_].at <= platform_.clock + timeout_ms) {
            if (events_[next_].at > platform_.clock) platform_.Advance(events_[next_].at - platform_.clock);
            const RegistrationEvent event = events_[next_++].event;
            if (event.kind == RegistrationEvent::Kind::Ended) Gone();
            return event;
        }
        platform_.Advance(timeout_ms);
        return {RegistrationEvent::Kind::TimedOut};
    }
    void End() override {
        // Our own child, held with every right: ending it is not refused.
        platform_.Enter(FakePlatform::Fails::Never, L"end child");
        platform_.calls.push_back(L"end child");
        if (running_) Gone();
    }

private:
    void Gone() {
        running_ = false;
        --platform_.childrenRunning;
        platform_.childLoaded = loaded_;
    }
    FakePlatform& platform_;
    std::vector<TimedEvent> events_;
    std::multiset<std::wstring> loaded_;
    std::size_t next_ = 0;
    bool running_ = true;
};

}  // namespace

std::unique_ptr<RegistrationChild> FakePlatform::StartRegistration(const std::wstring& path,
                                                                   RegistrationCommand command) {
    static const wchar_t* const kCommands[] = {L"register", L"unregister", L"unknown"};
    calls.push_back(L"child " + std::wstring(kCommands[static_cast<int>(command)]) + L" " + Short(path));
    if (Enter(Fails::ByResult, calls.back()) || child.startRefused) return nullptr;

    std::vector<TimedEvent> events;
    FakeReports reports(events, clock + child.startMs);
    bool ends = true;
    std::uint32_t exitCode = 0;
    const std::multiset<std::wstring> updaterLoaded = loaded;
    loaded.clear();
    if (child.endsAfterReady) {
        reports.Report(RegistrationStage::Ready, 0);
        exitCode = *child.endsAfterReady;
    } else if (child.malformed) {
        reports.Report(RegistrationStage::Ready, 0);
        events.push_back({reports.Next(), {RegistrationEvent::Kind::Malformed}});
        ends = false;
    } else {
        inChild_ = true;
        try {
            ends = RunRegistration(*this, {path, command, 0}, kFolder, reports);
        } catch (const ChildStops& stop) {
            ends = stop.exitCode.has_value();
            exitCode = stop.exitCode.value_or(0);
        }
        inChild_ = false;
    }
    std::multiset<std::wstring> childLibraries = std::move(loaded);
    loaded = updaterLoaded;
    if (ends) events.push_back({reports.Next(), {RegistrationEvent::Kind::Ended, RegistrationStage::Ready, exitCode}});
    ++childrenRunning;
    return std::make_unique<FakeChild>(*this, std::move(events), std::move(childLibraries));
}

bool FakePlatform::Enter(Fails fails, std::wstring name) {
    if (trace.size() >= callBudget) throw CallBudgetExceeded();
    std::optional<std::int32_t> number;
    if (fails != Fails::Never) {
        if (auto it = faults.find(trace.size()); it != faults.end()) number = it->second;
        if (auto it = failNext.find(name); it != failNext.end() && !it->second.empty()) {
            number = it->second.front();
            it->second.pop_front();
        }
    }
    trace.push_back({std::move(name), fails, number.has_value()});
    if (!number) return false;
    if (fails == Fails::ByThrowing) throw MakeFailure(*number);
    return true;
}

int FakePlatform::AddProcess(Process process) {
    processes[nextPid_] = process;
    return nextPid_++;
}

WindowId FakePlatform::AddWindow(std::wstring title, int pid, bool visible) {
    windows_[nextWindow_] = {std::move(title), pid, visible};
    return nextWindow_++;
}

void FakePlatform::AddFile(const std::wstring& name, std::string content, bool hidden) {
    files[Path(name)] = File{std::move(content), hidden, 0};
}

std::vector<std::wstring> FakePlatform::CallsStartingWith(const std::wstring& prefix) const {
    std::vector<std::wstring> out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

std::wstring FakePlatform::Short(const std::wstring& path) const {
    const std::wstring root = std::wstring(kFolder) + L"\\";
    return path.rfind(root, 0) == 0 ? path.substr(root.size()) : path;
}

std::wstring FakePlatform::Parent(const std::wstring& path) const {
    return path.substr(0, path.rfind(L'\\'));
}

void FakePlatform::Settle(int pid) {
    Process& p = processes.at(pid);
    if (!p.closeRequested) return;
    if (p.onClose == OnClose::Exit && p.alive) {
        p.alive = false;
        if (p.restartsWhenClosed) {
            Process again = p;
            again.closeRequested = false;
            again.alive = true;
            AddWindow(L"Ardeko's NOVA LANTERN ", AddProcess(again));
        }
    }
    if (p.onClose == OnClose::DropWindows)
        for (auto& [id, w] : windows_)
            if (w.pid == pid) w.gone = true;
}

// A window lives as long as its process. Only a process shown to run from
// another folder is not NOVA LANTERN.
WindowId FakePlatform::FindWindowByTitle(std::wstring_view title) {
    if (Enter(Fails::ByResult, L"find " + std::wstring(title) + L"|")) return 0;
    for (const auto& [id, w] : windows_) {
        const Process& p = processes.at(w.pid);
        if (w.title == title && Shown(id) && (!p.canQuery || SameFolder(p.folder, kFolder))) return id;
    }
    return 0;
}

bool FakePlatform::Shown(WindowId window) const {
    auto it = windows_.find(window);
    return it != windows_.end() && !it->second.gone && processes.at(it->second.pid).alive;
}

bool FakePlatform::HasWindow(int pid) const {
    for (const auto& [id, w] : windows_)
        if (w.pid == pid && Shown(id)) return true;
    return false;
}

bool FakePlatform::IsWindow(WindowId window) {
    if (Enter(Fails::ByResult, L"is-window " + std::to_wstring(window))) return false;
    return Shown(window);
}

bool FakePlatform::PostCloseRequest(WindowId window) {
    calls.push_back(L"close " + windows_.at(window).title + L"|");
    if (Enter(Fails::ByResult, calls.back())) return false;
    const int pid = windows_.at(window).pid;
    Process& p = processes.at(pid);
    if (p.goneAtRequest) {
        for (auto& [id, w] : windows_)
            if (w.pid == pid) w.gone = true;
        p.closeRequested = true;
        return false;
    }
    if (!p.acceptsClose) return false;
    p.closeRequested = true;
    if (p.onClose == OnClose::Hang) p.answers = false;
    return true;
}

std::unique_ptr<OwnedProcess> FakePlatform::OpenProcessToWait(WindowId window) {
    if (Enter(Fails::ByResult, L"open-window " + std::to_wstring(window))) return nullptr;
    auto it = windows_.find(window);
    if (it == windows_.end()) return nullptr;
    const int pid = it->second.pid;
    calls.push_back(L"open " + std::to_wstring(pid));
    if (!processes.at(pid).canWait || !processes.at(pid).alive) return nullptr;
    ++processesOpened;
    opened.insert(pid);
    return std::make_unique<FakeProcess>(*this, pid);
}

bool FakePlatform::WaitForWindowGone(WindowId window, std::uint32_t timeout_ms) {
    const int pid = windows_.at(window).pid;
    calls.push_back(L"watch " + std::to_wstring(pid) + L" " + std::to_wstring(timeout_ms));
    if (Enter(Fails::ByResult, calls.back())) return false;
    Settle(pid);
    return !Shown(window) || processes.at(pid).waitSaysGone;
}

bool FakePlatform::WindowAnswers(WindowId window) {
    const int pid = windows_.at(window).pid;
    calls.push_back(L"probe " + std::to_wstring(pid));
    if (Enter(Fails::ByResult, calls.back())) return false;
    return processes.at(pid).alive && processes.at(pid).answers;
}

void FakePlatform::TerminateProcessOfWindow(WindowId window) {
    const int pid = windows_.at(window).pid;
    calls.push_back(L"terminate " + std::to_wstring(pid));
    if (Enter(Fails::ByResult, calls.back())) return;
    Process& p = processes.at(pid);
    if (p.canEnd && !p.survivesTerminate) p.alive = false;
}

LibraryId FakePlatform::LoadLibraryByPath(const std::wstring& path) {
    calls.push_back(L"load " + Short(path));
    if (!inChild_) ADD_FAILURE() << "a component loaded in the updater's own process";
    if (Enter(Fails::ByResult, calls.back())) return 0;
    auto f = files.find(path);
    if (f == files.end() || f->second.deletePending || libraries.count(f->second.content) == 0) return 0;
    if (libraries.at(f->second.content).loadHangs) throw ChildStops{};
    handles_[nextLibrary_] = path;
    loaded.insert(path);
    return nextLibrary_++;
}

EntryId FakePlatform::GetEntry(LibraryId library, const char* name) {
    if (Enter(Fails::ByResult, L"entry " + Widen(name))) return 0;
    const std::wstring& path = handles_.at(library);
    const Library& lib = libraries.at(files.at(path).content);
    if (lib.entries.count(name) == 0) return 0;
    entries_.push_back({path, name});
    return entries_.size();
}

std::unique_ptr<EntryThread> FakePlatform::StartEntryThread(EntryId entry) {
    if (Enter(Fails::ByResult, L"thread " + std::to_wstring(entry))) return nullptr;
    const Entry& e = entries_.at(entry - 1);
    const Library& lib = libraries.at(files.at(e.library).content);
    if (lib.threadFails) return nullptr;
    calls.push_back(L"run " + Widen(e.name) + L" " + Short(e.library));
    if (lib.endsProcess) throw ChildStops{lib.endsProcess};
    return std::make_unique<FakeThread>(*this, lib.waitResult, lib.end);
}

void FakePlatform::FreeLibrary(LibraryId library) {
    if (Enter(Fails::ByResult, L"free " + std::to_wstring(library))) return;
    loaded.erase(loaded.find(handles_.at(library)));
    handles_.erase(library);
}

std::wstring FakePlatform::DescribeStatus(std::uint32_t status) {
    // Without words for it, the platform falls back to the code.
    if (Enter(Fails::ByResult, L"describe " + HexCode(status))) return HexCode(status);
    if (status == 0x80004005u) return L"Unspecified error";
    return HexCode(status);
}

std::wstring FakePlatform::ProgramFolder() {
    Enter(Fails::ByThrowing, L"program-folder");
    return kFolder;
}

bool FakePlatform::FileExists(const std::wstring& path) {
    Enter(Fails::ByThrowing, L"file-test " + Short(path));
    RefuseIfPending(path);
    auto it = files.find(path);
    return it != files.end() && !it->second.hidden;
}

bool FakePlatform::FolderExists(const std::wstring& path) {
    Enter(Fails::ByThrowing, L"folder-test " + Short(path));
    RefuseIfPending(path);
    auto it = files.find(path);
    return folders_.count(path) != 0 || (it != files.end() && !it->second.hidden);
}

bool FakePlatform::AnyFileExists(const std::wstring& path) {
    Enter(Fails::ByThrowing, L"any-file-test " + Short(path));
    return files.count(path) != 0;
}

void FakePlatform::MakeDirectory(const std::wstring& path) {
    calls.push_back(L"mkdir " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    RefuseIfPending(path);
    if (folders_.count(path) || files.count(path)) throw MakeFailure(failure_number::kFileExists);
    if (!folders_.count(Parent(path))) throw MakeFailure(failure_number::kPathNotFound);
    folders_.insert(path);
}

void FakePlatform::CopyFileOver(const std::wstring& source, const std::wstring& destination) {
    calls.push_back(L"copy " + Short(source) + L" -> " + Short(destination));
    if (childrenRunning != 0) ADD_FAILURE() << "a registration child still runs at the copy";
    Enter(Fails::ByThrowing, calls.back());
    if (copyFailures > 0) {
        --copyFailures;
        throw copyFailure;
    }
    RefuseIfPending(source);
    RefuseIfPending(destination);
    auto src = files.find(source);
    if (src == files.end()) throw MakeFailure(failure_number::kFileNotFound);
    if (!folders_.count(Parent(destination))) throw MakeFailure(failure_number::kPathNotFound);
    if (folders_.count(destination)) throw MakeFailure(failure_number::kPathFileAccess);
    auto dst = files.find(destination);
    if (dst != files.end() && dst->second.readOnly) throw MakeFailure(failure_number::kPathFileAccess);
    RefuseWhileHeld(destination);
    files[destination] = File{src->second.content, false, 0};
}

void FakePlatform::RemoveFile(const std::wstring& path) {
    calls.push_back(L"delete " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    RefuseIfPending(path);
    auto it = files.find(path);
    if (it == files.end()) throw MakeFailure(failure_number::kFileNotFound);
    if (it->second.readOnly || RunsFrom(path)) throw MakeFailure(failure_number::kPermissionDenied);
    if (it->second.scanned) {
        it->second.deletePending = true;
        return;
    }
    files.erase(it);
}

TaskId FakePlatform::AddTask(std::string content, const std::wstring& path, TaskId parent, bool showsWindow,
                             bool runs, const std::wstring& title) {
    Process process;
    process.folder = Parent(path);
    process.file = path.substr(path.rfind(L'\\') + 1);
    process.alive = runs;
    const int pid = AddProcess(process);
    if (showsWindow) AddWindow(title, pid);
    tasks_[nextTask_] = Task{std::move(content), path, pid, parent};
    return nextTask_++;
}

bool FakePlatform::TaskRuns(TaskId task) const { return processes.at(tasks_.at(task).pid).alive; }

bool FakePlatform::InFamily(TaskId task, TaskId root) const {
    for (TaskId t = task; t != 0; t = tasks_.at(t).parent)
        if (t == root) return true;
    return false;
}

bool FakePlatform::ShowsWindow(int pid, std::wstring_view title) const {
    for (const auto& [id, w] : windows_)
        if (w.pid == pid && w.visible && Shown(id) && (title.empty() || w.title == title)) return true;
    return false;
}

bool FakePlatform::UnderProgramFolder(const std::wstring& folder) const {
    const std::wstring root = kFolder;
    return SameFolder(folder.substr(0, root.size()), root) &&
           (folder.size() == root.size() || folder[root.size()] == L'\\');
}

void FakePlatform::Advance(std::uint64_t ms) {
    const std::uint64_t until = clock + ms;
    while (!events_.empty() && events_.begin()->first <= until) {
        auto event = std::move(events_.begin()->second);
        clock = std::max(clock, events_.begin()->first);
        events_.erase(events_.begin());
        event();
    }
    clock = until;
}

void FakePlatform::Pause(std::uint32_t ms) {
    Enter(Fails::Never, L"pause " + std::to_wstring(ms));
    Advance(ms);
}

TaskId FakePlatform::Launch(const std::wstring& path, Way way, bool fullRights) {
    RefuseIfPending(path);
    auto file = files.find(path);
    if (file == files.end() || file->second.hidden) throw FailureFromSystemError(2);
    const std::string content = file->second.content;
    if (auto refused = refusedAtStart.find(content); refused != refusedAtStart.end())
        throw FailureFromSystemError(refused->second);
    if (unstartable.count(content)) throw FailureFromSystemError(193);
    if (!fullRights && asksForAdministrator.count(content)) throw FailureFromSystemError(system_code::kElevationRequired);
    started.push_back({content, way});
    const auto handOver = handsOver.find(content);
    const auto broker = handsOverToBroker.find(content);
    const bool launcher = handOver != handsOver.end() || broker != handsOverToBroker.end();
    const TaskId root = AddTask(content, path, 0, !launcher && showsNoWindow.count(content) == 0,
                                !launcher && endsAtOnce.count(content) == 0);
    if (auto also = alsoStarts.find(content); also != alsoStarts.end()) AddTask("elsewhere", also->second, root, true, true);
    if (handOver != handsOver.end())
        AddTask(content, path, root, handOver->second == Successor::ShowsWindow,
                handOver->second != Successor::EndsAtOnce);
    if (broker != handsOverToBroker.end()) At(clock + broker->second, [this, path] { StartElsewhere(path); });
    return root;
}

TaskId FakePlatform::StartElsewhere(const std::wstring& path) {
    auto file = files.find(path);
    if (file == files.end() || file->second.deletePending || unstartable.count(file->second.content) ||
        refusedAtStart.count(file->second.content))
        return 0;
    const std::string content = file->second.content;
    return AddTask(content, path, 0, showsNoWindow.count(content) == 0, endsAtOnce.count(content) == 0);
}

TaskId FakePlatform::StartProgram(const std::wstring& path) {
    calls.push_back(L"start " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    if (startFailure) startFailure();
    if (!FileExists(path)) throw FailureFromSystemError(2);
    return Launch(path, Way::Direct, elevated);
}

// The desktop's user holds no administrator rights: a program that asks for
// them is refused at either start under the shell.
TaskId FakePlatform::StartProgramUnderShell(const std::wstring& path) {
    calls.push_back(L"start-under-shell " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    if (shell == ShellLevel::None) throw FailureFromSystemError(kSystemInvalidWindowHandle);
    if (shellProcessRefused || shellTokenRefused || parentStartRefused) throw FailureFromSystemError(kSystemAccessDenied);
    return Launch(path, Way::UnderShell, false);
}

TaskId FakePlatform::StartProgramAsShell(const std::wstring& path) {
    calls.push_back(L"start-as-shell " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    if (shell == ShellLevel::None) throw FailureFromSystemError(kSystemInvalidWindowHandle);
    if (shellTokenRefused) throw FailureFromSystemError(kSystemAccessDenied);
    if (secondaryLogonOff) throw FailureFromSystemError(kSystemServiceDisabled);
    return Launch(path, Way::AsShell, false);
}

TaskId FakePlatform::StartProgramThroughPrompt(const std::wstring& path) {
    calls.push_back(L"start-through-prompt " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    if (promptDeclined) throw FailureFromSystemError(system_code::kCancelled);
    return Launch(path, Way::ThroughPrompt, true);
}

bool FakePlatform::ShellWindowPresent() {
    const bool present = !Enter(Fails::ByResult, L"shell-window") && shell != ShellLevel::None;
    if (onShellLook) onShellLook();
    return present;
}

bool FakePlatform::SessionUserIsUpdaters() {
    if (Enter(Fails::ByResult, L"session-user")) return false;
    return sessionUser == SessionUser::Updaters;
}

// The updater's own account without its administrator's rights: a program
// that asks for them is refused.
TaskId FakePlatform::StartProgramRestricted(const std::wstring& path) {
    calls.push_back(L"start-restricted " + Short(path));
    Enter(Fails::ByThrowing, calls.back());
    if (restrictedRefused) throw FailureFromSystemError(kSystemAccessDenied);
    return Launch(path, Way::Restricted, false);
}

// As on the system: the task's own window; one of a process of its family
// from the program folder; and, while none of those shows one, a window with
// `successorTitle` of a program from there that another program started.
// Looked for until the limit, the clock going on meanwhile.
void FakePlatform::Activate(TaskId task, std::wstring_view successorTitle) {
    calls.push_back(L"activate " + std::to_wstring(task));
    Enter(Fails::ByThrowing, calls.back());
    if (activateFailure) activateFailure();
    if (tasks_.count(task) == 0) throw MakeFailure(failure_number::kInvalidArgument);
    const auto bringToFront = [this](const std::string& content, bool handedOver) {
        inFront.push_back(content);
        inFrontHandedOver.push_back(handedOver);
    };
    const std::uint64_t began = clock;
    for (;;) {
        if (ShowsWindow(tasks_.at(task).pid)) return bringToFront(tasks_.at(task).content, false);
        for (const auto& [id, t] : tasks_)
            if (id != task && InFamily(id, task) && ShowsWindow(t.pid) &&
                UnderProgramFolder(processes.at(t.pid).folder))
                return bringToFront(t.content, true);
        for (const auto& [id, t] : tasks_)
            if (!InFamily(id, task) && ShowsWindow(t.pid, successorTitle) &&
                UnderProgramFolder(processes.at(t.pid).folder))
                return bringToFront(t.content, true);
        if (clock - began >= kActivateLimitMs) throw MakeFailure(failure_number::kInvalidArgument);
        Advance(100);
    }
}

bool FakePlatform::NovaLanternRuns(std::wstring_view mainTitle) {
    if (childrenRunning != 0) ADD_FAILURE() << "a registration child still runs at the look for NOVA LANTERN";
    // In doubt, something runs: the way back needs proof.
    if (Enter(Fails::ByResult, L"nova-lantern-runs")) return true;
    const std::wstring main = Path(L"NL6.EXE");
    if (auto it = files.find(main); RunsFrom(main) || (it != files.end() && it->second.lockedCopies != 0)) return true;
    for (const auto& [pid, p] : processes) {
        if (!p.alive) continue;
        if (p.canQuery ? UnderProgramFolder(p.folder) : SameFolder(p.file, L"NL6.EXE")) return true;
    }
    for (const auto& [id, w] : windows_) {
        const Process& p = processes.at(w.pid);
        if (w.title == mainTitle && Shown(id) && (!p.canQuery || UnderProgramFolder(p.folder))) return true;
    }
    return false;
}

void FakePlatform::RefuseWhileHeld(const std::wstring& path) {
    if (RunsFrom(path)) throw MakeFailure(failure_number::kPermissionDenied);
    auto it = files.find(path);
    if (it == files.end() || it->second.lockedCopies == 0) return;
    if (it->second.lockedCopies > 0) --it->second.lockedCopies;
    throw MakeFailure(failure_number::kPermissionDenied);
}

void FakePlatform::RefuseIfPending(const std::wstring& path) const {
    auto it = files.find(path);
    if (it != files.end() && it->second.deletePending) throw MakeFailure(failure_number::kPermissionDenied);
}

void FakePlatform::ScannersLetGo() {
    for (auto it = files.begin(); it != files.end();) {
        it->second.scanned = false;
        it = it->second.deletePending ? files.erase(it) : std::next(it);
    }
}

bool FakePlatform::RunsFrom(const std::wstring& path) const {
    for (const auto& [id, task] : tasks_)
        if (TaskRuns(id) && task.path == path) return true;
    return false;
}

void FakePlatform::EndStarted() {
    for (auto& [id, task] : tasks_) processes.at(task.pid).alive = false;
}

bool FakePlatform::Runs(const std::string& content) const {
    for (const auto& [id, task] : tasks_)
        if (TaskRuns(id) && task.content == content) return true;
    return false;
}

// Told from the processes it holds, which cannot fail: the started one and
// those of its family.
bool FakePlatform::IsRunning(TaskId task) {
    Enter(Fails::Never, L"is-running " + std::to_wstring(task));
    for (const auto& [id, t] : tasks_)
        if (InFamily(id, task) && TaskRuns(id)) return true;
    return false;
}

bool FakePlatform::RunsElevated() {
    if (Enter(Fails::ByResult, L"elevated")) return false;
    return elevated;
}

ShellLevel FakePlatform::DesktopShellLevel() {
    if (Enter(Fails::ByResult, L"shell-level")) return ShellLevel::None;
    return shell;
}

void FakePlatform::KeepCopy(const std::wstring& source, const std::wstring& copy) {
    calls.push_back(L"keep " + Short(source) + L" as " + Short(copy));
    Enter(Fails::ByThrowing, calls.back());
    RefuseIfPending(source);
    RefuseIfPending(copy);
    auto src = files.find(source);
    if (src == files.end()) throw MakeFailure(failure_number::kFileNotFound);
    // As on Windows: a second name would share the read-only mark.
    if (src->second.readOnly) throw MakeFailure(failure_number::kPathFileAccess);
    // Held: its replace would be refused, and so is the second name for it.
    RefuseWhileHeld(source);
    if (files.count(copy) || folders_.count(copy)) throw MakeFailure(failure_number::kFileExists);
    files[copy] = File{src->second.content, false, 0};
}

bool FakePlatform::SameContent(const std::wstring& a, const std::wstring& b) {
    Enter(Fails::ByThrowing, L"same " + Short(a) + L" " + Short(b));
    RefuseIfPending(a);
    RefuseIfPending(b);
    auto x = files.find(a), y = files.find(b);
    return x != files.end() && y != files.end() && x->second.content == y->second.content;
}

void FakePlatform::MoveFileOver(const std::wstring& source, const std::wstring& destination) {
    calls.push_back(L"move " + Short(source) + L" -> " + Short(destination));
    Enter(Fails::ByThrowing, calls.back());
    RefuseIfPending(source);
    RefuseIfPending(destination);
    auto src = files.find(source);
    if (src == files.end()) throw MakeFailure(failure_number::kFileNotFound);
    RefuseWhileHeld(destination);
    files[destination] = File{src->second.content, false, 0};
    files.erase(source);
}

// In the transcript only when it changes something.
void FakePlatform::ClearReadOnly(const std::wstring& path) {
    Enter(Fails::ByThrowing, L"clear-read-only " + Short(path));
    RefuseIfPending(path);
    auto it = files.find(path);
    if (it == files.end() || !it->second.readOnly) return;
    calls.push_back(L"clear-read-only " + Short(path));
    it->second.readOnly = false;
}

void FakePlatform::EndProcess() {
    calls.push_back(L"end");
    Enter(Fails::Never, calls.back());
    ended = true;
}

void FakePlatform::RunPendingEvents() {
    calls.push_back(L"yield");
    Enter(Fails::Never, calls.back());
}

void FakePlatform::ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) {
    boxes.push_back({title ? std::wstring(*title) : L"<program>", std::wstring(text)});
    calls.push_back(L"message " + boxes.back().title + L"|" + boxes.back().text);
    Enter(Fails::Never, calls.back());
    if (onMessage) onMessage(boxes.size() - 1);
}

}  // namespace nl::test
