#include "tests/win32/test_support.h"

#include "platform/win32/handles.h"
#include "tests/robot/robot.h"

namespace nl::test {

std::wstring ModuleFolder() {
    std::wstring path(MAX_PATH, L'\0');
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    path.resize(n);
    return path.substr(0, path.find_last_of(L'\\'));
}

void RemoveTree(const std::wstring& path) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            const std::wstring name = data.cFileName;
            if (name == L"." || name == L"..") continue;
            const std::wstring child = path + L"\\" + name;
            SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                DeleteFileW(child.c_str());
            }
        } while (FindNextFileW(find, &data));
        FindClose(find);
    }
    RemoveDirectoryW(path.c_str());
}

bool WriteText(const std::wstring& path, const std::string& content) {
    win32::UniqueFile f(CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    if (!f) return false;
    DWORD n = 0;
    return WriteFile(f.get(), content.data(), static_cast<DWORD>(content.size()), &n, nullptr) && n == content.size();
}

std::string ReadText(const std::wstring& path) {
    win32::UniqueFile f(CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                    nullptr, OPEN_EXISTING, 0, nullptr));
    if (!f) return "<missing>";
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (ReadFile(f.get(), buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    return out;
}

std::vector<std::string> ReadLines(const std::wstring& path) {
    std::vector<std::string> lines;
    if (!Exists(path)) return lines;
    const std::string content = ReadText(path);
    // Only whole lines: one still being written is read on the next look.
    std::size_t start = 0;
    for (std::size_t end; (end = content.find('\n', start)) != std::string::npos; start = end + 1)
        lines.push_back(content.substr(start, end - start));
    return lines;
}

bool Exists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

DWORD ProgramStartMsFromEnvironment() {
    wchar_t value[32] = L"";
    if (GetEnvironmentVariableW(L"NL_PROGRAM_START_MS", value, 32) > 0) {
        const DWORD ms = wcstoul(value, nullptr, 10);
        if (ms > 0) return ms;
    }
    return 60000;
}

bool WaitUntil(const std::function<bool()>& condition, DWORD timeout_ms) {
    const ULONGLONG deadline = GetTickCount64() + timeout_ms;
    for (;;) {
        if (condition()) return true;
        if (GetTickCount64() >= deadline) return false;
        Sleep(20);
    }
}

HWND ForegroundOf(DWORD pid, DWORD timeout_ms) {
    (void)WaitUntil([pid] { return robot::ProcessOfWindow(GetForegroundWindow()) == pid; }, timeout_ms);
    return GetForegroundWindow();
}

namespace {

struct WindowSearch {
    std::wstring prefix;  // folder + backslash
    std::wstring title;
    HWND found = nullptr;
};

BOOL CALLBACK MatchWindowIn(HWND window, LPARAM lParam) {
    auto* search = reinterpret_cast<WindowSearch*>(lParam);
    wchar_t text[256] = L"";
    GetWindowTextW(window, text, 256);
    if (search->title != text) return TRUE;
    DWORD pid = 0;
    GetWindowThreadProcessId(window, &pid);
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return TRUE;
    wchar_t image[2048];
    DWORD size = 2048;
    const bool inFolder = QueryFullProcessImageNameW(process, 0, image, &size) &&
                          _wcsnicmp(image, search->prefix.c_str(), search->prefix.size()) == 0;
    CloseHandle(process);
    if (!inFolder) return TRUE;
    search->found = window;
    return FALSE;
}

}  // namespace

HWND WaitForWindowIn(const std::wstring& folder, const std::wstring& title, DWORD timeout_ms) {
    WindowSearch search{folder + L"\\", title};
    WaitUntil(
        [&] {
            EnumWindows(MatchWindowIn, reinterpret_cast<LPARAM>(&search));
            return search.found != nullptr;
        },
        timeout_ms);
    return search.found;
}

bool WaitForLine(const std::wstring& path, const std::string& text, DWORD timeout_ms) {
    return WaitUntil(
        [&] {
            for (const auto& line : ReadLines(path))
                if (line.find(text) != std::string::npos) return true;
            return false;
        },
        timeout_ms);
}

bool WaitForPostedMessages(HWND button, DWORD timeout_ms) {
    if (!PostMessageW(button, BM_SETSTATE, TRUE, 0)) return false;
    const bool handled = WaitUntil(
        [&] {
            DWORD_PTR state = 0;
            return !IsWindow(button) ||
                   (SendMessageTimeoutW(button, BM_GETSTATE, 0, 0, SMTO_ABORTIFHUNG, 1000, &state) &&
                    (state & BST_PUSHED) != 0);
        },
        timeout_ms);
    PostMessageW(button, BM_SETSTATE, FALSE, 0);
    return handled && IsWindow(button);
}

SecondDrive SecondDriveFromEnvironment() {
    wchar_t letter[8] = L"", root[MAX_PATH] = L"";
    if (GetEnvironmentVariableW(L"NL_SECOND_DRIVE", letter, 8) == 0 ||
        GetEnvironmentVariableW(L"NL_SECOND_DRIVE_ROOT", root, MAX_PATH) == 0)
        return {};
    return {letter, root};
}

TempFolder::TempFolder(const std::wstring& suffix) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // Process ids come back under Wine, and a folder left behind (a library
    // still loaded in it, say) must never be taken for a fresh one.
    static unsigned counter = 0;
    for (;;) {
        path_ = std::wstring(temp) + L"nltest-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64()) + L"-" + std::to_wstring(++counter) + suffix;
        if (CreateDirectoryW(path_.c_str(), nullptr) || GetLastError() != ERROR_ALREADY_EXISTS) break;
    }
}

KeepSearchPlaces::KeepSearchPlaces() : folder_(32767, L'\0'), path_(32767, L'\0') {
    folder_.resize(GetCurrentDirectoryW(static_cast<DWORD>(folder_.size()), folder_.data()));
    path_.resize(GetEnvironmentVariableW(L"PATH", path_.data(), static_cast<DWORD>(path_.size())));
}

bool KeepSearchPlaces::PutFirstOnPath(const std::wstring& folder) const {
    return SetEnvironmentVariableW(L"PATH", (folder + L";" + path_).c_str()) != FALSE;
}

void KeepSearchPlaces::Restore() const {
    if (!folder_.empty()) SetCurrentDirectoryW(folder_.c_str());
    SetEnvironmentVariableW(L"PATH", path_.c_str());
}

StandInArgs::StandInArgs(const wchar_t* args)
    : set_(SetEnvironmentVariableW(L"NL_STANDIN_ARGS", args) != FALSE) {}

StandInArgs::~StandInArgs() { SetEnvironmentVariableW(L"NL_STANDIN_ARGS", nullptr); }

}  // namespace nl::test
