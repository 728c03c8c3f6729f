// Activation: the started program's window, found among the windows of its
// processes (or of a copy that another program started), brought to the front.
#include <windows.h>

#include <algorithm>
#include <iterator>
#include <string>
#include <utility>

#include "platform/failure.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

using detail::PollPumping;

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

}  // namespace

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

}  // namespace nl::win32
