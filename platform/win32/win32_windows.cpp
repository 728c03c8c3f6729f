// Windows and messages: the search for NOVA LANTERN's windows, the close
// request and the answer probe, the message pump, message boxes.
#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "platform/failure.h"
#include "platform/win32/handles.h"
#include "platform/win32/win32_internal.h"
#include "platform/win32/win32_platform.h"

namespace nl::win32 {

using detail::AsHwnd;
using detail::ImageFolderOf;
using detail::Long;
using detail::PollPumping;

namespace {

// Whole and without regard to case, as Windows compares names.
bool SameText(std::wstring_view a, std::wstring_view b) {
    return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                        static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// What tells one folder from another however its path is written: through
// another drive letter, a junction, its short name or in other case.
struct FolderIdentity {
    DWORD volume = 0;
    DWORD indexHigh = 0;
    DWORD indexLow = 0;
    bool operator==(const FolderIdentity&) const = default;
};

// The identity of `folder`; none when it cannot be opened or queried, or is
// no folder.
std::optional<FolderIdentity> IdentityOf(std::wstring folder) {
    // "C:" alone names the current folder of that drive, not its root.
    if (folder.size() == 2 && folder[1] == L':') folder += L'\\';
    UniqueFile handle(CreateFileW(Long(folder).c_str(), FILE_READ_ATTRIBUTES,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                  FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!handle) return std::nullopt;
    BY_HANDLE_FILE_INFORMATION info;
    if (!GetFileInformationByHandle(handle.get(), &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0)
        return std::nullopt;
    return FolderIdentity{info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow};
}

// Whether `candidate` is `folder`, whose identity is `identity`: none when
// that folder cannot be opened, and then the paths are compared as text.
bool IsFolder(const std::wstring& candidate, std::wstring_view folder,
              const std::optional<FolderIdentity>& identity) {
    if (!identity) return SameText(candidate, folder);
    return IdentityOf(candidate) == identity;
}

}  // namespace

bool detail::SameFolder(const std::wstring& a, const std::wstring& b) { return IsFolder(a, b, IdentityOf(b)); }

struct detail::FolderTest::State {
    std::wstring folder;
    std::optional<FolderIdentity> identity;
    std::map<std::wstring, bool> known;  // by path as asked, case aside
};

detail::FolderTest::FolderTest(std::wstring folder) : state_(std::make_unique<State>()) {
    state_->identity = IdentityOf(folder);
    state_->folder = std::move(folder);
}

detail::FolderTest::~FolderTest() = default;

bool detail::FolderTest::IsOrIsUnder(const std::wstring& candidate) {
    std::wstring key = candidate;
    CharLowerBuffW(key.data(), static_cast<DWORD>(key.size()));
    if (auto it = state_->known.find(key); it != state_->known.end()) return it->second;
    const std::wstring& folder = state_->folder;
    // As written, which is how the programs started from there usually
    // name it; otherwise each folder up from the candidate by what it is.
    bool under = SameText(std::wstring_view(candidate).substr(0, folder.size()), folder) &&
                 (candidate.size() == folder.size() || candidate[folder.size()] == L'\\');
    for (std::wstring up = candidate; !under && !up.empty();) {
        under = IsFolder(up, folder, state_->identity);
        const std::size_t slash = up.find_last_of(L'\\');
        // Up to the root: "C:" (or "\\server\share") is not looked at alone.
        if (slash == std::wstring::npos || slash < 3) break;
        up.resize(slash);
    }
    state_->known.emplace(std::move(key), under);
    return under;
}

namespace {

struct TitleSearch {
    std::wstring_view title;
    std::wstring_view folder;
    std::vector<wchar_t> text;  // room for the title and one character more
    // The program folder's identity, read once per search at the first window
    // with the title; none when the folder cannot be opened, and then its
    // path is compared as text.
    std::optional<std::optional<FolderIdentity>> identity;
    HWND found = nullptr;

    bool IsProgramFolder(const std::wstring& candidate) {
        if (!identity) identity = IdentityOf(std::wstring(folder));
        return IsFolder(candidate, folder, *identity);
    }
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
        // Another program that shows the same title, a file manager showing a
        // folder of that name say, runs from another folder: its window is
        // left alone. The folders are compared by what they are, not by how
        // their paths are written. A process that cannot be queried cannot
        // be shown to run elsewhere, and its window counts, as its title
        // says: run elevated as an administrator's account, the updater may
        // not open the signed-in user's programs, NOVA LANTERN among them.
        const std::wstring folder = ImageFolderOf(pid);
        if (!folder.empty() && !search->IsProgramFolder(folder)) return TRUE;
        search->found = hwnd;
        return FALSE;
    } catch (...) {
        return TRUE;  // no exception may unwind through the system
    }
}

// Runs the pending messages that `filter` (PM_QS_* flags, 0 for all) lets through.
void PumpMessages(HWND dialog, UINT filter) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE | filter)) {
        if (msg.message == WM_QUIT) {
            PostQuitMessage(static_cast<int>(msg.wParam));
            return;
        }
        if (dialog != nullptr && IsDialogMessageW(dialog, &msg)) continue;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
}

}  // namespace

void PumpPendingMessages(HWND dialog) { PumpMessages(dialog, 0); }

DWORD WaitPumping(HANDLE handle, DWORD timeout_ms, HWND dialog) {
    // The update window repaints after each message box. Begun while a
    // registration runs (they take milliseconds), such a repaint held up the
    // next step until it was done, though the registration had ended
    // meanwhile. So for its first moments a wait answers and takes input but
    // leaves repaints for later; the screen keeps the window's last picture
    // meanwhile.
    constexpr DWORD kAllButPaint = QS_ALLINPUT & ~QS_PAINT;
    constexpr UINT kAllButPaintMessages = PM_QS_INPUT | PM_QS_POSTMESSAGE | PM_QS_SENDMESSAGE;
    const ULONGLONG start = GetTickCount64();
    for (;;) {
        const ULONGLONG elapsed = GetTickCount64() - start;
        DWORD remaining = INFINITE;
        if (timeout_ms != INFINITE) remaining = elapsed >= timeout_ms ? 0 : static_cast<DWORD>(timeout_ms - elapsed);
        const bool paintLater = elapsed < Win32Platform::kRepaintLaterMs;
        const DWORD slice =
            paintLater ? std::min(remaining, static_cast<DWORD>(Win32Platform::kRepaintLaterMs - elapsed)) : remaining;
        const DWORD r =
            MsgWaitForMultipleObjectsEx(1, &handle, slice, paintLater ? kAllButPaint : QS_ALLINPUT, MWMO_INPUTAVAILABLE);
        if (r == WAIT_OBJECT_0) return r;
        if (r == WAIT_TIMEOUT) {
            if (slice == remaining) return r;
            continue;  // the time for repaints has come
        }
        if (r != WAIT_OBJECT_0 + 1) return WAIT_FAILED;
        PumpMessages(dialog, paintLater ? kAllButPaintMessages : 0);
    }
}

WindowId Win32Platform::FindWindowByTitle(std::wstring_view title) {
    // Top-level windows, hidden ones too, as FindWindow sees them, in the
    // same order: the first of NOVA LANTERN's counts.
    TitleSearch search{title, {}, std::vector<wchar_t>(title.size() + 2), std::nullopt, nullptr};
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

void Win32Platform::RunPendingEvents() { PumpPendingMessages(owner_); }

void Win32Platform::ShowMessage(std::wstring_view text, std::optional<std::wstring_view> title) {
    const std::wstring body(text);
    const std::wstring caption = title ? std::wstring(*title) : programTitle_;
    HWND owner = owner_ != nullptr && ::IsWindow(owner_) ? owner_ : nullptr;
    MessageBoxW(owner, body.c_str(), caption.c_str(), MB_OK);
}

}  // namespace nl::win32
